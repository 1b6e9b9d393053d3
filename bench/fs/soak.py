#!/usr/bin/env python3
"""The exactly-once soak: one vornsrv frontend on PostgreSQL with block data
in RADOS, many protocol sessions making, writing and renaming files for
--minutes, the frontend killed with kill -9 every --kill-every seconds (and
started again on the same port), and PostgreSQL restarted once half-way.
At the end every session reads back what it was told was done: each
acknowledged change must be present exactly once.

The sessions are bench/soak_once.cc's (build/release/bench/soak_once):
--accounts accounts of --sessions-per-account sessions each (default 30 x 10).

The throwaway PostgreSQL and Ceph are started here (scripts/testing/postgres
and scripts/testing/ceph) and stopped at the end; PostgreSQL's restart is
pg_ctl's, as the cluster's owner.

    sudo env PYTHONPATH=pytools bench/fs/soak.py [--minutes N] [--kill-every S] [--accounts N]
                                                 [--sessions-per-account N] [--out FILE.md]

Prints the soak client's figures as a table and exits 1 when anything was
missing, doubled, damaged or answered wrongly. Never run by ctest.
"""

import argparse
import contextlib
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import threading
import time

from backends import throwaway
from common import ROOT, positive, require_programs

from vorntest import harness

SOAK = os.path.join(ROOT, "build", "release", "bench", "soak_once")
PG_CTL = os.path.join(os.environ.get("VORN_PG_BINDIR", "/usr/lib/postgresql/15/bin"), "pg_ctl")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--minutes", type=positive, default=10, help="how long the sessions work (default 10)")
    p.add_argument("--kill-every", type=positive, default=120, help="seconds between kill -9s (default 120)")
    p.add_argument("--accounts", type=positive, default=30, help="accounts (default 30)")
    p.add_argument("--sessions-per-account", type=positive, default=10, help="sessions per account (default 10)")
    p.add_argument("--out", help="also write the table as Markdown to this file")
    return p.parse_args()


def restart_postgres(pg_dir):
    """Restarts the throwaway cluster in place (same port, same data)."""
    data = os.path.join(pg_dir, "data")
    owner = pwd.getpwuid(os.stat(data).st_uid).pw_name
    cmd = [PG_CTL, "-D", data, "-w", "-t", "60", "-m", "fast", "restart"]
    if os.geteuid() == 0 and owner != "root":
        cmd = ["runuser", "-u", owner, "--"] + cmd
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)


def faults(srv, args, pg_dir, stop, events):
    """kill -9 of the frontend every --kill-every seconds (started again at
    once on its port), and one PostgreSQL restart half-way."""
    start = time.monotonic()
    end = start + args.minutes * 60
    restart_at = start + args.minutes * 30 + args.kill_every / 2
    next_kill = start + args.kill_every
    restarted = False
    while not stop.is_set() and time.monotonic() < end:
        now = time.monotonic()
        if not restarted and now >= restart_at:
            restart_postgres(pg_dir)
            restarted = True
            events.append(f"{now - start:.0f} s: PostgreSQL restarted")
        elif now >= next_kill:
            srv.kill()
            srv.start()
            next_kill += args.kill_every
            events.append(f"{now - start:.0f} s: frontend killed (kill -9) and started again")
        stop.wait(1)


def main():
    args = parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the throwaway servers need it")
    require_programs()
    if os.environ.get("VORN_TEST_POSTGRES"):
        raise SystemExit("unset VORN_TEST_POSTGRES: the soak restarts a PostgreSQL of its own")
    if not os.access(SOAK, os.X_OK):
        raise SystemExit(f"{SOAK} is not built (cmake --build --preset release --target soak_once)")
    events = []
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
        os.chmod(tmp, 0o755)
        env = stack.enter_context(throwaway("postgres", ["VORN_TEST_POSTGRES"], tmp))
        env |= stack.enter_context(throwaway("ceph", ["VORN_TEST_CEPH_CONF", "VORN_TEST_RADOS_POOL"], tmp))
        os.environ.update(env)
        pg_dir = os.path.join(tmp, "postgres")
        srv = harness.Server(tmp, "front", init_args=harness.scale_out_backend())
        stack.callback(srv.kill)
        srv.start()
        codes = os.path.join(tmp, "codes")
        with open(codes, "w") as f:
            for i in range(args.accounts):
                f.write(srv.add_user(f"soak{i}@example.org", f"soak{i}") + "\n")
        report = os.path.join(tmp, "report")
        soak = subprocess.Popen([SOAK, "--port", str(srv.port), "--ca", srv.ca, "--codes", codes,
                                 "--sessions-per-account", str(args.sessions_per_account),
                                 "--seconds", str(args.minutes * 60), "--report", report])
        stop = threading.Event()
        t = threading.Thread(target=faults, args=(srv, args, pg_dir, stop, events))
        t.start()
        try:
            status = soak.wait()
        finally:
            stop.set()
            t.join()
            if soak.poll() is None:
                soak.send_signal(signal.SIGKILL)
        with open(report) as f:
            figures = dict(kv.split("=", 1) for kv in f.read().split())
    lines = ["| figure | value |", "|---|---:|"] + [f"| {k} | {v} |" for k, v in figures.items()]
    title = (f"exactly-once soak: {figures.get('sessions')} sessions on one frontend (PostgreSQL + RADOS), "
             f"{args.minutes} min, kill -9 every {args.kill_every} s, one PostgreSQL restart; "
             f"{os.cpu_count()} CPUs, everything on one machine over loopback")
    text = title + "\n\n" + "\n".join(events) + "\n\n" + "\n".join(lines)
    print("\n" + text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
