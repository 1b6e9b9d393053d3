#!/usr/bin/env python3
"""The client's CPU time per MiB moved: vorn volumes of two builds side by
side in one run (local vornsrv each), over loopback.

Sides (columns):
  before  vorncli and vornsrv from --baseline DIR (omitted without it);
  after   VORNCLI and VORNSRV, else build/release.

Phases, on one file of --size MiB (default 512) per side and round:
  write   sequential 1 MiB writes ended by an fsync (fio end_fsync);
  read    cold sequential 1 MiB reads, the kernel's page cache dropped first,
          so every byte goes through the FUSE client.

For each phase: the throughput, and the CPU time (user + system, from
/proc/PID/stat) that the vorncli process spent during it, per MiB. The
client's CPU per MiB is what sealing, framing, copies and the layers between
the FUSE callback and the socket cost; the server runs in its own process and
is not counted. Each figure is the best of --rounds R (default 3); the sides
take turns in alternating order, so that drift of the machine falls on both.

Run as root (FUSE mounts, dropping the page cache):
    sudo env PYTHONPATH=pytools bench/fs/client_cpu.py --baseline /path/to/old/build
"""

import argparse
import os
import time

from common import Bench, drop_caches, positive, require_programs
from contents import fio, mib_s, vorn_side

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def measured(mount, size_mib, fn):
    """Runs fn() (a fio job) and answers (MiB/s, client CPU ms per MiB)."""
    pid = mount.pids()[0]
    before = cpu_seconds(pid)
    rate = fn()
    return rate, 1000.0 * (cpu_seconds(pid) - before) / size_mib


def one_round(side, size_mib, results):
    mount = side.mount()
    name = "cpu"
    results.setdefault(side.name, {})
    w = measured(mount, size_mib, lambda: mib_s(fio(mount.dir, name, "write", size_mib, "1M", fsync=True), "write"))
    drop_caches()
    r = measured(mount, size_mib, lambda: mib_s(fio(mount.dir, name, "read", size_mib, "1M"), "read"))
    os.unlink(os.path.join(mount.dir, f"{name}.dat"))
    for phase, (rate, cpu) in (("write", w), ("read", r)):
        best = results[side.name].get(phase)
        results[side.name][phase] = (max(rate, best[0]), min(cpu, best[1])) if best else (rate, cpu)
        print(f"  {side.name}: {phase}: {rate:.1f} MiB/s, {cpu:.2f} ms CPU/MiB", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", metavar="DIR", help="DIR/vorncli and DIR/vornsrv: the 'before' column")
    ap.add_argument("--size", type=positive, default=512, help="file size in MiB (default 512)")
    ap.add_argument("--rounds", type=positive, default=3, help="rounds; each figure is their best (default 3)")
    args = ap.parse_args()
    require_programs()
    results = {}
    with Bench() as b:
        sides = []
        if args.baseline:
            cli, srv = (os.path.join(args.baseline, p) for p in ("vorncli", "vornsrv"))
            sides.append(vorn_side(b, "before", b.vorn_server("before", vornsrv=srv), vorncli=cli))
        sides.append(vorn_side(b, "after", b.vorn_server("after")))
        started = time.monotonic()
        for n in range(args.rounds):
            print(f"round {n + 1} of {args.rounds}", flush=True)
            for side in (sides if n % 2 == 0 else list(reversed(sides))):
                one_round(side, args.size, results)
    print(f"\n{args.size} MiB per phase, best of {args.rounds} rounds, {time.monotonic() - started:.0f} s")
    names = [s.name for s in sides]
    print("| phase | " + " | ".join(f"{n} MiB/s | {n} CPU ms/MiB" for n in names) + " |")
    print("|---|" + "---|---|" * len(names))
    for phase in ("write", "read"):
        cells = []
        for n in names:
            rate, cpu = results[n][phase]
            cells += [f"{rate:.1f}", f"{cpu:.2f}"]
        print(f"| {phase} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
