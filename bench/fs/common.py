"""Shared set-up of the file-system benchmarks: a vorncli volume against a
local vornsrv, and sshfs over loopback to a throwaway sshd on this machine,
both in one temporary directory that is torn down afterwards.

Run as root (sshd and the FUSE mounts). The programs come from VORNCLI and
VORNSRV, else build/release. Nothing here is run by ctest.

    with Bench() as b:
        vorn_dir = b.vorn()      # a directory on the mounted vorn volume
        ssh_dir = b.sshfs()      # a directory on the sshfs mount
        ...
"""

import contextlib
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "e2e"))

import harness  # noqa: E402


def free_port():
    return harness.free_port()


class Bench(contextlib.AbstractContextManager):
    """Owns a harness.Workspace (vornsrv + vorncli) and a loopback sshd with its
    sshfs mount; __exit__ detaches every mount and stops every process."""

    def __init__(self):
        why = harness.fuse_usable()
        if why:
            raise SystemExit(f"FUSE is not usable here: {why}")
        self.ws = harness.Workspace()
        self.tmp = self.ws.tmp
        self._sshd = None
        self.sshfs_mountpoint = None
        self.vorn_client = None

    def __exit__(self, *exc):
        if self.sshfs_mountpoint:
            subprocess.run(["fusermount", "-u", "-z", self.sshfs_mountpoint], stderr=subprocess.DEVNULL)
        if self._sshd and self._sshd.poll() is None:
            self._sshd.terminate()
            try:
                self._sshd.wait(10)
            except subprocess.TimeoutExpired:
                self._sshd.kill()
        self.ws.close()
        return False

    # ---- vorn ----

    def vorn(self, password="bench"):
        """Starts vornsrv, enrols a new account and mounts; returns a fresh
        directory on the volume."""
        srv = self.ws.start_server()
        code = srv.add_user("bench@example.org", "bench")
        self.vorn_server = srv
        self.vorn_client = self.ws.enrol(srv, code, password)
        d = os.path.join(self.vorn_client.mountpoint, "bench")
        os.mkdir(d)
        return d

    # ---- sshfs over loopback ----

    def sshfs(self):
        """Starts sshd on a loopback port with a throwaway host key and user key,
        mounts a local directory through sshfs, and returns a fresh directory on
        that mount."""
        if os.geteuid() != 0:
            raise SystemExit("the sshfs side needs root (it runs its own sshd)")
        for tool in ("sshfs", "ssh-keygen"):
            if not shutil.which(tool):
                raise SystemExit(f"{tool} is not installed (scripts/install-deps)")
        sshd = "/usr/sbin/sshd"
        if not os.access(sshd, os.X_OK):
            raise SystemExit("sshd is not installed (openssh-server)")
        d = os.path.join(self.tmp, "ssh")
        os.makedirs(d)
        os.chmod(d, 0o700)
        host_key = os.path.join(d, "host_key")
        user_key = os.path.join(d, "user_key")
        for key in (host_key, user_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        authorized = os.path.join(d, "authorized_keys")
        shutil.copy(user_key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        port = free_port()
        config = os.path.join(d, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""ListenAddress 127.0.0.1:{port}
HostKey {host_key}
PidFile {d}/sshd.pid
AuthorizedKeysFile {authorized}
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
""")
        os.makedirs("/run/sshd", exist_ok=True)  # privilege separation directory
        self._sshd = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(d, "sshd.log"), "wb"))
        harness.wait_for(lambda: _accepts(port), 10, what="sshd to listen")
        remote = os.path.join(self.tmp, "sshfs-remote")
        mnt = os.path.join(self.tmp, "sshfs-mnt")
        os.makedirs(remote)
        os.makedirs(mnt)
        # Kept so that a benchmark can mount again with the same command.
        self.sshfs_command = ["sshfs", f"root@127.0.0.1:{remote}", mnt, "-p", str(port),
                              "-o", f"IdentityFile={user_key}", "-o", "StrictHostKeyChecking=no",
                              "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
        subprocess.run(self.sshfs_command, check=True, timeout=30)
        self.sshfs_mountpoint = mnt
        harness.wait_for(lambda: harness.is_mounted(mnt), 10, what="the sshfs mount")
        d = os.path.join(mnt, "bench")
        os.mkdir(d)
        return d


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def timed(fn):
    """Seconds fn() took (monotonic clock)."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def drop_caches():
    """Asks the kernel to drop clean page, dentry and inode caches (root only; best effort)."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def print_table(title, unit, rows, peer="sshfs"):
    """rows: (workload, vorn value, peer value); prints values and vorn/peer ratios."""
    print()
    print(title)
    w = max([len(r[0]) for r in rows] + [8])
    print(f"{'workload':<{w}}  {'vorn ' + unit:>14}  {peer + ' ' + unit:>14}  {'vorn/' + peer:>10}")
    for name, a, b in rows:
        ratio = a / b if b else float("inf")
        print(f"{name:<{w}}  {a:>14.1f}  {b:>14.1f}  {ratio:>10.2f}")
