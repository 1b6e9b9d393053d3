"""Shared set-up of the file-system benchmarks: vorncli volumes against local
vornsrv servers, and sshfs over loopback to a throwaway sshd on this machine,
all in one temporary directory that is torn down afterwards.

Run as root (sshd and the FUSE mounts), from the repository's top directory
with pytools/ on PYTHONPATH (the vorntest package: the end-to-end harness and
the loopback relay). The programs come from VORNCLI and VORNSRV, else
build/release; `programs()` picks other ones (an older build) for the servers
and clients started inside it. Nothing here is run by ctest.

    with Bench() as b:
        vorn_dir = b.vorn()      # a directory on the mounted vorn volume
        ssh_dir = b.sshfs()      # a directory on the sshfs mount
        ...

For more than one mount of each kind: vorn_server() and vorn_mount(),
mount_sshfs(), vorn_remount() and sshfs_remount(), and relay() for a delayed
path to a server or to sshd. Also here: the clients' peak memory
(clear_peak_rss, peak_rss_mib, sshfs_pids) and a TLS loopback reference
throughput (tls_loopback_mib_s).
"""

import argparse
import contextlib
import multiprocessing
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import time

try:
    from vorntest import harness
except ModuleNotFoundError as e:
    if e.name != "vorntest":
        raise
    raise SystemExit("the benchmarks use the test kit in pytools/: run them from the repository's top "
                     "directory with PYTHONPATH=pytools (sudo env PYTHONPATH=pytools bench/fs/...)") from None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

PASSWORD = "bench"


def free_port():
    return harness.free_port()


@contextlib.contextmanager
def programs(vorncli=None, vornsrv=None):
    """The harness reads VORNCLI and VORNSRV when it makes a client or a
    server; inside this block they name the given binaries (None keeps the
    current choice). Each binary must exist and be executable."""
    chosen = {"VORNCLI": vorncli, "VORNSRV": vornsrv}
    for name, path in chosen.items():
        if path is not None and not os.access(path, os.X_OK):
            raise SystemExit(f"{path} is not an executable file ({name})")
    saved = {name: os.environ.get(name) for name in chosen}
    try:
        for name, path in chosen.items():
            if path is not None:
                os.environ[name] = path
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def require_programs():
    """Exits with a clear message unless the default vorncli and vornsrv exist."""
    try:
        return harness.vorncli_path(), harness.vornsrv_path()
    except Exception as e:  # harness answers unittest.SkipTest
        raise SystemExit(str(e))


class Bench(contextlib.AbstractContextManager):
    """Owns a harness.Workspace (vornsrv servers + vorncli clients), a loopback
    sshd with its sshfs mounts, and relay processes; __exit__ detaches every
    mount and stops every process."""

    def __init__(self):
        why = harness.fuse_usable()
        if why:
            raise SystemExit(f"FUSE is not usable here: {why}")
        self.ws = harness.Workspace()
        self.tmp = self.ws.tmp
        self._sshd = None
        self._sshd_port = None
        self._ssh_dir = None
        self._sshfs_mounts = []
        self._relays = []
        self._accounts = 0
        self.sshfs_mountpoint = None
        self.vorn_client = None

    def __exit__(self, *exc):
        for mnt in reversed(self._sshfs_mounts):
            harness.detach_mounts_under(mnt)
        if self._sshd and self._sshd.poll() is None:
            self._sshd.terminate()
            try:
                self._sshd.wait(10)
            except subprocess.TimeoutExpired:
                self._sshd.kill()
        self.ws.close()
        for relay in self._relays:
            _stop(relay)
        return False

    # ---- vorn ----

    def vorn_server(self, name="srv", vornsrv=None):
        """A new vornsrv (the given binary, else the default one), serving."""
        with programs(vornsrv=vornsrv):
            return self.ws.start_server(name)

    def vorn_mount(self, srv, home, vorncli=None, env=None, port=None):
        """Enrols a new account on srv and mounts it with vorncli (the given
        binary, else the default one) in HOME `home`, with extra environment
        `env`, dialling `port` instead of the server's own (a relay); answers
        the client."""
        self._accounts += 1
        code = srv.add_user(f"bench{self._accounts}@example.org", f"bench{self._accounts}")
        with programs(vorncli=vorncli):
            return self.ws.enrol(srv, code, PASSWORD, home_name=home, env=env, port=port)

    def vorn_remount(self, cli, srv, vorncli=None, env=None, port=None):
        """Stops the vorncli `cli` (SIGINT, as a user would) and unlocks a new
        one in the same HOME with the same binary, environment and port;
        answers the new client."""
        cli.proc.send_signal(signal.SIGINT)
        cli.wait_exit(120)
        harness.detach_mounts_under(cli.mountpoint)
        with programs(vorncli=vorncli):
            return self.ws.unlock(srv, PASSWORD, home_name=os.path.basename(cli.home), env=env, port=port)

    def vorn(self, password=PASSWORD):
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

    def sshd_port(self):
        """Starts sshd on a loopback port with a throwaway host key and user key
        (once); answers its port."""
        if self._sshd is not None:
            return self._sshd_port
        if os.geteuid() != 0:
            raise SystemExit("the sshfs side needs root (it runs its own sshd)")
        for tool in ("sshfs", "ssh-keygen"):
            if not shutil.which(tool):
                raise SystemExit(f"{tool} is not installed (scripts/install-deps)")
        sshd = "/usr/sbin/sshd"
        if not os.access(sshd, os.X_OK):
            raise SystemExit("sshd is not installed (openssh-server)")
        d = self._ssh_dir = os.path.join(self.tmp, "ssh")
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
        with open(os.path.join(d, "sshd.log"), "wb") as log:
            self._sshd = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL, stderr=log)
        harness.wait_for(lambda: _accepts(port), 10, what="sshd to listen")
        self._sshd_port = port
        return port

    def mount_sshfs(self, name="sshfs", port=None):
        """Mounts a new local directory through sshfs, dialling `port` (a relay
        in front of sshd) or else sshd itself; answers the mount point and the
        command that mounts it again."""
        sshd_port = self.sshd_port()
        user_key = os.path.join(self._ssh_dir, "user_key")
        remote = os.path.join(self.tmp, f"{name}-remote")
        mnt = os.path.join(self.tmp, f"{name}-mnt")
        os.makedirs(remote)
        os.makedirs(mnt)
        command = ["sshfs", f"root@127.0.0.1:{remote}", mnt, "-p", str(port or sshd_port),
                   "-o", f"IdentityFile={user_key}", "-o", "StrictHostKeyChecking=no",
                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
        subprocess.run(command, check=True, timeout=60)
        self._sshfs_mounts.append(mnt)
        harness.wait_for(lambda: harness.is_mounted(mnt), 10, what="the sshfs mount")
        return mnt, command

    def sshfs_remount(self, mnt, command):
        """Unmounts the sshfs mount at mnt and mounts it again with command."""
        subprocess.run(["fusermount", "-u", mnt], check=True)
        harness.wait_for(lambda: not harness.is_mounted(mnt), 10, what="sshfs unmount")
        subprocess.run(command, check=True, timeout=60)
        harness.wait_for(lambda: harness.is_mounted(mnt), 10, what="the sshfs mount")

    def sshfs(self):
        """Mounts sshfs over loopback and returns a fresh directory on it."""
        # The command is kept so that a benchmark can mount again with it.
        self.sshfs_mountpoint, self.sshfs_command = self.mount_sshfs()
        d = os.path.join(self.sshfs_mountpoint, "bench")
        os.mkdir(d)
        return d

    # ---- delay ----

    def relay(self, port, delay_ms):
        """Starts the loopback relay (python3 -m vorntest.relay) in a process
        of its own (so that its timing does not share this interpreter) in
        front of 127.0.0.1:port, delaying every chunk by delay_ms each way;
        answers the port it listens on."""
        n = len(self._relays)
        port_file = os.path.join(self.tmp, f"relay{n}.port")
        with open(os.path.join(self.tmp, f"relay{n}.log"), "wb") as log:
            proc = subprocess.Popen([sys.executable, "-m", "vorntest.relay", "serve",
                                     "--target", f"127.0.0.1:{port}", "--delay-ms", f"{delay_ms:g}",
                                     "--port-file", port_file],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self._relays.append(proc)

        def listening():
            if proc.poll() is not None:
                raise SystemExit(f"the relay exited with {proc.returncode}; see {log.name}")
            return harness.port_in(port_file)
        return harness.wait_for(listening, 20, what="the relay to listen")


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def positive(text):
    """An argparse type: a whole number above 0."""
    n = int(text)
    if n <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return n


def timed(fn):
    """Seconds fn() took (monotonic clock)."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def create_files(names, data):
    """Creates each of names (which must not exist) with data written and
    closed; for timing the creation of small files."""
    for p in names:
        fd = os.open(p, os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644)
        try:
            if data:
                os.write(fd, data)
        finally:
            os.close(fd)


def drop_caches():
    """Asks the kernel to drop clean page, dentry and inode caches (root only; best effort)."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


# ---- a source tree, untarred and tarred back ----

TREE = "/usr/include/linux"


def tree_tarball(tmp, src=TREE):
    """Packs src into tmp/tree.tar (as "tree"); answers its path and how many
    regular files it holds."""
    if not os.path.isdir(src):
        raise SystemExit(f"{src} is not a directory (the tree to untar)")
    tarball = os.path.join(tmp, "tree.tar")
    with tarfile.open(tarball, "w") as t:
        t.add(src, arcname="tree")
    with tarfile.open(tarball) as t:
        files = sum(1 for m in t.getmembers() if m.isfile())
    return tarball, files


def tree_times(d, tarball):
    """Seconds to untar tarball into a new directory in d, after the kernel's
    caches are dropped to tar it back (to a local file), and then to remove
    the tree with rm -r."""
    sub = os.path.join(d, "tree")
    os.mkdir(sub)
    x = timed(lambda: subprocess.run(["tar", "-xf", tarball, "-C", sub], check=True))
    drop_caches()
    out = os.path.join(tempfile.gettempdir(), f"bench-back-{os.getpid()}.tar")
    try:
        c = timed(lambda: subprocess.run(["tar", "-cf", out, "-C", sub, "."], check=True))
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(out)
    r = timed(lambda: subprocess.run(["rm", "-rf", sub], check=True))
    return x, c, r


# ---- the client's peak memory ----

def clear_peak_rss(pids):
    """Resets the peak resident set size (VmHWM) of each process to its
    current size (root, or the processes' owner); a process gone is skipped."""
    for pid in pids:
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5\n")


def peak_rss_mib(pids):
    """The sum of the processes' VmHWM in MiB (a process gone counts 0)."""
    total_kib = 0
    for pid in pids:
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total_kib += int(line.split()[1])
    return total_kib / 1024


def sshfs_pids(mountpoint, port):
    """The client side of an sshfs mount: the sshfs process serving
    mountpoint and the ssh process carrying its SFTP session, found by the
    port it dials (sshfs starts ssh before it detaches, so ssh is not its
    child any more). Each mount must dial a port of its own."""
    mnt, dials = os.fsencode(mountpoint), f"-oPort={port}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            name = os.path.basename(argv[0])
            if (name == b"sshfs" and mnt in argv) or (name == b"ssh" and dials in argv):
                pids.append(int(entry))
    return pids


# ---- the TLS reference ----

TLS_SEND = 1024 * 1024


def _self_signed(d):
    """A throwaway P-256 certificate and key for "localhost" in d."""
    cert, key = os.path.join(d, "tls-cert.pem"), os.path.join(d, "tls-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return cert, key


def _tls_sender(listener, cert, key, seconds):
    """Child process: accepts one TLS 1.3 connection and sends 1 MiB writes
    for `seconds`, then closes."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    conn, _ = listener.accept()
    with ctx.wrap_socket(conn, server_side=True) as tls:
        block = os.urandom(TLS_SEND)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            tls.sendall(block)


def tls_loopback_mib_s(d, seconds=3.0):
    """Throughput of one TLS 1.3 connection over 127.0.0.1, in MiB/s, and
    the cipher suite it used: a sender process writes 1 MiB at a time for
    `seconds`, this process reads into a 1 MiB buffer. The certificate is a
    throwaway one made in d."""
    cert, key = _self_signed(d)
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    sender = multiprocessing.get_context("fork").Process(target=_tls_sender,
                                                         args=(listener, cert, key, seconds), daemon=True)
    sender.start()
    listener.close()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(cert)
    buf = memoryview(bytearray(TLS_SEND))
    got = 0
    try:
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                             server_hostname="localhost") as tls:
            cipher = tls.cipher()[0]
            t0 = time.perf_counter()
            with contextlib.suppress(ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError):
                while n := tls.recv_into(buf):
                    got += n
            elapsed = time.perf_counter() - t0
    finally:
        sender.join(seconds + 10)
        if sender.is_alive():
            sender.kill()
    return got / TLS_SEND / elapsed, cipher
