#!/usr/bin/env python3
"""Metadata at a glance: vorn volumes (local vornsrv) side by side with sshfs
over loopback, all in one run, as one table.

Workloads, each in a fresh directory:
  - create N small files (default 2,000, 4 KiB each, written and closed);
  - stat each of them;
  - ls -l of the directory cold (after sync and dropping the kernel's page,
    dentry and inode caches; each program keeps its own caches, as a user
    would see) and warm (at once again);
  - remove them;
  - untar a source tree (default /usr/include/linux), with the kernel's
    caches dropped tar it back to a local file, then rm -r it;
  - through the loopback relay (bench/relay) at RELAY_MS round trip (half
    each way): create M files (default min(300, N)) and ls -l of them cold.

Sides (columns):
  before       vorncli and vornsrv from --baseline DIR (omitted without it);
  after        VORNCLI and VORNSRV, else build/release;
  after TTL 0  the same with VORNCLI_ATTR_TTL=0 (no metadata cache; --no-ttl0 omits it);
  sshfs        sshfs to a throwaway sshd on 127.0.0.1.

Each figure is the best of R rounds (default 3); the sides take turns in each
round, in alternating order, so that drift of the machine falls on all of them.

    sudo env PYTHONPATH=pytools bench/fs/metadata.py [--baseline DIR] [--entries N] [--rounds R]
                                                     [--relay-ms MS] [--relay-entries M] [--tree DIR]

Never run by ctest.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass

from common import Bench, TREE, create_files, drop_caches, positive, require_programs, timed, tree_tarball, tree_times


@dataclass(frozen=True)
class Row:
    key: str
    unit: str           # "ops/s" (higher is better) or "s" (lower is better)
    target: str         # after/sshfs goal, e.g. ">= 1.5", or "" for none

    @property
    def higher_is_better(self):
        return self.unit == "ops/s"

    def best(self, values):
        return max(values) if self.higher_is_better else min(values)

    def meets(self, ratio):
        if not self.target:
            return None
        op, goal = self.target.split()
        return ratio >= float(goal) if op == ">=" else ratio <= float(goal)


def rows_for(n, m, relay_ms, tree_files):
    """The table's rows, named with their sizes; None where a part is off."""
    meta = [Row(f"create {n} files", "ops/s", ">= 1.5"),
            Row(f"stat {n}", "ops/s", ">= 1.0"),
            Row(f"ls -l {n} cold", "s", "<= 1.0"),
            Row(f"ls -l {n} warm", "s", "<= 1.0"),
            Row(f"remove {n}", "ops/s", ">= 1.5")]
    tree = [Row(f"untar {tree_files} files", "s", "<= 0.7"),
            Row(f"tar c {tree_files} files", "s", "<= 1.0"),
            Row(f"rm -r {tree_files} files", "s", "<= 1.0")]
    relay = [Row(f"{relay_ms:g} ms RTT: create {m} files", "ops/s", ">= 1.5"),
             Row(f"{relay_ms:g} ms RTT: ls -l {m} cold", "s", "<= 1.0")]
    return meta, tree, relay


# ---- workloads ----

def make_files(d, n, payload):
    """Creates d and n files of payload in it; answers files per second."""
    os.mkdir(d)
    names = [os.path.join(d, f"entry-{i:05d}") for i in range(n)]

    def create():
        create_files(names, payload)
    return names, n / timed(create)


def ls_l(d, n):
    """Seconds of one `ls -l d`; fails unless it lists n entries."""
    out = []

    def run():
        out.append(subprocess.run(["ls", "-l", d], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True))
    t = timed(run)
    listed = sum(1 for line in out[0].stdout.splitlines() if not line.startswith(b"total"))
    if listed != n:
        raise RuntimeError(f"ls -l {d} listed {listed} entries, {n} were created")
    return t


def metadata_round(d, n, payload, rows):
    """create, stat, ls -l cold and warm, remove of n files in the new directory d."""
    names, create = make_files(d, n, payload)

    def stat():
        for p in names:
            os.stat(p)
    stat_rate = n / timed(stat)
    drop_caches()
    cold = ls_l(d, n)
    warm = ls_l(d, n)

    def remove():
        for p in names:
            os.unlink(p)
    remove_rate = n / timed(remove)
    os.rmdir(d)
    return dict(zip((r.key for r in rows), (create, stat_rate, cold, warm, remove_rate)))


def tree_round(d, tarball, rows):
    os.mkdir(d)
    untar, tar_c, rm_r = tree_times(d, tarball)
    os.rmdir(d)
    return {rows[0].key: untar, rows[1].key: tar_c, rows[2].key: rm_r}


def relay_round(d, m, payload, rows):
    """create m files in the new directory d, then ls -l cold (the files stay:
    removing them through the delay would only lengthen the run)."""
    _, create = make_files(d, m, payload)
    drop_caches()
    return {rows[0].key: create, rows[1].key: ls_l(d, m)}


# ---- sides ----

class Side:
    """One column: a mount made directly and, on demand, one through a relay."""

    def __init__(self, name, mount):
        self.name = name
        self._mount = mount      # mount(relay_ms or 0) -> directory on a new mount
        self.dirs = {}
        self.values = {}         # row key -> [value per round]
        self.failures = {}       # row key -> text of the first failure

    def dir(self, relay_ms=0):
        if relay_ms not in self.dirs:
            self.dirs[relay_ms] = self._mount(relay_ms)
        return self.dirs[relay_ms]

    def run(self, what, fn):
        """Runs one round of a workload; records its figures, or its failure
        (the run goes on with the other sides and rounds)."""
        try:
            figures = fn()
        except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
            print(f"  {self.name}: {what} failed: {e}", flush=True)
            self.failures.setdefault(what, str(e))
            return
        for key, value in figures.items():
            self.values.setdefault(key, []).append(value)
        shown = ", ".join(f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items())
        print(f"  {self.name}: {shown}", flush=True)


def vorn_side(b, name, srv, vorncli=None, env=None):
    def mount(relay_ms):
        port = b.relay(srv.port, relay_ms / 2) if relay_ms else None
        home = f"{name.replace(' ', '-')}{'-relay' if relay_ms else ''}"
        cli = b.vorn_mount(srv, home, vorncli=vorncli, env=env, port=port)
        return cli.mountpoint
    return Side(name, mount)


def sshfs_side(b):
    def mount(relay_ms):
        port = b.relay(b.sshd_port(), relay_ms / 2) if relay_ms else None
        mnt, _ = b.mount_sshfs("sshfs-relay" if relay_ms else "sshfs", port=port)
        return mnt
    return Side("sshfs", mount)


def make_sides(b, args):
    sides = []
    if args.baseline:
        cli, srv = (os.path.join(args.baseline, p) for p in ("vorncli", "vornsrv"))
        for path in (cli, srv):
            if not os.access(path, os.X_OK):
                raise SystemExit(f"{path} is not an executable file (--baseline)")
        sides.append(vorn_side(b, "before", b.vorn_server("before", vornsrv=srv), vorncli=cli))
    after = b.vorn_server("after")
    sides.append(vorn_side(b, "after", after))
    if args.ttl0:
        sides.append(vorn_side(b, "after TTL 0", after, env={"VORNCLI_ATTR_TTL": "0"}))
    sides.append(sshfs_side(b))
    return sides


# ---- the table ----

COLUMNS = ("before", "after", "after TTL 0", "sshfs")


def fmt(value, unit):
    if value is None:
        return "-"
    return f"{value:.1f}" if unit == "ops/s" else f"{value:.3f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def print_table(title, rows, sides):
    by_name = {s.name: s for s in sides}

    def best(name, row):
        side = by_name.get(name)
        values = side.values.get(row.key) if side else None
        return row.best(values) if values else None

    header = ["workload", "unit", "better", *COLUMNS, "after/sshfs", "before/sshfs", "target", "met"]
    lines = []
    for row in rows:
        v = {name: best(name, row) for name in COLUMNS}
        r_after, r_before = ratio(v["after"], v["sshfs"]), ratio(v["before"], v["sshfs"])
        met = row.meets(r_after) if r_after is not None else None
        lines.append([row.key, row.unit, "higher" if row.higher_is_better else "lower",
                      *(fmt(v[name], row.unit) for name in COLUMNS),
                      f"{r_after:.2f}" if r_after is not None else "-",
                      f"{r_before:.2f}" if r_before is not None else "-",
                      f"after/sshfs {row.target}" if row.target else "",
                      "" if met is None else ("yes" if met else "NO")])
    widths = [max(len(str(line[i])) for line in [header] + lines) for i in range(len(header))]
    print()
    print(title)
    print("unit: ops/s = operations per second, higher is better; s = seconds, lower is better. "
          "Ratios are of the row's unit.")
    print("cold: after sync and dropping the kernel's caches (each program keeps its own); warm: at once again.")
    for line in [header] + lines:
        cells = [f"{c:<{w}}" if i == 0 else f"{c:>{w}}" for i, (c, w) in enumerate(zip(line, widths))]
        print("  ".join(cells).rstrip())
    for side in sides:
        for what, text in side.failures.items():
            print(f"{side.name}: {what} failed at least once: {text}")


# ---- main ----

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--entries", type=positive, default=2000, help="files per metadata workload (default 2000)")
    ap.add_argument("--file-size", type=int, default=4096, help="bytes written to each created file (default 4096)")
    ap.add_argument("--rounds", type=positive, default=3, help="rounds; each figure is their best (default 3)")
    ap.add_argument("--baseline", metavar="DIR", help="DIR/vorncli and DIR/vornsrv: the 'before' column")
    ap.add_argument("--ttl0", action=argparse.BooleanOptionalAction, default=True,
                    help="also the new client with VORNCLI_ATTR_TTL=0 (default on)")
    ap.add_argument("--relay-ms", type=float, default=10.0,
                    help="round trip added by the relay for the delayed rows (default 10; 0 leaves them out)")
    ap.add_argument("--relay-entries", type=positive, help="files in the delayed rows (default min(300, entries))")
    ap.add_argument("--tree", default=TREE, help=f"directory tree to untar and tar back (default {TREE}); "
                                                 "'' leaves it out")
    args = ap.parse_args()
    if args.file_size < 0:
        ap.error("--file-size must not be negative")
    if args.relay_ms < 0:
        ap.error("--relay-ms must not be negative")
    if os.geteuid() != 0:
        raise SystemExit("run as root: sshd, FUSE mounts and dropping the kernel's caches need it")
    require_programs()
    n, m = args.entries, args.relay_entries or min(300, args.entries)
    payload = os.urandom(args.file_size)

    with tempfile.TemporaryDirectory() as tmp:
        tarball, tree_files = tree_tarball(tmp, args.tree) if args.tree else (None, 0)
        meta_rows, tree_rows, relay_rows = rows_for(n, m, args.relay_ms, tree_files)
        with Bench() as b:
            sides = make_sides(b, args)
            for side in sides:
                side.dir()
                if args.relay_ms:
                    side.dir(args.relay_ms)
            print(f"mounted: {', '.join(s.name for s in sides)}" + (" (also through the relay)" if args.relay_ms
                                                                    else ""), flush=True)
            for rnd in range(args.rounds):
                print(f"round {rnd + 1} of {args.rounds}", flush=True)
                for side in (sides if rnd % 2 == 0 else sides[::-1]):
                    base = side.dir()
                    side.run("metadata", lambda: metadata_round(os.path.join(base, f"meta{rnd}"), n, payload,
                                                                meta_rows))
                    if tarball:
                        side.run("tree", lambda: tree_round(os.path.join(base, f"tree{rnd}"), tarball, tree_rows))
                    if args.relay_ms:
                        slow = side.dir(args.relay_ms)
                        side.run("relay", lambda: relay_round(os.path.join(slow, f"relay{rnd}"), m, payload,
                                                              relay_rows))

    rows = meta_rows + (tree_rows if tarball else []) + (relay_rows if args.relay_ms else [])
    title = (f"metadata: {n} files of {args.file_size} bytes, best of {args.rounds} rounds; "
             + (f"tree {args.tree} ({tree_files} files); " if tarball else "")
             + (f"{args.relay_ms:g} ms RTT rows through the relay with {m} files" if args.relay_ms else "no relay"))
    print_table(title, rows, sides)
    return 0


if __name__ == "__main__":
    sys.exit(main())
