#!/usr/bin/env python3
"""The loopback relay as a command from here (see README.md): runs the relay
of the test kit, pytools/vorntest/relay.py, as the main program, so that
`python3 bench/relay/relay.py ...` needs no PYTHONPATH. The same command is
`python3 -m vorntest.relay ...` with pytools/ on PYTHONPATH."""

import os
import runpy

HERE = os.path.dirname(os.path.abspath(__file__))
runpy.run_path(os.path.join(HERE, os.pardir, os.pardir, "pytools", "vorntest", "relay.py"), run_name="__main__")
