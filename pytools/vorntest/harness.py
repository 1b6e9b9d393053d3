"""End-to-end harness: a vornsrv in a temporary data directory, and vorncli in
a temporary HOME driven through a pseudo-terminal, with real FUSE mounts.

Python 3 standard library only. The programs come from the environment:
VORNCLI and VORNSRV (set by CMake), else build/release/{vorncli,vornsrv}/...

Everything a test starts is stopped in teardown, also when the test fails:
every mount under the test's temporary directory is detached (fusermount -u -z,
then umount -l), then the processes and relays are stopped and tmpfs data
directories unmounted; the directory is removed only when nothing is mounted
beneath it. Relays are vorntest.relay's (the loopback relay), run on a
background thread.

Typical use (see e2e/test_*.py; pytools/ is on PYTHONPATH):

    from vorntest import harness

    class MyTest(harness.E2ETestCase):
        def test_x(self):
            srv = self.start_server()
            code = srv.add_user("a@example.org", "alice")
            cli = self.enrol(srv, code, "pw")         # first run, waits for the mount
            ... work in cli.mountpoint ...
"""

import errno
import fcntl
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from .relay import Relay

# The repository's top directory: pytools/vorntest/harness.py sits two levels below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

BANNER_RULE = "-" * 35
PROMPT_CODE = "输入代码:"
PROMPT_PASSWORD = "输入密码:"
PROMPT_CONFIRM = "确认密码:"
TEXT_MISMATCH = "两次密码输入不一致！"
TEXT_UNLOCK = "读取密钥并登录"


def program(env_name, rel):
    path = os.environ.get(env_name) or os.path.join(ROOT, "build", "release", rel)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{path} is not built (set {env_name})")
    return path


def vorncli_path():
    return program("VORNCLI", "vorncli/vorncli")


def vornsrv_path():
    return program("VORNSRV", "vornsrv/vornsrv")


def fuse_usable():
    """None when FUSE mounts can be made here, else the reason."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not accessible"
    if os.geteuid() != 0 and not shutil.which("fusermount"):
        return "fusermount is not installed"
    return None


def wait_for(pred, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def bounded(seconds, what, fn, *args):
    """Runs fn(*args) on a helper thread and returns its result (or raises its
    exception); fails when it has not returned after `seconds`: a hung system
    call on the mount must fail the test, not the whole run. A hung helper
    thread is left behind; teardown kills the client, which ends the call."""
    result = {}

    def run():
        try:
            result["value"] = fn(*args)
        except BaseException as e:  # handed to the caller below
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    if t.is_alive():
        raise AssertionError(f"{what} did not return within {seconds}s")
    if "error" in result:
        raise result["error"]
    return result.get("value")


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_in(path):
    """The port a program wrote to path (--port-file), or None while it has not
    written it yet."""
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text) if text else None
    except (FileNotFoundError, ValueError):
        return None


def _unescape_mountinfo(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def mounts():
    """Mount points currently visible to this process (from mountinfo)."""
    out = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4:
                out.append(_unescape_mountinfo(fields[4]))
    return out


def mount_fstype(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and _unescape_mountinfo(fields[4]) == path:
                sep = fields.index("-")
                return fields[sep + 1]
    return None


def is_mounted(path):
    # Resolves the parent only: resolving the mount point itself would stat the
    # volume's root, which waits for a server that is away.
    path = os.path.abspath(path)
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path)) in mounts()


def detach_mounts_under(root):
    """Lazily unmounts every mount point at or below root, deepest first."""
    root = os.path.realpath(root)
    for _ in range(3):
        found = [m for m in mounts() if m == root or m.startswith(root + "/")]
        if not found:
            return True
        for m in sorted(found, key=len, reverse=True):
            for cmd in (["fusermount", "-u", "-z", m], ["fusermount3", "-u", "-z", m], ["umount", "-l", m]):
                if shutil.which(cmd[0]) is None:
                    continue
                r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if r.returncode == 0:
                    break
        time.sleep(0.1)
    return not [m for m in mounts() if m == root or m.startswith(root + "/")]


class ConnectionCounter:
    """A plain TCP listener that counts connection attempts (a stand-in
    server for tests that must show that no connection is made). With
    hold=True it keeps each connection open without a word (a stalled peer)."""

    def __init__(self, hold=False):
        self.hold = hold
        self.held = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.1)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.count += 1
            if self.hold:
                self.held.append(conn)
            else:
                conn.close()

    def close(self):
        self._stop = True
        self._thread.join(2)
        for conn in self.held:
            conn.close()
        self.sock.close()


class Server:
    """One vornsrv with its own data directory."""

    def __init__(self, tmp, name="srv", serve_args=(), init_args=(), data_from=None):
        """init_args go to vornsrv init (backend settings it keeps in the data
        directory); data_from: another Server whose data directory (keys,
        certificates and settings) this one copies instead of making its own:
        a second frontend of the same backend."""
        self.exe = vornsrv_path()
        self.data = os.path.join(tmp, name)
        self.log_path = os.path.join(tmp, name + ".log")
        self.serve_args = list(serve_args)
        self.port = None
        self.proc = None
        self._log = None
        if data_from is not None:
            shutil.copytree(data_from.data, self.data)
        else:
            self.run(["init", "--data", self.data] + list(init_args))

    def run(self, args, check=True):
        r = subprocess.run([self.exe] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError(f"vornsrv {' '.join(args)}: status {r.returncode}: {r.stderr.decode(errors='replace')}")
        return r

    def add_user(self, email, nickname, label=None, quota=None, format=None):
        """Adds an account and returns its enrolment code; format (1 or 2)
        chooses its content format, else the server's default."""
        args = ["user", "add", "--data", self.data, "--email", email, "--nickname", nickname]
        if label:
            args += ["--label", label]
        if quota is not None:
            args += ["--quota", str(quota)]
        if format is not None:
            args += ["--format", str(format)]
        return self.run(args).stdout.decode().strip()

    def new_code(self, email, label=None):
        args = ["user", "code", "--data", self.data, "--email", email]
        if label:
            args += ["--label", label]
        return self.run(args).stdout.decode().strip()

    @property
    def ca(self):
        return os.path.join(self.data, "ca.pem")

    @property
    def db_path(self):
        return os.path.join(self.data, "vornsrv.db")

    def start(self, port=None):
        """Serves on 127.0.0.1: a free port first, the same port on a restart."""
        if port is None:
            port = self.port if self.port is not None else 0
        port_file = os.path.join(os.path.dirname(self.data), os.path.basename(self.data) + ".port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [self.exe, "serve", "--data", self.data, "--listen", f"127.0.0.1:{port}", "--port-file", port_file]
            + self.serve_args,
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"vornsrv serve exited with {self.proc.returncode}: {self.log()}")
            return port_in(port_file)

        self.port = wait_for(ready, 20, what="vornsrv to listen")
        wait_for(lambda: self._accepts(), 10, what="vornsrv to accept")
        return self

    def _accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self._log:
            self._log.close()
            self._log = None

    def kill(self):
        self.stop(signal.SIGKILL)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    @property
    def segments_dir(self):
        return self.db_path + ".blocks"

    def _db(self, db):
        """(connection, whether to close it): db itself, else a new read-only one."""
        if db is not None:
            return db, False
        return sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True), True

    def _segment_read(self, seg, pos, length):
        with open(os.path.join(self.segments_dir, str(seg)), "rb") as f:
            f.seek(pos)
            data = f.read(length)
        if len(data) != length:
            raise AssertionError(f"segment {seg} holds {len(data)} of {length} bytes at {pos}")
        return data

    def stored_blocks(self, inode, db=None):
        """{index: stored bytes} of a file's blocks as the server keeps them:
        in the row's data column (rows of older servers), else len bytes at
        pos of segment file seg. db: an open connection to use, else a
        read-only one is opened."""
        conn, close = self._db(db)
        try:
            rows = conn.execute("SELECT idx, data, seg, pos, len FROM file_blocks WHERE inode = ? ORDER BY idx",
                                (inode,)).fetchall()
        finally:
            if close:
                conn.close()
        return {idx: bytes(data or b"") if seg is None else self._segment_read(seg, pos, length)
                for idx, data, seg, pos, length in rows}

    def stored_block(self, inode, idx, db=None):
        """The stored bytes of one block (None if the file has no such block)."""
        return self.stored_blocks(inode, db).get(idx)

    def replace_stored_block(self, db, inode, idx, data, digest):
        """Puts other bytes (and digest) into a stored block, where the server
        keeps it: the data column for rows of older servers, else the segment
        file, in place when they fit, else appended to it. The server must be
        stopped; db is a writable connection the caller commits."""
        seg, pos, length = db.execute("SELECT seg, pos, len FROM file_blocks WHERE inode = ? AND idx = ?",
                                      (inode, idx)).fetchone()
        if seg is None:
            db.execute("UPDATE file_blocks SET data = ?, hash = ? WHERE inode = ? AND idx = ?",
                       (data, digest, inode, idx))
            return
        with open(os.path.join(self.segments_dir, str(seg)), "r+b") as f:
            if len(data) > length:
                pos = f.seek(0, os.SEEK_END)
            else:
                f.seek(pos)
            f.write(data)
        db.execute("UPDATE file_blocks SET hash = ?, pos = ?, len = ? WHERE inode = ? AND idx = ?",
                   (digest, pos, len(data), inode, idx))

    def stored_bytes(self):
        """Every byte the server keeps in its data directory and below it
        (database, journal, WAL, block segments)."""
        blob = b""
        for top, dirs, files in os.walk(self.data):
            dirs.sort()
            for name in sorted(files):
                p = os.path.join(top, name)
                if os.path.isfile(p):
                    with open(p, "rb") as f:
                        blob += f.read()
        return blob


class Client:
    """vorncli in its own HOME, on a pseudo-terminal (standard input and
    output), with standard error in a log file."""

    def __init__(self, tmp, home_name="home", server=None, port=None, args=(), env=None, umask=0o022):
        self.exe = vorncli_path()
        self.home = os.path.join(tmp, home_name)
        os.makedirs(self.home, exist_ok=True)
        self.mountpoint = os.path.join(self.home, "vorncloud")
        self.workdir = os.path.join(self.home, ".vorn")
        self.keypath = os.path.join(self.workdir, "vorn.key")
        self.log_path = os.path.join(tmp, home_name + ".vorncli.log")
        self._out = b""
        self._cursor = 0
        self._lock = threading.Condition()
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("VORNSRV_", "VORNCLI_", "TRACE_PATTERN", "SSL_CERT"))}
        environment.update({"HOME": self.home, "VORNSRV_HOST": "localhost", "LANG": "C.UTF-8"})
        if server is not None:
            environment["SSL_CERT_FILE"] = server.ca
            environment["VORNSRV_PORT"] = str(server.port)
        if port is not None:
            environment["VORNSRV_PORT"] = str(port)
        environment.update(env or {})
        master, slave = os.openpty()
        self._master = master
        self._logf = open(self.log_path, "wb")

        def child_setup():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            os.umask(umask)

        self.proc = subprocess.Popen([self.exe] + list(args), stdin=slave, stdout=slave, stderr=self._logf,
                                     env=environment, cwd=tmp, preexec_fn=child_setup, close_fds=True)
        os.close(slave)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self._master, 4096)
            except OSError:
                data = b""
            with self._lock:
                if not data:
                    self._closed = True
                    self._lock.notify_all()
                    return
                self._out += data
                self._lock.notify_all()

    @property
    def output(self):
        """Everything the terminal showed, with the terminal's CR LF as LF."""
        with self._lock:
            return self._out.decode("utf-8", errors="replace").replace("\r\n", "\n")

    def expect(self, text, timeout=30):
        """Waits until text appears after the previous match; returns the output up to it."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                out = self._out.decode("utf-8", errors="replace").replace("\r\n", "\n")
                i = out.find(text, self._cursor)
                if i >= 0:
                    self._cursor = i + len(text)
                    return out[:self._cursor]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and getattr(self, "_closed", False)):
                    raise AssertionError(f"expected {text!r}; terminal so far:\n{out}\nlog:\n{self.log()}")
                self._lock.wait(min(left, 0.2))

    def send(self, text):
        os.write(self._master, text.encode() if isinstance(text, str) else text)

    def echo_is_off(self):
        try:
            return not (termios.tcgetattr(self._master)[3] & termios.ECHO)
        except termios.error:
            return False

    def answer_password(self, password, prompt=PROMPT_PASSWORD):
        self.expect(prompt)
        wait_for(self.echo_is_off, 10, what="echo off")
        self.send(password + "\n")

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"vorncli still running after {timeout}s; log:\n{self.log()}")

    def wait_mounted(self, timeout=60):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError(f"vorncli exited with {self.proc.returncode} before mounting; log:\n"
                                     f"{self.log()}\nterminal:\n{self.output}")
            return is_mounted(self.mountpoint) and mount_fstype(self.mountpoint).startswith("fuse")
        wait_for(up, timeout, what=f"the mount at {self.mountpoint}")

    def kill9(self):
        """Kills the client with SIGKILL (no unmount, no flush) and detaches the
        dead mount it leaves, as a user would with fusermount -u -z."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        detach_mounts_under(self.mountpoint)

    def wait_unmounted(self, timeout=20):
        wait_for(lambda: not is_mounted(self.mountpoint), timeout, what=f"{self.mountpoint} to be unmounted")

    def banner_count(self):
        return self.output.count("欢迎 '")

    def log(self):
        self._logf.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.close(self._master)
        except OSError:
            pass
        self._logf.close()


def write_file(path, data):
    """Writes data (bytes) as the whole of path."""
    with open(path, "wb") as f:
        f.write(data)


def append_file(path, data):
    with open(path, "ab") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def check_output(cmd, **kw):
    """Runs a command (a list) and returns its standard output as text; fails on a non-zero status."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=kw.pop("timeout", 60), **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd}: status {r.returncode}: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode(errors="replace")


def scale_out_backend():
    """vornsrv's flags for a fresh place on the throwaway scale-out servers
    that scripts/test starts: a PostgreSQL schema of its own in
    VORN_TEST_POSTGRES and, when VORN_TEST_CEPH_CONF and VORN_TEST_RADOS_POOL
    are set, block data in a RADOS namespace of its own. SkipTest without
    a PostgreSQL."""
    url = os.environ.get("VORN_TEST_POSTGRES")
    if not url:
        raise unittest.SkipTest("VORN_TEST_POSTGRES is not set (scripts/test starts a throwaway PostgreSQL)")
    name = "e2e_" + os.urandom(6).hex()
    r = subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-qc", f"CREATE SCHEMA {name}"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"psql: {r.stderr.decode(errors='replace')}")
    flags = ["--store", f"{url}{'&' if '?' in url else '?'}options=-csearch_path%3D{name}"]
    conf, pool = os.environ.get("VORN_TEST_CEPH_CONF"), os.environ.get("VORN_TEST_RADOS_POOL")
    if conf and pool:
        flags += ["--blocks", f"rados:{pool}/{name}", "--ceph-conf", conf]
    return flags


class Workspace:
    """A temporary directory with the servers and clients started in it; close()
    detaches every mount beneath it, kills every process and removes it."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e.")
        os.chmod(self.tmp, 0o755)
        self._servers = []
        self._clients = []
        self._relays = []
        self._tmpfs = []

    def close(self):
        clean = detach_mounts_under(self.tmp)
        for c in self._clients:
            c.stop()
        for r in self._relays:
            r.close()
        for s in self._servers:
            s.kill()
        for path in reversed(self._tmpfs):
            subprocess.run(["umount", "-l", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clean = detach_mounts_under(self.tmp) and clean
        if clean:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            print(f"warning: mounts left under {self.tmp}; not removed")

    def start_server(self, name="srv", serve_args=(), tmpfs_size=None, init_args=(), data_from=None):
        """A new vornsrv, serving (init_args and data_from: see Server). With
        tmpfs_size (e.g. "20m") its data directory is a tmpfs of that size
        (root only), unmounted in close()."""
        if tmpfs_size is not None:
            self.tmpfs(os.path.join(self.tmp, name), tmpfs_size)
        s = Server(self.tmp, name, serve_args=serve_args, init_args=init_args, data_from=data_from)
        self._servers.append(s)
        return s.start()

    def tmpfs(self, path, size):
        """Mounts a tmpfs of the given size at path (made if missing)."""
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a tmpfs needs root")
        os.makedirs(path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise unittest.SkipTest(f"cannot mount a tmpfs here: {r.stderr.decode(errors='replace').strip()}")
        self._tmpfs.append(path)
        return path

    def relay(self, server, delay_ms=0):
        """A loopback relay (vorntest.relay) in front of the server; a client
        started with port=relay.port reaches the server through it."""
        r = Relay(("127.0.0.1", server.port), delay_ms=delay_ms)
        self._relays.append(r)
        return r

    def client(self, **kw):
        c = Client(self.tmp, **kw)
        self._clients.append(c)
        return c

    def enrol(self, server, code, password, home_name="home", args=(), env=None, wait=True, port=None):
        """First run: answers the enrolment dialogue and waits for the mount."""
        c = self.client(home_name=home_name, server=server, args=args, env=env, port=port)
        c.expect(PROMPT_CODE)
        c.send(code + "\n")
        c.answer_password(password)
        c.answer_password(password, PROMPT_CONFIRM)
        if wait:
            c.expect(BANNER_RULE + "\n", timeout=90)
            c.expect(BANNER_RULE + "\n", timeout=30)
            c.wait_mounted()
        return c

    def unlock(self, server, password, home_name="home", args=(), env=None, wait=True, port=None):
        """Later run: answers the password and waits for the mount."""
        c = self.client(home_name=home_name, server=server, args=args, env=env, port=port)
        c.expect(TEXT_UNLOCK)
        c.answer_password(password)
        if wait:
            c.wait_mounted(timeout=90)
        return c

    def vornctl_key(self, home_name, action, path, passphrase, password):
        """vornctl key ACTION PATH in that HOME, the passphrase and the key
        file's password from files of their own (0600)."""
        home = os.path.join(self.tmp, home_name)
        os.makedirs(home, exist_ok=True)
        secrets = os.path.join(self.tmp, "secrets")
        os.makedirs(secrets, mode=0o700, exist_ok=True)
        files = []
        for text in (passphrase, password):
            path_ = os.path.join(secrets, f"s{len(os.listdir(secrets))}")
            with open(os.open(path_, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(text + "\n")
            files.append(path_)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VORNCLI_", "VORNSRV_"))}
        env.update({"HOME": home, "LANG": "C.UTF-8"})
        args = [program("VORNCTL", "vornctl/vornctl"), "key", action, path, "--passphrase-file", files[0],
                "--password-file", files[1]]
        return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def copy_key_file(self, src_client, home_name):
        """A new HOME holding a copy of an enrolled key file."""
        home = os.path.join(self.tmp, home_name)
        os.makedirs(os.path.join(home, ".vorn"), mode=0o700, exist_ok=True)
        shutil.copy2(src_client.keypath, os.path.join(home, ".vorn", "vorn.key"))
        return home


class E2ETestCase(unittest.TestCase):
    """Gives each test a Workspace (self.ws, self.tmp) that is closed after the
    test, also when it fails; start_server, client, enrol and unlock are the
    workspace's."""

    def setUp(self):
        why = fuse_usable()
        if why:
            self.skipTest(f"FUSE is not usable here: {why}")
        self.ws = Workspace()
        self.tmp = self.ws.tmp
        self.addCleanup(self.ws.close)

    def start_server(self, *a, **kw):
        return self.ws.start_server(*a, **kw)

    def client(self, **kw):
        return self.ws.client(**kw)

    def enrol(self, *a, **kw):
        return self.ws.enrol(*a, **kw)

    def unlock(self, *a, **kw):
        return self.ws.unlock(*a, **kw)

    def relay(self, *a, **kw):
        return self.ws.relay(*a, **kw)

    def copy_key_file(self, *a, **kw):
        return self.ws.copy_key_file(*a, **kw)


def key_file_records(path):
    """(key_values rows, crypto_keys rows) in insertion order, read independently."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        kvs = db.execute("SELECT name, value FROM key_values ORDER BY rowid").fetchall()
        keys = db.execute("SELECT name, public_key, private_key FROM crypto_keys ORDER BY rowid").fetchall()
        return kvs, keys
    finally:
        db.close()


# ---- the key file opened with python3-cryptography, independently of the program ----

KEY_FILE_SEAL_LABEL = b"vorn key file v2 seal"
KEY_FILE_VERIFIER_LABEL = b"vorn key file v2 verifier"


def key_file_v2_keys(pass_hash, salt, n, r, p):
    """The v2 key file's derivation: scrypt over passHash, then one HKDF-SHA256
    key per label (a dict label -> 32 bytes). Needs python3-cryptography."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from cryptography.hazmat.primitives.kdf.scrypt import Scrypt
    master = Scrypt(salt=salt, length=32, n=n, r=r, p=p).derive(pass_hash)
    return {label: HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(master)
            for label in (KEY_FILE_SEAL_LABEL, KEY_FILE_VERIFIER_LABEL)}


def content_key(path, password):
    """The account's 32-byte content key from a v2 key file: the RSA key opened
    with the derived seal key (nonce || ciphertext || tag, the record's name as
    associated data), then the content key unwrapped with RSA-OAEP, label
    "aes-gcm". Needs python3-cryptography."""
    import hashlib
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    kvs, keys = key_file_records(path)
    values = dict(kvs)
    if values.get("version") != "2":
        raise AssertionError(f"{path} is not a v2 key file")
    pass_hash = hashlib.sha256(password.encode() if isinstance(password, str) else password).digest()
    derived = key_file_v2_keys(pass_hash, bytes.fromhex(values["kdfSalt"]),
                               *(int(values[k]) for k in ("kdfN", "kdfR", "kdfP")))
    by_name = {name: sealed for name, _, sealed in keys}
    sealed = by_name["rsa-oaep"]
    der = AESGCM(derived[KEY_FILE_SEAL_LABEL]).decrypt(sealed[:12], sealed[12:], b"rsa-oaep")
    rsa_key = serialization.load_der_private_key(der, None)
    return rsa_key.decrypt(by_name["aes-gcm"], padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                                           algorithm=hashes.SHA256(), label=b"aes-gcm"))


# ---- a TLS relay that can falsify the server's answers ----

def _read_varint(b, i):
    shift = value = 0
    while True:
        c = b[i]
        i += 1
        value |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return value, i


def _varint(n):
    if n < 0:
        n += 1 << 64
    out = bytearray()
    while True:
        c = n & 0x7F
        n >>= 7
        if n:
            out.append(c | 0x80)
        else:
            out.append(c)
            return bytes(out)


def _fields(b):
    """Top-level fields of a protobuf message: (number, wire type, value, raw bytes)."""
    i, out = 0, []
    while i < len(b):
        start = i
        key, i = _read_varint(b, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            val, i = _read_varint(b, i)
        elif wt == 2:
            n, i = _read_varint(b, i)
            val, i = b[i:i + n], i + n
        elif wt == 1:
            val, i = b[i:i + 8], i + 8
        elif wt == 5:
            val, i = b[i:i + 4], i + 4
        else:
            raise ValueError("unsupported wire type")
        out.append((num, wt, val, b[start:i]))
    return out


def _len_field(num, payload):
    return _varint(num << 3 | 2) + _varint(len(payload)) + payload


def with_result_code(packet, code):
    """The frame payload (a Packet) with its response's Header.code replaced."""
    out = b""
    for num, wt, val, raw in _fields(packet):
        if num == 3 and wt == 2:
            data = b""
            for n2, w2, v2, r2 in _fields(val):
                data += _len_field(1, _varint(1 << 3 | 0) + _varint(code)) if (n2 == 1 and w2 == 2) else r2
            out += _len_field(3, data)
        else:
            out += raw
    return out


class MountedClassTestCase(unittest.TestCase):
    """One enrolled, mounted client shared by all tests of a class: one
    enrolment costs seconds of bcrypt and RSA. Subclasses set the account."""

    EMAIL = "user@example.org"
    NICKNAME = "User"
    PASSWORD = "pw"

    @classmethod
    def setUpClass(cls):
        why = fuse_usable()
        if why:
            raise unittest.SkipTest(f"FUSE is not usable here: {why}")
        cls.ws = Workspace()
        try:
            cls.srv = cls.ws.start_server()
            code = cls.srv.add_user(cls.EMAIL, cls.NICKNAME)
            cls.cli = cls.ws.enrol(cls.srv, code, cls.PASSWORD)
        except BaseException:
            cls.ws.close()
            raise
        cls.mnt = cls.cli.mountpoint

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def setUp(self):
        self.assertTrue(is_mounted(self.mnt), "the volume is mounted")


class FalsifyingRelay:
    """Listens on 127.0.0.1 with the server's own certificate, relays each
    connection to the real server, and, once `code` is set, answers every
    response with that result code instead of the server's."""

    def __init__(self, server):
        import ssl
        self.server = server
        self.code = None
        self.ctx_in = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx_in.load_cert_chain(os.path.join(server.data, "server.pem"), os.path.join(server.data, "server.key"))
        self.ctx_out = ssl.create_default_context(cafile=server.ca)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                raw, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(None)
            inner = self.ctx_in.wrap_socket(raw, server_side=True)
            outer = self.ctx_out.wrap_socket(socket.create_connection(("127.0.0.1", self.server.port)),
                                             server_hostname="localhost")
        except OSError:
            raw.close()
            return
        threading.Thread(target=self._pipe, args=(inner, outer), daemon=True).start()
        self._frames(outer, inner)

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.close()
            except OSError:
                pass

    def _frames(self, src, dst):
        buf = b""
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 4:
                    n = int.from_bytes(buf[:4], "big")
                    if len(buf) < 4 + n:
                        break
                    payload, buf = buf[4:4 + n], buf[4 + n:]
                    if self.code is not None:
                        payload = with_result_code(payload, self.code)
                    dst.sendall(len(payload).to_bytes(4, "big") + payload)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.close()
            except OSError:
                pass

    def close(self):
        self._stop = True
        self.sock.close()
