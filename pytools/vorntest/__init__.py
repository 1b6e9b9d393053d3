"""The Python test kit shared by the end-to-end tests (e2e/) and the
file-system benchmarks (bench/fs/): `harness` starts vornsrv servers and
mounts vorncli volumes in temporary homes, `relay` is the loopback delay and
fault relay (also a command: python3 -m vorntest.relay). Python 3 standard
library only; pytools/ goes on PYTHONPATH (ctest sets it for e2e/)."""
