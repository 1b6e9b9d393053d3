#!/usr/bin/env python3
"""Metadata operations on a mounted vorn volume (local vornsrv) side by side
with sshfs over loopback in the same run: creating, stat-ing, listing
(ls -l) and removing N entries (default 2,000), as operations per second.

    sudo bench/fs/metadata.py [--entries N] [--rounds R]

Each figure is the best of R rounds (default 3). Never run by ctest.
"""

import argparse
import os
import subprocess

from common import Bench, print_table, timed


def workloads(d, n):
    """Runs the four workloads in d; returns {name: ops per second}."""
    names = [os.path.join(d, f"entry-{i:05d}") for i in range(n)]

    def create():
        for p in names:
            os.close(os.open(p, os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644))

    def stat():
        for p in names:
            os.stat(p)

    def listing():
        out = subprocess.run(["ls", "-l", d], stdout=subprocess.PIPE, check=True).stdout
        assert out.count(b"\n") >= n

    def remove():
        for p in names:
            os.unlink(p)

    return {
        "create": n / timed(create),
        "stat": n / timed(stat),
        "ls -l": n / timed(listing),
        "remove": n / timed(remove),
    }


def best(d, n, rounds):
    results = [workloads(d, n) for _ in range(rounds)]
    return {k: max(r[k] for r in results) for k in results[0]}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--entries", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    with Bench() as b:
        vorn_dir = b.vorn()
        ssh_dir = b.sshfs()
        vorn = best(vorn_dir, args.entries, args.rounds)
        ssh = best(ssh_dir, args.entries, args.rounds)
    rows = [(k, vorn[k], ssh[k]) for k in vorn]
    print_table(f"metadata, {args.entries} entries, best of {args.rounds} (entries per second)", "ops/s", rows)


if __name__ == "__main__":
    main()
