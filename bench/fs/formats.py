#!/usr/bin/env python3
"""Content format 2 against format 1 on one machine in one run: one local
vornsrv with an account of each format, both mounted with vorncli.

  - sequential write of SIZE MiB (default 256) in 1 MiB writes, fsync'd and closed;
  - sequential read of it in 1 MiB reads after a remount and a dropped page
    cache (the client's block cache still answers what it holds, so this is
    the cost of opening the stored bytes, not of the network);
  - FILES small files (default 2,000, 4 KiB each) created and closed.

Each figure is the median of R rounds (default 3); the formats take turns in
each round, in alternating order, so that drift of the machine falls on both.
Ratio = v2 / v1 (higher is better; 0.95 is a 5 % cost).

    sudo env PYTHONPATH=pytools bench/fs/formats.py [--size MiB] [--files N] [--rounds R]

Never run by ctest.
"""

import argparse
import os
import signal
import statistics

from common import create_files, drop_caches, timed
from vorntest import harness

MIB = 1024 * 1024
PASSWORD = "bench"


class Side:
    """One account of one format with its mounted client."""

    def __init__(self, ws, srv, fmt):
        self.ws, self.srv, self.fmt = ws, srv, fmt
        self.home = f"v{fmt}"
        code = srv.add_user(f"bench{fmt}@example.org", f"bench{fmt}", format=fmt)
        self.cli = ws.enrol(srv, code, PASSWORD, home_name=self.home)

    @property
    def dir(self):
        return self.cli.mountpoint

    def remount(self):
        self.cli.proc.send_signal(signal.SIGINT)
        self.cli.wait_exit(120)
        harness.detach_mounts_under(self.cli.mountpoint)
        self.cli = self.ws.unlock(self.srv, PASSWORD, home_name=self.home)


def sequential(side, size_mib, chunk):
    """MiB/s of writing and of reading back one file of size_mib."""
    path = os.path.join(side.dir, "seq.dat")

    def write():
        fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        try:
            for _ in range(size_mib):
                os.write(fd, chunk)
            os.fsync(fd)
        finally:
            os.close(fd)

    w = size_mib / timed(write)
    side.remount()
    drop_caches()
    path = os.path.join(side.dir, "seq.dat")
    got = [0]

    def read():
        fd = os.open(path, os.O_RDONLY)
        try:
            while n := len(os.read(fd, MIB)):
                got[0] += n
        finally:
            os.close(fd)

    r = size_mib / timed(read)
    if got[0] != size_mib * MIB:
        raise SystemExit(f"v{side.fmt}: read {got[0]} bytes of {size_mib * MIB}")
    os.unlink(path)
    return w, r


def small_files(side, n, data):
    """Files per second of creating n files of len(data) bytes (written and closed)."""
    sub = os.path.join(side.dir, "small")
    os.mkdir(sub)
    names = [os.path.join(sub, f"f{i:05d}") for i in range(n)]

    def create():
        create_files(names, data)

    rate = n / timed(create)
    for p in names:
        os.unlink(p)
    os.rmdir(sub)
    return rate


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=256, help="sequential file size in MiB (default 256)")
    ap.add_argument("--files", type=int, default=2000, help="small files (default 2000)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds; each figure is their median (default 3)")
    args = ap.parse_args()
    why = harness.fuse_usable()
    if why:
        raise SystemExit(f"FUSE is not usable here: {why}")

    chunk = os.urandom(MIB)
    small = os.urandom(4096)
    keys = ("seq write MB/s", "seq read MB/s", f"create {args.files} files/s")
    results = {1: {k: [] for k in keys}, 2: {k: [] for k in keys}}
    ws = harness.Workspace()
    try:
        srv = ws.start_server()
        sides = [Side(ws, srv, 1), Side(ws, srv, 2)]
        for rnd in range(args.rounds):
            for side in (sides if rnd % 2 == 0 else sides[::-1]):
                w, r = sequential(side, args.size, chunk)
                c = small_files(side, args.files, small)
                res = results[side.fmt]
                for k, v in zip(keys, (w * MIB / 1e6, r * MIB / 1e6, c)):
                    res[k].append(v)
                print(f"round {rnd + 1} v{side.fmt}: write {w:.1f} MiB/s, read {r:.1f} MiB/s, "
                      f"create {c:.0f} files/s", flush=True)
    finally:
        ws.close()

    print()
    print(f"content format 2 against 1: seq {args.size} MiB, {args.files} files of 4 KiB, "
          f"median of {args.rounds} rounds; higher is better")
    w = max(len(k) for k in keys)
    print(f"{'workload':<{w}}  {'v1':>10}  {'v2':>10}  {'v2/v1':>7}")
    for k in keys:
        a, b = statistics.median(results[1][k]), statistics.median(results[2][k])
        print(f"{k:<{w}}  {a:>10.1f}  {b:>10.1f}  {b / a if a else float('inf'):>7.3f}")


if __name__ == "__main__":
    main()
