#!/usr/bin/env python3
"""File contents: vorn volumes (local vornsrv) side by side with sshfs over
loopback, all in one run, as one table with the targets the data path has to
meet.

Sides (columns):
  before  vorncli and vornsrv from --baseline DIR (omitted without it);
  after   VORNCLI and VORNSRV, else build/release;
  sshfs   sshfs to a throwaway sshd on 127.0.0.1.

Parts (--only picks some; default seq,rand,relay):
  seq    on the loopback mount, one file of --size MiB (default 1024):
         - sequential write in 1 MiB writes, ended by an fsync (fio end_fsync,
           counted in the time);
         - cold sequential read in 1 MiB reads: the kernel's page cache is
           dropped first, so every byte goes through the FUSE client; the
           client's own caches are whatever writing left in them (the bytes
           the server sent meanwhile are shown as a % of the file);
         - warm re-read: the same read again on the same mount, the kernel's
           page cache dropped again so that the FUSE client (with its caches
           still hot) answers, not the kernel;
         - re-read after a remount (a new client process, page cache
           dropped), with the bytes the server sent as a % of the file (vorn
           only: its block cache store lets it fetch digests instead of
           blocks; the target is at most 2 %).
  rand   on the loopback mount, a 64 MiB file written in 1 MiB writes, the
         page cache dropped, then random 4 KiB reads and then random 4 KiB
         writes (ended by an fsync), --runtime S each; IOPS.
  relay  each side mounted anew through the loopback relay (bench/relay) at --relay-ms
         round trip (default 10; half each way; 0 leaves the part out): a file
         of --relay-size MiB (default 256) written sequentially and read cold
         as above, then random 4 KiB reads in it for --runtime S.
  writers  16 fio jobs at once on the loopback mount, each writing a file of
         64 MiB in 1 MiB writes ended by an fsync; MiB/s of all together, and
         the client's peak RSS meanwhile (the memory bound under many writers).
  small  --files small files (4 KiB) created, then removed; files/s.
  tree   a source tree (/usr/include/linux) untarred, tarred back and removed
         (rm -r); files/s.

Peak RSS: for each measurement (but the tree part) the peak resident set of
the client, reset before the phase (echo 5 > /proc/PID/clear_refs) and read
after it (VmHWM in /proc/PID/status): vorncli for the vorn sides; for sshfs
the sshfs process plus the ssh process that carries its session (sum of their
peaks), since vorncli does both jobs in one process.

TLS reference: one TLS 1.3 connection over 127.0.0.1 with Python's ssl
module (OpenSSL; a throwaway P-256 certificate from `openssl req`; the cipher
suite negotiated is printed, TLS_AES_256_GCM_SHA384 by default): a sender
process writes 1 MiB at a time for --tls-seconds, this process reads into a
1 MiB buffer; MiB/s, best of the rounds. On this machine it reaches the
figure of the C++ BM_RawTlsStream (bench/bench_client) run beside it, so the
Python layer is not what limits it.

Targets (after against sshfs in the same run): sequential write and cold
read at least min(1.5x sshfs, 0.7x TLS loopback); random reads at least
1.0x; random writes at least 3x; warm re-read at least 1.0x; at the relay's
round trip sequential write and read at least 1.5x and random reads at least
1.0x; remount re-read at most 2 % of the file sent; the client's peak RSS in
every phase under 256 MiB.

Each figure is the best of --rounds R (default 1) for the sequential parts
(seq, relay, small, tree) and of --rand-rounds (default 3) for rand; the
sides take turns in each round, in alternating order, so that drift of the
machine falls on all of them.

    sudo env PYTHONPATH=pytools bench/fs/contents.py [--baseline DIR] [--size MiB] [--relay-size MiB]
        [--relay-ms MS] [--runtime S] [--rounds R] [--rand-rounds R]
        [--only seq,rand,relay,small,tree] [--out FILE.md]

Never run by ctest.
"""

import argparse
import contextlib
import json
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass

from common import (Bench, TREE, clear_peak_rss, create_files, drop_caches, peak_rss_mib, positive, require_programs,
                    sshfs_pids, timed, tls_loopback_mib_s, tree_tarball, tree_times)

MIB = 1024 * 1024
RAND_MIB = 64
RSS_LIMIT_MIB = 256
SEQ_SSHFS, SEQ_TLS = 1.5, 0.7
PARTS = ("seq", "rand", "relay", "writers", "small", "tree")
WRITERS, WRITER_MIB = 16, 64
DEFAULT_PARTS = ("seq", "rand", "relay")


# ---- measuring ----

def fio(job_dir, name, rw, size_mib, bs, runtime=None, fsync=False):
    """Runs one fio job on one file in job_dir; answers fio's JSON job."""
    cmd = ["fio", "--output-format=json", f"--name={name}", f"--directory={job_dir}",
           f"--filename={name}.dat", f"--rw={rw}", f"--bs={bs}", f"--size={size_mib}M",
           "--ioengine=psync", "--numjobs=1", "--invalidate=1"]
    if runtime:
        cmd += ["--time_based", f"--runtime={runtime}"]
    if fsync:
        cmd += ["--end_fsync=1"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError(f"fio {rw} in {job_dir}: status {r.returncode}: "
                           f"{r.stderr.decode(errors='replace').strip()[-300:]}")
    out = r.stdout
    job = json.loads(out[out.index(b"{"):])["jobs"][0]
    if job.get("error"):
        raise RuntimeError(f"fio {rw} in {job_dir}: error {job['error']}")
    return job


def mib_s(job, side):
    return job[side]["bw_bytes"] / MIB


def iops(job, side):
    return job[side]["iops"]


def server_bytes_sent(port):
    """Bytes sent on the server's established connections (ss), or None."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    sent = re.findall(r"bytes_sent:(\d+)", out)
    return sum(int(n) for n in sent) if sent else None


def process_wchar(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


class Sent:
    """Bytes a vornsrv sent while the block ran (its sockets as ss counts
    them, else what the process wrote)."""

    def __init__(self, srv):
        self.srv = srv
        self.bytes = None

    def __enter__(self):
        self._ss, self._w = server_bytes_sent(self.srv.port), process_wchar(self.srv.proc.pid)
        return self

    def __exit__(self, *exc):
        ss, w = server_bytes_sent(self.srv.port), process_wchar(self.srv.proc.pid)
        self.bytes = ss - self._ss if ss is not None and self._ss is not None else w - self._w
        return False


# ---- mounts ----

class VornMount:
    """One vorncli volume of a side, on its own account."""

    def __init__(self, b, srv, home, vorncli, port=None):
        self.b, self.srv, self.vorncli, self.port = b, srv, vorncli, port
        self.cli = b.vorn_mount(srv, home, vorncli=vorncli, port=port)

    @property
    def dir(self):
        return self.cli.mountpoint

    def pids(self):
        return [self.cli.proc.pid]

    def remount(self):
        self.cli = self.b.vorn_remount(self.cli, self.srv, vorncli=self.vorncli, port=self.port)

    def sent(self):
        return Sent(self.srv)


class SshfsMount:
    """One sshfs mount of the sshd on loopback."""

    def __init__(self, b, name, port=None):
        self.b, self.port = b, port or b.sshd_port()
        self.dir, self._command = b.mount_sshfs(name, port=port)

    def pids(self):
        return sshfs_pids(self.dir, self.port)

    def remount(self):
        self.b.sshfs_remount(self.dir, self._command)

    def sent(self):
        return None


# ---- sides ----

class Side:
    """One column: its loopback mount and, on demand, one through a relay;
    the figures of every round, with the client's peak RSS of each."""

    def __init__(self, name, mount):
        self.name = name
        self._mount = mount       # mount(relay_ms or 0) -> a new VornMount or SshfsMount
        self._mounts = {}
        self.values = {}          # row key -> [value per round]
        self.rss = {}             # row key -> [peak RSS MiB per round]
        self.failures = {}        # part -> text of the first failure

    def mount(self, relay_ms=0):
        if relay_ms not in self._mounts:
            self._mounts[relay_ms] = self._mount(relay_ms)
        return self._mounts[relay_ms]

    def record(self, key, value, rss=None):
        self.values.setdefault(key, []).append(value)
        if rss is not None:
            self.rss.setdefault(key, []).append(rss)
        shown = f"{value:.1f}" + (f" (peak RSS {rss:.0f} MiB)" if rss is not None else "")
        print(f"  {self.name}: {key}: {shown}", flush=True)

    def phase(self, mount, key, fn):
        """Runs fn() (answering the row's value) with the client's peak RSS
        reset before and read after; records both; answers fn's value."""
        pids = mount.pids()
        clear_peak_rss(pids)
        value = fn()
        self.record(key, value, peak_rss_mib(pids))
        return value

    def run(self, part, fn):
        """Runs one round of a part; a failure is shown and kept, and the run
        goes on with the other sides and parts."""
        try:
            fn()
        except (OSError, RuntimeError, AssertionError, subprocess.SubprocessError) as e:
            print(f"  {self.name}: {part} failed: {e}", flush=True)
            self.failures.setdefault(part, str(e))


def vorn_side(b, name, srv, vorncli=None):
    def mount(relay_ms):
        port = b.relay(srv.port, relay_ms / 2) if relay_ms else None
        return VornMount(b, srv, f"{name}{'-relay' if relay_ms else ''}", vorncli, port)
    return Side(name, mount)


def sshfs_side(b):
    def mount(relay_ms):
        port = b.relay(b.sshd_port(), relay_ms / 2) if relay_ms else None
        return SshfsMount(b, "sshfs-relay" if relay_ms else "sshfs", port)
    return Side("sshfs", mount)


def make_sides(b, baseline):
    sides = []
    if baseline:
        cli, srv = (os.path.join(baseline, p) for p in ("vorncli", "vornsrv"))
        for path in (cli, srv):
            if not os.access(path, os.X_OK):
                raise SystemExit(f"{path} is not an executable file (--baseline)")
        sides.append(vorn_side(b, "before", b.vorn_server("before", vornsrv=srv), vorncli=cli))
    sides.append(vorn_side(b, "after", b.vorn_server("after")))
    sides.append(sshfs_side(b))
    return sides


# ---- rows and targets ----

@dataclass(frozen=True)
class Target:
    """What the after column must reach: `after/sshfs >= ratio`, or
    `after <= limit` (an absolute bound), or for sequential transfers
    `after >= min(1.5x sshfs, 0.7x TLS loopback)`."""
    ratio: float = None
    limit: float = None
    seq: bool = False

    def check(self, after, sshfs, tls):
        """(text, met) where met is True, False or None (not measurable)."""
        if self.seq:
            goal = min(SEQ_SSHFS * sshfs, SEQ_TLS * tls) if sshfs is not None and tls else None
            text = f">= min({SEQ_SSHFS:g}x sshfs, {SEQ_TLS:g}x TLS)" + (f" = {goal:.1f}" if goal else "")
            return text, (after >= goal if goal is not None and after is not None else None)
        if self.ratio is not None:
            return f">= {self.ratio:g}x sshfs", (after / sshfs >= self.ratio if after is not None and sshfs
                                                else None)
        if self.limit is not None:
            return f"<= {self.limit:g}", (after <= self.limit if after is not None else None)
        return "", None


@dataclass(frozen=True)
class Row:
    key: str
    unit: str                 # MiB/s, IOPS, files/s: higher is better; % and MiB: lower
    target: Target = Target()


class Rows:
    """The table's row keys, named with their sizes."""

    def __init__(self, args, tree_files):
        s, r, ms = args.size, args.relay_size, args.relay_ms
        self.write = Row(f"seq write {s} MiB", "MiB/s", Target(seq=True))
        self.cold = Row(f"cold seq read {s} MiB", "MiB/s", Target(seq=True))
        self.cold_sent = Row("cold read: server sent, % of file", "%")
        self.warm = Row(f"warm re-read {s} MiB", "MiB/s", Target(ratio=1.0))
        self.remount = Row(f"re-read after remount {s} MiB", "MiB/s")
        self.remount_sent = Row("remount re-read: server sent, % of file", "%", Target(limit=2.0))
        self.rand_read = Row(f"rand 4 KiB read in {RAND_MIB} MiB", "IOPS", Target(ratio=1.0))
        self.rand_write = Row(f"rand 4 KiB write in {RAND_MIB} MiB", "IOPS", Target(ratio=3.0))
        self.relay_write = Row(f"{ms:g} ms RTT: seq write {r} MiB", "MiB/s", Target(ratio=1.5))
        self.relay_cold = Row(f"{ms:g} ms RTT: cold seq read {r} MiB", "MiB/s", Target(ratio=1.5))
        self.relay_rand = Row(f"{ms:g} ms RTT: rand 4 KiB read in {r} MiB", "IOPS", Target(ratio=1.0))
        self.writers = Row(f"{WRITERS} writers at once, {WRITER_MIB} MiB each", "MiB/s")
        self.small_create = Row(f"create {args.files} files of 4 KiB", "files/s")
        self.small_remove = Row(f"remove {args.files} files", "files/s")
        self.untar = Row(f"untar {tree_files} files", "files/s")
        self.tar = Row(f"tar c {tree_files} files", "files/s")
        self.rm_r = Row(f"rm -r {tree_files} files", "files/s")
        self.peak = Row("client peak RSS, any phase", "MiB", Target(limit=RSS_LIMIT_MIB))

    def chosen(self, parts):
        by_part = {"seq": [self.write, self.cold, self.cold_sent, self.warm, self.remount, self.remount_sent],
                   "rand": [self.rand_read, self.rand_write],
                   "relay": [self.relay_write, self.relay_cold, self.relay_rand],
                   "writers": [self.writers],
                   "small": [self.small_create, self.small_remove],
                   "tree": [self.untar, self.tar, self.rm_r]}
        chosen = [row for part in PARTS if part in parts for row in by_part[part]]
        return chosen + ([self.peak] if parts - {"tree"} else [])


# ---- parts ----

def percent_sent(sent, size_mib):
    return 100.0 * sent.bytes / (size_mib * MIB)


def sequential(side, mount, size_mib, name, rows):
    """Write, cold read and warm re-read of one file; with `remount` rows also
    the re-read after a remount. rows: (write, cold, cold_sent, warm,
    remount, remount_sent); None skips a step."""
    write, cold, cold_sent, warm, remount, remount_sent = rows
    side.phase(mount, write.key, lambda: mib_s(fio(mount.dir, name, "write", size_mib, "1M", fsync=True), "write"))
    drop_caches()
    read_counted(side, mount, cold, cold_sent, size_mib, name)
    if warm:
        drop_caches()
        side.phase(mount, warm.key, lambda: mib_s(fio(mount.dir, name, "read", size_mib, "1M"), "read"))
    if remount:
        mount.remount()
        drop_caches()
        read_counted(side, mount, remount, remount_sent, size_mib, name)


def read_counted(side, mount, row, sent_row, size_mib, name):
    """One sequential read of the file; with sent_row (and a vorn mount) also
    the bytes the server sent meanwhile as a % of the file."""
    counter = mount.sent() if sent_row else None
    if counter is None:
        side.phase(mount, row.key, lambda: mib_s(fio(mount.dir, name, "read", size_mib, "1M"), "read"))
        return
    with counter:
        side.phase(mount, row.key, lambda: mib_s(fio(mount.dir, name, "read", size_mib, "1M"), "read"))
    side.record(sent_row.key, percent_sent(counter, size_mib))


def seq_part(side, size_mib, rows):
    mount = side.mount()
    sequential(side, mount, size_mib, "seq",
               (rows.write, rows.cold, rows.cold_sent, rows.warm, rows.remount, rows.remount_sent))
    os.unlink(os.path.join(mount.dir, "seq.dat"))


def rand_part(side, runtime, rows):
    mount = side.mount()
    fio(mount.dir, "rnd", "write", RAND_MIB, "1M", fsync=True)
    drop_caches()
    side.phase(mount, rows.rand_read.key,
               lambda: iops(fio(mount.dir, "rnd", "randread", RAND_MIB, "4k", runtime=runtime), "read"))
    side.phase(mount, rows.rand_write.key,
               lambda: iops(fio(mount.dir, "rnd", "randwrite", RAND_MIB, "4k", runtime=runtime, fsync=True),
                            "write"))
    os.unlink(os.path.join(mount.dir, "rnd.dat"))


def relay_part(side, relay_ms, size_mib, runtime, rows):
    mount = side.mount(relay_ms)
    sequential(side, mount, size_mib, "relay", (rows.relay_write, rows.relay_cold, None, None, None, None))
    side.phase(mount, rows.relay_rand.key,
               lambda: iops(fio(mount.dir, "relay", "randread", size_mib, "4k", runtime=runtime), "read"))
    os.unlink(os.path.join(mount.dir, "relay.dat"))


def writers_part(side, rows):
    """WRITERS files written at once by as many fio jobs; MiB/s of all."""
    mount = side.mount()
    cmd = ["fio", "--output-format=json", "--name=w", f"--directory={mount.dir}", "--rw=write", "--bs=1M",
           f"--size={WRITER_MIB}M", "--ioengine=psync", f"--numjobs={WRITERS}", "--end_fsync=1",
           "--group_reporting"]

    def run():
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise RuntimeError(f"fio writers: status {r.returncode}: {r.stderr.decode(errors='replace')[-300:]}")
        return mib_s(json.loads(r.stdout[r.stdout.index(b"{"):])["jobs"][0], "write")
    side.phase(mount, rows.writers.key, run)
    for i in range(WRITERS):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(mount.dir, f"w.{i}.0"))


def small_part(side, n, rows):
    """n files of 4 KiB written and closed, then removed; files/s each."""
    mount = side.mount()
    sub = os.path.join(mount.dir, "small")
    os.mkdir(sub)
    data = os.urandom(4096)
    names = [os.path.join(sub, f"f{i:05d}") for i in range(n)]
    side.phase(mount, rows.small_create.key, lambda: n / timed(lambda: create_files(names, data)))

    def remove():
        for p in names:
            os.unlink(p)
    side.phase(mount, rows.small_remove.key, lambda: n / timed(remove))
    os.rmdir(sub)


def tree_part(side, tarball, files, rows):
    untar, tar_c, rm_r = tree_times(side.mount().dir, tarball)
    side.record(rows.untar.key, files / untar)
    side.record(rows.tar.key, files / tar_c)
    side.record(rows.rm_r.key, files / rm_r)


# ---- the table ----

COLUMNS = ("before", "after", "sshfs")


def best(side, row):
    """The row's figure: the best of the rounds, or for the summary row (MiB)
    the highest peak RSS of any phase."""
    if side is None:
        return None
    if row.unit == "MiB":
        every = [max(v) for v in side.rss.values() if v]
        return max(every) if every else None
    values = side.values.get(row.key)
    if not values:
        return None
    return min(values) if row.unit == "%" else max(values)


def peak_rss(side, row):
    """The highest of the rounds' peak RSS in the row's phase: a memory bound
    has to hold in every round."""
    values = side.rss.get(row.key) if side is not None else None
    return max(values) if values else None


def fmt(value, digits=1):
    return "-" if value is None else f"{value:,.{digits}f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def table_lines(rows, sides, tls):
    """Header and one line per row, as lists of cells."""
    by_name = {s.name: s for s in sides}
    header = ["measurement", "unit", *COLUMNS, "after/sshfs", "after/before", "target (after)", "met",
              *(f"RSS {c} MiB" for c in COLUMNS)]
    lines = []
    for row in rows:
        v = {c: best(by_name.get(c), row) for c in COLUMNS}
        text, met = row.target.check(v["after"], v["sshfs"], tls)
        digits = 2 if row.unit == "%" else 1
        rss = ([fmt(peak_rss(by_name.get(c), row), 0) for c in COLUMNS] if row.unit != "MiB"
               else ["", "", ""])
        lines.append([row.key, row.unit, *(fmt(v[c], digits) for c in COLUMNS),
                      fmt(ratio(v["after"], v["sshfs"]), 2), fmt(ratio(v["after"], v["before"]), 2),
                      text, "" if met is None else ("yes" if met else "NO"), *rss])
    return header, lines


def print_table(title, notes, header, lines):
    widths = [max(len(line[i]) for line in [header] + lines) for i in range(len(header))]
    print()
    print(title)
    for line in [header] + lines:
        cells = [f"{c:<{w}}" if i == 0 else f"{c:>{w}}" for i, (c, w) in enumerate(zip(line, widths))]
        print("  ".join(cells).rstrip())
    for note in notes:
        print(note)


def write_markdown(path, title, notes, header, lines):
    with open(path, "w") as f:
        f.write(f"{title}\n\n")
        f.write("| " + " | ".join(header) + " |\n")
        f.write("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|\n")
        for line in lines:
            f.write("| " + " | ".join(line) + " |\n")
        f.write("\n" + "\n".join(f"- {n}" for n in notes) + "\n")


def notes_for(sides, tls_cipher):
    notes = [f"TLS loopback: one TLS 1.3 connection ({tls_cipher}), 1 MiB writes, Python ssl (OpenSSL).",
             "MiB/s, IOPS, files/s: higher is better; % and MiB: lower. RSS: the client's peak resident "
             "memory in that phase (sshfs: sshfs + its ssh), highest of the rounds; the summary row is the "
             "highest of all phases.",
             "cold: the kernel's page cache dropped, the client's caches as writing left them; warm: again "
             "on the same mount, page cache dropped again; remount: a new client process."]
    for side in sides:
        for part, text in side.failures.items():
            notes.append(f"{side.name}: {part} failed at least once: {text}")
    return notes


def title_for(args, tls):
    what = {"seq": f"seq {args.size} MiB", "rand": f"random {args.runtime} s",
            "relay": f"{args.relay_ms:g} ms RTT rows {args.relay_size} MiB",
            "writers": f"{WRITERS} writers", "small": f"{args.files} small files",
            "tree": f"tree {args.tree}"}
    rounds = f"best of {args.rounds} round(s)" + (f", {args.rand_rounds} for random" if "rand" in args.parts else "")
    return (f"file contents: {', '.join(what[p] for p in PARTS if p in args.parts)}; {rounds}; "
            f"TLS loopback {tls:.1f} MiB/s")


# ---- main ----

def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", metavar="DIR", help="DIR/vorncli and DIR/vornsrv: the 'before' column")
    ap.add_argument("--size", type=positive, default=1024, help="sequential file size in MiB (default 1024)")
    ap.add_argument("--relay-size", type=positive, default=256,
                    help="file size in MiB through the relay (default 256)")
    ap.add_argument("--relay-ms", type=float, default=10.0,
                    help="round trip added by the relay (default 10; 0 leaves the relay part out)")
    ap.add_argument("--runtime", type=positive, default=10, help="seconds of each random fio job (default 10)")
    ap.add_argument("--rounds", type=positive, default=1,
                    help="rounds of the sequential parts; each figure is their best (default 1)")
    ap.add_argument("--rand-rounds", type=positive, default=3, help="rounds of the random part (default 3)")
    ap.add_argument("--tls-seconds", type=float, default=3.0, help="seconds of each TLS reference run (default 3)")
    ap.add_argument("--files", type=positive, default=2000, help="small files (default 2000)")
    ap.add_argument("--tree", default=TREE, help=f"directory tree of the tree part (default {TREE})")
    ap.add_argument("--only", default=",".join(DEFAULT_PARTS),
                    help=f"comma list of parts: {','.join(PARTS)} (default {','.join(DEFAULT_PARTS)})")
    ap.add_argument("--out", metavar="FILE", help="also write the table as markdown to FILE")
    args = ap.parse_args()
    args.parts = set(p for p in args.only.split(",") if p)
    if not args.parts or args.parts - set(PARTS):
        ap.error(f"--only takes a comma list of {', '.join(PARTS)}")
    if args.relay_ms < 0:
        ap.error("--relay-ms must not be negative")
    if not args.relay_ms:
        args.parts.discard("relay")
    return args


def run_rounds(args, sides, rows, tarball, tree_files, tmp):
    """Every round: the TLS reference, then each part with the sides taking
    turns (in alternating order); answers the best TLS figure and its cipher."""
    tls, cipher = 0.0, ""
    for rnd in range(max(args.rounds, args.rand_rounds)):
        print(f"round {rnd + 1}", flush=True)
        mib, cipher = tls_loopback_mib_s(tmp, args.tls_seconds)
        print(f"  TLS loopback: {mib:.1f} MiB/s ({cipher})", flush=True)
        tls = max(tls, mib)
        order = sides if rnd % 2 == 0 else sides[::-1]
        work = {"seq": lambda s: seq_part(s, args.size, rows),
                "rand": lambda s: rand_part(s, args.runtime, rows),
                "relay": lambda s: relay_part(s, args.relay_ms, args.relay_size, args.runtime, rows),
                "writers": lambda s: writers_part(s, rows),
                "small": lambda s: small_part(s, args.files, rows),
                "tree": lambda s: tree_part(s, tarball, tree_files, rows)}
        for part in PARTS:
            if part not in args.parts or rnd >= (args.rand_rounds if part == "rand" else args.rounds):
                continue
            for side in order:
                side.run(part, lambda: work[part](side))
    return tls, cipher


def main():
    args = parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: sshd, FUSE mounts, dropping the kernel's caches and clear_refs need it")
    require_programs()
    with tempfile.TemporaryDirectory() as tmp:
        tarball, tree_files = tree_tarball(tmp, args.tree) if "tree" in args.parts else (None, 0)
        rows = Rows(args, tree_files)
        with Bench() as b:
            sides = make_sides(b, args.baseline)
            for side in sides:
                side.mount()
                if "relay" in args.parts:
                    side.mount(args.relay_ms)
            print(f"mounted: {', '.join(s.name for s in sides)}"
                  + (" (also through the relay)" if "relay" in args.parts else ""), flush=True)
            tls, cipher = run_rounds(args, sides, rows, tarball, tree_files, tmp)

    title = title_for(args, tls)
    header, lines = table_lines(rows.chosen(args.parts), sides, tls)
    notes = notes_for(sides, cipher)
    print_table(title, notes, header, lines)
    if args.out:
        write_markdown(args.out, title, notes, header, lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
