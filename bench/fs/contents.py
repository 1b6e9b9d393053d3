#!/usr/bin/env python3
"""File contents on a mounted vorn volume (local vornsrv) side by side with
sshfs over loopback in the same run, with fio and tar:

  - sequential write of SIZE (default 1 GiB) in 1 MiB writes, closed;
  - sequential read of it with the page cache dropped (cold), and again after
    a remount (vorn then sends digests instead of blocks);
  - random 4 KiB reads and writes in a 64 MiB file, time-bounded;
  - 2,000 small files (4 KiB) created, then removed;
  - a source tree (/usr/include/linux) untarred onto the volume and tarred back.

Also the bytes the server sent during vorn's re-read after the remount, as a
percentage of the file size (counted on the server's socket with ss, else the
server's written bytes in /proc/PID/io).

    sudo bench/fs/contents.py [--size MiB] [--runtime S] [--files N]

Higher is better in every row. Never run by ctest.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import tempfile

from common import Bench, TREE, create_files, drop_caches, harness, timed, tree_tarball, tree_times

MIB = 1024 * 1024


def fio(job_dir, name, rw, size_mib, bs, runtime=None, extra=()):
    """Runs one fio job on one file in job_dir; answers fio's JSON job."""
    cmd = ["fio", "--output-format=json", f"--name={name}", f"--directory={job_dir}",
           f"--filename={name}.dat", f"--rw={rw}", f"--bs={bs}", f"--size={size_mib}M",
           "--ioengine=psync", "--numjobs=1", "--invalidate=1"]
    if runtime:
        cmd += ["--time_based", f"--runtime={runtime}"]
    cmd += list(extra)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
    return json.loads(out[out.index(b"{"):])["jobs"][0]


def mib_per_s(job, side):
    return job[side]["bw_bytes"] / MIB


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


class Counter:
    """Bytes a vornsrv sends between start() and stop()."""

    def __init__(self, srv):
        self.srv = srv

    def __enter__(self):
        self.ss, self.w = server_bytes_sent(self.srv.port), process_wchar(self.srv.proc.pid)
        return self

    def __exit__(self, *exc):
        ss, w = server_bytes_sent(self.srv.port), process_wchar(self.srv.proc.pid)
        self.sent = ss - self.ss if ss is not None and self.ss is not None else w - self.w
        return False


def remount_vorn(b, password="bench"):
    """Stops the vorncli of b and unlocks a new one on the same account."""
    cli = b.vorn_client
    cli.proc.send_signal(signal.SIGINT)
    cli.wait_exit(60)
    harness.detach_mounts_under(cli.mountpoint)
    b.vorn_client = b.ws.unlock(b.vorn_server, password)
    return os.path.join(b.vorn_client.mountpoint, "bench")


def remount_sshfs(b):
    """Unmounts sshfs and mounts it again with the same command."""
    mnt = b.sshfs_mountpoint
    subprocess.run(["fusermount", "-u", mnt], check=True)
    harness.wait_for(lambda: not harness.is_mounted(mnt), 10, what="sshfs unmount")
    subprocess.run(b.sshfs_command, check=True, timeout=30)
    harness.wait_for(lambda: harness.is_mounted(mnt), 10, what="the sshfs mount")
    return os.path.join(mnt, "bench")


def sequential(d, size_mib, remount):
    """Write, cold read and re-read after remount of one file; MiB/s each.
    remount() answers the directory on the fresh mount."""
    w = fio(d, "seq", "write", size_mib, "1M", extra=["--end_fsync=1"])
    drop_caches()
    r = fio(d, "seq", "read", size_mib, "1M")
    d2 = remount()
    drop_caches()
    job = {}

    def reread():
        job["r"] = fio(d2, "seq", "read", size_mib, "1M")
    return d2, mib_per_s(w, "write"), mib_per_s(r, "read"), reread, job


def random_io(d, runtime):
    """Random 4 KiB reads, then writes, in a 64 MiB file; IOPS each."""
    fio(d, "rnd", "write", 64, "1M")
    drop_caches()
    r = fio(d, "rnd", "randread", 64, "4k", runtime=runtime)
    w = fio(d, "rnd", "randwrite", 64, "4k", runtime=runtime)
    os.unlink(os.path.join(d, "rnd.dat"))
    return r["read"]["iops"], w["write"]["iops"]


def small_files(d, n):
    """n files of 4 KiB written and closed, then removed; files/s each."""
    sub = os.path.join(d, "small")
    os.mkdir(sub)
    data = os.urandom(4096)
    names = [os.path.join(sub, f"f{i:05d}") for i in range(n)]

    def create():
        create_files(names, data)

    def remove():
        for p in names:
            os.unlink(p)

    c = n / timed(create)
    r = n / timed(remove)
    os.rmdir(sub)
    return c, r


def tree(d, tarball, files):
    """The source tree untarred into d and tarred back; files/s each."""
    x, c = tree_times(d, tarball)
    return files / x, files / c


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=1024, help="sequential file size in MiB (default 1024)")
    ap.add_argument("--runtime", type=int, default=10, help="seconds for each random fio job (default 10)")
    ap.add_argument("--files", type=int, default=2000, help="small files (default 2000)")
    ap.add_argument("--only", default="", help="comma list of parts to run: seq,rand,small,tree")
    args = ap.parse_args()
    parts = set(args.only.split(",")) if args.only else {"seq", "rand", "small", "tree"}

    with tempfile.TemporaryDirectory() as tmp:
        tarball, tree_files = tree_tarball(tmp)

        rows = []
        with Bench() as b:
            vorn_dir = b.vorn()
            ssh_dir = b.sshfs()
            results = {}
            for side, d in (("vorn", vorn_dir), ("sshfs", ssh_dir)):
                res = results[side] = {}
                if "seq" in parts:
                    remount = (lambda: remount_vorn(b)) if side == "vorn" else (lambda: remount_sshfs(b))
                    d, res["seq write MiB/s"], res["seq read cold MiB/s"], reread, job = \
                        sequential(d, args.size, remount)
                    if side == "vorn":
                        with Counter(b.vorn_server) as counter:
                            reread()
                        res["sent"] = counter.sent
                    else:
                        reread()
                    res["seq re-read after remount MiB/s"] = mib_per_s(job["r"], "read")
                    try:
                        os.unlink(os.path.join(d, "seq.dat"))
                    except OSError as e:  # a finding, not a reason to stop the run
                        print(f"{side}: removing the {args.size} MiB file failed: {e}", flush=True)
                if "rand" in parts:
                    res["rand 4k read IOPS"], res["rand 4k write IOPS"] = random_io(d, args.runtime)
                if "small" in parts:
                    res[f"{args.files} files create/s"], res[f"{args.files} files remove/s"] = \
                        small_files(d, args.files)
                if "tree" in parts:
                    res["untar files/s"], res["tar back files/s"] = tree(d, tarball, tree_files)

        vorn, ssh = results["vorn"], results["sshfs"]
        print()
        print(f"file contents, seq {args.size} MiB, random {args.runtime} s, {args.files} small files, "
              f"tree {TREE} ({tree_files} files); higher is better")
        names = [k for k in vorn if k != "sent"]
        w = max(len(k) for k in names)
        print(f"{'workload':<{w}}  {'vorn':>10}  {'sshfs':>10}  {'vorn/sshfs':>10}")
        for k in names:
            a, s = vorn[k], ssh[k]
            print(f"{k:<{w}}  {a:>10.1f}  {s:>10.1f}  {a / s if s else float('inf'):>10.2f}")
        if "sent" in vorn:
            size = args.size * MIB
            print(f"vorn re-read after remount: server sent {vorn['sent']} bytes = "
                  f"{100.0 * vorn['sent'] / size:.2f}% of the file (target <= 2%)")


if __name__ == "__main__":
    main()
