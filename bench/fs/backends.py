#!/usr/bin/env python3
"""vornsrv's scale-out backend against its embedded default, in one run: the
same fio workloads on vorn volumes whose server keeps its data in SQLite (the
default) and in PostgreSQL with block data in RADOS, through one frontend and
through two frontends sharing the backend, as ratios.

Columns:
  sqlite 1     one vornsrv on the embedded default, one client;
  scale-out 1  one vornsrv on PostgreSQL (+ RADOS), one client;
  sqlite 2     the SQLite vornsrv with two clients (two accounts) at once;
  scale-out 2  two vornsrv frontends on the one backend, a client on each,
               both at once.
A figure of two clients is their sum. The ratio columns divide scale-out by
sqlite with the same number of clients.

Rows: a file of --size MiB (default 256) written in 1 MiB writes ended by an
fsync, then read cold (the page cache dropped); random 4 KiB reads and then
random 4 KiB writes (ended by an fsync) in a 64 MiB file for --runtime S.

The throwaway PostgreSQL and Ceph come from VORN_TEST_POSTGRES and
VORN_TEST_CEPH_CONF/VORN_TEST_RADOS_POOL when they are set, else this script
starts them (scripts/testing/postgres and scripts/testing/ceph) and stops
them at the end.

    sudo env PYTHONPATH=pytools bench/fs/backends.py [--size MiB] [--runtime S] [--no-rados] [--out FILE.md]

Never run by ctest.
"""

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import threading

from common import Bench, ROOT, drop_caches, positive, require_programs
from contents import fio, iops, mib_s

from vorntest import harness

RAND_MIB = 64
ROWS = [("seq write", "MiB/s"), ("cold read", "MiB/s"), ("rand read 4k", "IOPS"), ("rand write 4k", "IOPS")]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=positive, default=256, help="MiB of the sequential file (default 256)")
    p.add_argument("--runtime", type=positive, default=15, help="seconds of each random part (default 15)")
    p.add_argument("--no-rados", action="store_true", help="block data in PostgreSQL instead of RADOS")
    p.add_argument("--out", help="also write the table as Markdown to this file")
    return p.parse_args()


@contextlib.contextmanager
def throwaway(script, env_names, tmp):
    """The variables of a running throwaway server: from the environment, or
    from the script started here (stopped on leaving)."""
    if all(os.environ.get(n) for n in env_names):
        yield {n: os.environ[n] for n in env_names}
        return
    d = os.path.join(tmp, os.path.basename(script))
    r = subprocess.run([os.path.join(ROOT, "scripts", "testing", script), "start", d],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    if r.returncode != 0:
        raise SystemExit(f"{script} start: {r.stderr.strip()[-500:]}")
    found = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    try:
        yield {n: found[n] for n in env_names}
    finally:
        subprocess.run([os.path.join(ROOT, "scripts", "testing", script), "stop", d],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def run_all(dirs, fn):
    """fn(dir) on every directory at once; answers the results in order."""
    out = [None] * len(dirs)
    errors = []

    def one(i, d):
        try:
            out[i] = fn(d)
        except Exception as e:  # reported below, after every thread ended
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i, d)) for i, d in enumerate(dirs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return out


def measure(dirs, args):
    """The four rows, each the sum over the clients working at once."""
    row = {}
    jobs = run_all(dirs, lambda d: fio(d, "seq", "write", args.size, "1M", fsync=True))
    row["seq write"] = sum(mib_s(j, "write") for j in jobs)
    drop_caches()
    jobs = run_all(dirs, lambda d: fio(d, "seq", "read", args.size, "1M"))
    row["cold read"] = sum(mib_s(j, "read") for j in jobs)
    run_all(dirs, lambda d: fio(d, "rand", "write", RAND_MIB, "1M", fsync=True))
    drop_caches()
    jobs = run_all(dirs, lambda d: fio(d, "rand", "randread", RAND_MIB, "4k", runtime=args.runtime))
    row["rand read 4k"] = sum(iops(j, "read") for j in jobs)
    jobs = run_all(dirs, lambda d: fio(d, "rand", "randwrite", RAND_MIB, "4k", runtime=args.runtime, fsync=True))
    row["rand write 4k"] = sum(iops(j, "write") for j in jobs)
    for d in dirs:
        for name in ("seq", "rand"):
            os.unlink(os.path.join(d, f"{name}.dat"))
    return row


def volumes(b, servers, name):
    """A new account and mount per server; answers a fresh directory on each."""
    dirs = []
    for i, srv in enumerate(servers):
        cli = b.vorn_mount(srv, f"{name}-{i}")
        d = os.path.join(cli.mountpoint, "bench")
        os.mkdir(d)
        dirs.append(d)
    return dirs


def table(results):
    cols = ["sqlite 1", "scale-out 1", "ratio 1", "sqlite 2", "scale-out 2", "ratio 2"]
    lines = ["| row | unit | " + " | ".join(cols) + " |", "|---|---|" + "---:|" * len(cols)]
    for key, unit in ROWS:
        cells = []
        for n in ("1", "2"):
            s, o = results[f"sqlite {n}"][key], results[f"scale-out {n}"][key]
            cells += [f"{s:.0f}", f"{o:.0f}", f"{o / s:.2f}" if s else "-"]
        lines.append(f"| {key} | {unit} | " + " | ".join(cells) + " |")
    return lines


def main():
    args = parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: FUSE mounts, the throwaway servers and dropping the kernel's caches need it")
    require_programs()
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
        env = stack.enter_context(throwaway("postgres", ["VORN_TEST_POSTGRES"], tmp))
        if not args.no_rados:
            env |= stack.enter_context(throwaway("ceph", ["VORN_TEST_CEPH_CONF", "VORN_TEST_RADOS_POOL"], tmp))
        os.environ.update(env)
        flags = harness.scale_out_backend()
        results = {}
        with Bench() as b:
            sqlite = b.ws.start_server("sqlite")
            front_a = b.ws.start_server("front-a", init_args=flags)
            front_b = b.ws.start_server("front-b", data_from=front_a)
            for name, servers in (("sqlite 1", [sqlite]), ("scale-out 1", [front_a]),
                                  ("sqlite 2", [sqlite, sqlite]), ("scale-out 2", [front_a, front_b])):
                print(f"{name}...", flush=True)
                results[name] = measure(volumes(b, servers, name.replace(" ", "")), args)
                print("  " + ", ".join(f"{k} {v:.0f}" for k, v in results[name].items()), flush=True)
    blocks = "PostgreSQL" if args.no_rados else "RADOS (one OSD)"
    title = (f"vornsrv backends: SQLite against PostgreSQL 15 with block data in {blocks}; "
             f"{os.cpu_count()} CPUs, everything on one machine over loopback")
    lines = table(results)
    print("\n" + title + "\n\n" + "\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write(f"{title}\n\n" + "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
