"""Faults on a real mount, each checked byte for byte: a full quota, a full
server disk (a small tmpfs), a client killed after fsync, server pauses and a
cut connection through the loopback relay, and a directory of 200,000 long
names.

Whatever a fault does, the rule is the same: an error reaches the write, fsync
or close that owns the data, what the server keeps is an exact prefix of what
was written (never garbage), and the volume stays usable."""

import concurrent.futures
import errno
import os
import random
import shutil
import socket
import subprocess
import threading
import time
import unittest

from vorntest import harness
from vorntest.harness import bounded

KIB = 1024
MIB = 1024 * KIB
CHUNK = 64 * KIB
PASSWORD = "pw"


def payload(size, seed):
    """size pseudo-random bytes, the same for the same seed."""
    return random.Random(seed).randbytes(size)


class Outcome:
    """What a writer saw: bytes that write() accepted, and the errno of each
    failed stage ("write", "fsync", "close")."""

    def __init__(self):
        self.accepted = 0
        self.errors = {}

    def first_error(self):
        return next(iter(self.errors.items()), None)

    def __repr__(self):
        named = {stage: errno.errorcode.get(e, e) for stage, e in self.errors.items()}
        return f"accepted {self.accepted} bytes, errors {named}"


def write_file(path, data, timeout=120, sync=True):
    """Writes data in CHUNK pieces with os.write, then os.fsync (when sync) and
    os.close, each bounded in time. A failed write ends the writing; fsync and
    close are still called. Returns an Outcome."""
    out = Outcome()
    fd = bounded(timeout, f"open {path}", os.open, path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    view = memoryview(data)
    try:
        while out.accepted < len(data):
            n = bounded(timeout, "write", os.write, fd, view[out.accepted:out.accepted + CHUNK])
            if n <= 0:
                raise AssertionError(f"write returned {n}")
            out.accepted += n
    except OSError as e:
        out.errors["write"] = e.errno
    if sync:
        try:
            bounded(timeout, "fsync", os.fsync, fd)
        except OSError as e:
            out.errors["fsync"] = e.errno
    try:
        bounded(timeout, "close", os.close, fd)
    except OSError as e:
        out.errors["close"] = e.errno
    return out


def read_file(path, timeout=300):
    def read():
        with open(path, "rb") as f:
            return f.read()
    return bounded(timeout, f"reading {path}", read)


class EchoServer:
    """A loopback TCP server that sends back what it reads."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.address = self.sock.getsockname()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class RelayTest(unittest.TestCase):
    """The relay the fault tests rely on: its delay, stall, cut and dropped
    answers do what they say, and bytes keep their order."""

    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def connect(self, relay):
        s = socket.create_connection(("127.0.0.1", relay.port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.addCleanup(s.close)
        return s

    @staticmethod
    def round_trip(s, data=b"x"):
        began = time.monotonic()
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            got += s.recv(65536)
        return time.monotonic() - began, got

    def test_delay_stall_cut_and_order(self):
        for delay_ms in (0, 5, 25):
            with self.subTest(delay_ms=delay_ms), harness.Relay(self.echo.address, delay_ms=delay_ms) as r:
                s = self.connect(r)
                rtts = [self.round_trip(s)[0] for _ in range(5)]
                self.assertGreaterEqual(min(rtts), 2 * delay_ms / 1000, rtts)
                self.assertLess(min(rtts), 2 * delay_ms / 1000 + 0.05, rtts)

                blob = payload(4 * MIB, delay_ms)
                self.assertEqual(self.round_trip(s, blob)[1], blob, "bytes reordered or lost")

                r.stall(1.0)
                took, got = self.round_trip(s)
                self.assertEqual(got, b"x")
                self.assertGreaterEqual(took, 0.9, "the stall did not hold the bytes")

                self.assertEqual(r.cut(), 1)
                with self.assertRaises(OSError):
                    s.sendall(b"y")
                    if not s.recv(1):
                        raise ConnectionResetError("closed")
                self.assertEqual(self.round_trip(self.connect(r))[1], b"x", "a new connection after the cut")

    def test_drop_answers_then_cut(self):
        """What the client sends still reaches the target, what the target
        answers is discarded, and the connection is then reset."""
        with harness.Relay(self.echo.address) as r:
            s = self.connect(r)
            self.assertEqual(self.round_trip(s)[1], b"x")
            r.drop_answers(1.0)
            began = time.monotonic()
            s.sendall(b"lost")
            s.settimeout(5)
            with self.assertRaises(OSError):
                if not s.recv(1):  # nothing of the answer, then the reset
                    raise ConnectionResetError("closed")
            self.assertGreaterEqual(time.monotonic() - began, 0.9)
            self.assertEqual(r.bytes_dropped(), 4, "the echo came back and was dropped")
            self.assertIn("dropped 4", r.status())
            self.assertEqual(self.round_trip(self.connect(r))[1], b"x", "a new connection after the drop")


class FaultTestCase(harness.E2ETestCase):
    """One server, one enrolled client; helpers to remount and to check files."""

    def enrolled(self, email="f@example.org", quota=None, relay=False, env=None, **server_kw):
        self.srv = self.start_server(**server_kw)
        code = self.srv.add_user(email, "F", quota=quota)
        self.env = dict(env or {})
        self.relay_ = self.relay(self.srv) if relay else None
        self.cli = self.enrol(self.srv, code, PASSWORD, env=self.env, port=self.port())
        return self.cli

    def port(self):
        return self.relay_.port if self.relay_ else None

    def m(self, name):
        return os.path.join(self.cli.mountpoint, name)

    def logs(self):
        seen = f"\nthe writer saw: {self.outcome}" if getattr(self, "outcome", None) else ""
        return (f"{seen}\nvorncli log (end):\n{self.cli.log()[-4000:]}"
                f"\nvornsrv log (end):\n{self.srv.log()[-3000:]}")

    def assertSameBytes(self, got, want, what):
        """Equal contents; a failure names the sizes and the first differing byte."""
        if got == want:
            return
        bad = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
        self.fail(f"{what}: {len(got)} bytes read, {len(want)} written, first difference at byte {bad}"
                  f" (block {bad // 4096}){self.logs()}")

    def remount(self):
        """Unmounts (the client then ends) and starts the client again on the
        same HOME, so what follows is read from the server, not from the old
        process."""
        harness.check_output(["fusermount", "-u", self.cli.mountpoint])
        self.assertEqual(self.cli.wait_exit(60), 0, self.logs())
        self.cli.wait_unmounted()
        self.cli = self.unlock(self.srv, PASSWORD, env=self.env, port=self.port())

    def assertPrefix(self, path, data, at_most=None):
        """The file holds a prefix of data, byte for byte (at most at_most bytes)."""
        stored = read_file(path)
        self.assertEqual(os.stat(path).st_size, len(stored), path)
        self.assertLessEqual(len(stored), len(data), path)
        if at_most is not None:
            self.assertLessEqual(len(stored), at_most, f"{path}: more stored than write() accepted")
        self.assertSameBytes(stored, data[:len(stored)], f"{path}: the stored prefix")
        return len(stored)

    def assertWritable(self, name, size=64 * KIB, seed=99, timeout=60):
        """A new file can be written, synced, closed and read back."""
        data = payload(size, seed)
        out = write_file(self.m(name), data, timeout=timeout)
        self.assertEqual(out.errors, {}, f"{name}: {out}{self.logs()}")
        self.assertSameBytes(read_file(self.m(name)), data, name)


class QuotaTest(FaultTestCase):
    QUOTA = 1 * MIB

    def test_quota_exceeded_fails_the_writer_and_keeps_an_exact_prefix(self):
        self.enrolled(quota=self.QUOTA)
        a = payload(3 * MIB, 1)
        b = payload(3 * MIB, 2)

        # Plain system calls: the error comes at write, fsync or close at the latest.
        out = self.outcome = write_file(self.m("a.bin"), a)
        self.assertTrue(out.errors, f"3 MiB written into a 1 MiB quota without an error: {out}{self.logs()}")
        for stage, e in out.errors.items():
            self.assertEqual(e, errno.EDQUOT, f"{stage}: {out}{self.logs()}")

        # dd with conv=fsync: a non-zero status and the reason.
        local = os.path.join(self.tmp, "b.local")
        with open(local, "wb") as f:
            f.write(b)
        r = subprocess.run(["dd", f"if={local}", f"of={self.m('b.bin')}", "bs=64k", "conv=fsync", "status=none"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        err = r.stderr.decode(errors="replace")
        self.assertNotEqual(r.returncode, 0, f"dd of 3 MiB into a full quota succeeded{self.logs()}")
        self.assertIn("Disk quota exceeded", err)

        self.remount()
        kept_a = self.assertPrefix(self.m("a.bin"), a, at_most=out.accepted)
        kept_b = self.assertPrefix(self.m("b.bin"), b)
        self.assertLessEqual(kept_a + kept_b, self.QUOTA, "more stored than the quota allows")

        # Removing the files gives the quota back.
        os.unlink(self.m("a.bin"))
        os.unlink(self.m("b.bin"))
        self.assertWritable("after.bin", size=256 * KIB)


class DiskFullTest(FaultTestCase):
    def test_full_server_disk_fails_the_writer_and_frees_space_on_delete(self):
        self.enrolled(tmpfs_size="20m")
        data = payload(40 * MIB, 3)
        out = self.outcome = write_file(self.m("big.bin"), data, timeout=180)
        self.assertTrue(out.errors, f"40 MiB written onto a 20 MiB disk without an error: {out}{self.logs()}")
        for stage, e in out.errors.items():
            self.assertIn(e, (errno.ENOSPC, errno.EDQUOT, errno.EIO), f"{stage}: {out}{self.logs()}")
        self.assertIsNone(self.srv.proc.poll(), f"the server ended on a full disk{self.logs()}")

        self.remount()
        self.assertPrefix(self.m("big.bin"), data, at_most=out.accepted)

        os.unlink(self.m("big.bin"))
        self.assertWritable("small.bin")

        lines = harness.check_output(["df", "-B1", "--output=size,used,avail", self.cli.mountpoint]).split("\n")
        size, used, avail = (int(v) for v in lines[1].split())
        self.assertGreater(size, 0, f"{lines}{self.logs()}")
        self.assertGreater(avail, 0, f"{lines}{self.logs()}")
        self.assertLessEqual(used, size, lines)


class KilledClientTest(FaultTestCase):
    def test_synced_or_idle_bytes_survive_kill_9(self):
        self.enrolled()
        cases = [  # (file, how the bytes were made durable); the kill follows the last at once
            ("idle.bin", lambda fd: time.sleep(3)),  # the idle timer pushes blocks older than 1 s
            ("fsync.bin", os.fsync),
            ("fdatasync.bin", os.fdatasync),
        ]
        data = {name: payload(100 * KIB + 123, i) for i, (name, _) in enumerate(cases)}
        fds = []
        for name, durable in cases:
            fd = os.open(self.m(name), os.O_WRONLY | os.O_CREAT, 0o644)
            fds.append(fd)
            self.assertEqual(os.write(fd, data[name]), len(data[name]))
            bounded(30, f"{name}: {durable}", durable, fd)
        self.cli.kill9()
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass  # the volume is gone

        self.cli = self.unlock(self.srv, PASSWORD)
        for name, _ in cases:
            with self.subTest(name):
                self.assertSameBytes(read_file(self.m(name)), data[name], name)


class RelayFaultTest(FaultTestCase):
    """The client reaches the server through the loopback relay; a pause or a
    cut there is a server that stops answering or a lost connection."""

    WAIT = 10  # VORNCLI_RECONNECT_WAIT: how long calls wait for the server

    def setUp(self):
        super().setUp()
        self.enrolled(relay=True, env={"VORNCLI_RECONNECT_WAIT": str(self.WAIT)})

    def assertStillMounted(self):
        self.assertIsNone(self.cli.proc.poll(), f"vorncli ended{self.logs()}")
        self.assertTrue(harness.is_mounted(self.cli.mountpoint), f"the volume was unmounted{self.logs()}")

    def test_stall_of_8s_during_a_write_costs_time_not_errors(self):
        data = payload(8 * MIB, 4)
        path = self.m("stalled.bin")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        view = memoryview(data)
        stalled_at = None
        start = time.monotonic()
        for off in range(0, len(data), CHUNK):
            if off == 2 * MIB:
                self.relay_.stall(8)
                stalled_at = time.monotonic()
            self.assertEqual(bounded(60, f"write at {off}", os.write, fd, view[off:off + CHUNK]), CHUNK)
        bounded(60, "fsync", os.fsync, fd)
        bounded(60, "close", os.close, fd)
        elapsed = time.monotonic() - start
        self.assertGreater(time.monotonic() - stalled_at, 7, "the stall never held the writer up")
        self.assertLess(elapsed, 50, "the stall cost far more than its own length")
        self.assertStillMounted()
        self.assertSameBytes(read_file(path), data, "the file after the stall")

    def test_stall_of_60s_fails_with_eio_after_the_limit_and_the_later_write_wins(self):
        path = self.m("blocks.bin")
        first, lost, last = payload(256 * KIB, 5), payload(256 * KIB, 6), payload(256 * KIB, 7)
        out = write_file(path, first)
        self.assertEqual(out.errors, {}, f"before the stall: {out}")

        fd = os.open(path, os.O_WRONLY)
        self.relay_.stall(60)
        began = time.monotonic()
        stall_end = began + 60
        errors, failed_after = {}, None
        # Every call must come back before the server does (no hang): write
        # or fsync with EIO once the configured wait is over.
        for stage, call in (("write", lambda: os.write(fd, lost)), ("fsync", lambda: os.fsync(fd)),
                            ("close", lambda: os.close(fd))):
            try:
                bounded(stall_end - time.monotonic() - 3, f"{stage} during the stall", call)
            except OSError as e:
                errors[stage] = e.errno
                if failed_after is None:
                    failed_after = time.monotonic() - began
        self.assertTrue("write" in errors or "fsync" in errors,
                        f"write and fsync succeeded while the server did not answer: {errors}{self.logs()}")
        for stage, e in errors.items():
            self.assertEqual(e, errno.EIO, f"{stage}: {errors}{self.logs()}")
        self.assertGreaterEqual(failed_after, self.WAIT - 1, "failed before the configured wait")
        # The wait is the user's bound on a silent server: noticing the silence
        # (a request's 5 s time-out, a ping) may add to it, nothing more.
        self.assertLessEqual(failed_after, self.WAIT + 10,
                             f"failed {failed_after:.1f}s into the stall, long after the configured wait{self.logs()}")
        print(f"\n  first EIO {failed_after:.1f}s into the stall (wait {self.WAIT}s)")
        self.assertStillMounted()

        # When the server answers again, the volume works without a remount.
        time.sleep(max(0.0, stall_end - time.monotonic()))
        harness.wait_for(lambda: self._stat_ok(path), 60, what="the volume to answer after the stall")
        self.assertStillMounted()

        # A later write of the same blocks wins over anything still in flight.
        out = write_file(path, last)
        self.assertEqual(out.errors, {}, f"after the stall: {out}{self.logs()}")
        time.sleep(3)  # room for any late resend of the failed write
        self.assertSameBytes(read_file(path), last, "the newest write of the blocks")
        self.assertWritable("after.bin")
        self.remount()
        self.assertSameBytes(read_file(self.m("blocks.bin")), last, "after a remount")

    def _stat_ok(self, path):
        try:
            return bounded(30, "stat", os.stat, path) is not None
        except OSError:
            return False

    def test_cut_connection_during_a_large_write_completes_the_file(self):
        data = payload(32 * MIB, 8)
        path = self.m("cut.bin")
        sent_before = self.relay_.bytes_forwarded()[0]
        state = {"cuts": 0, "unmounted": False, "stop": False}

        def cutter():
            while not state["stop"]:
                if state["cuts"] == 0 and self.relay_.bytes_forwarded()[0] - sent_before > 8 * MIB:
                    state["cuts"] = self.relay_.cut()
                if state["cuts"] and not harness.is_mounted(self.cli.mountpoint):
                    state["unmounted"] = True
                time.sleep(0.01)

        watcher = threading.Thread(target=cutter, daemon=True)
        watcher.start()
        try:
            out = self.outcome = write_file(path, data, timeout=120)
        finally:
            state["stop"] = True
            watcher.join(5)
        self.assertGreater(state["cuts"], 0, "the write ended before the cut")
        self.assertEqual(out.errors, {}, f"writing across a cut connection: {out}{self.logs()}")
        self.assertFalse(state["unmounted"], "the volume was unmounted after the cut")
        self.assertStillMounted()
        self.assertSameBytes(read_file(path), data, "the file after the cut")


class LargeDirectoryTest(FaultTestCase):
    """Slow by nature: 200,000 creates, one listing, 200,000 removals."""

    COUNT = 200_000
    THREADS = 8

    def test_200000_names_of_255_bytes_list_completely_and_are_removed(self):
        self.enrolled()
        top = self.m("big")
        os.mkdir(top)
        names = [f"{i:07d}-".ljust(255, "n") for i in range(self.COUNT)]
        self.assertEqual({len(n.encode()) for n in names}, {255})

        def create(part):
            for name in part:
                os.close(os.open(os.path.join(top, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))

        def create_all():
            with concurrent.futures.ThreadPoolExecutor(self.THREADS) as pool:
                for f in [pool.submit(create, names[i::self.THREADS]) for i in range(self.THREADS)]:
                    f.result()

        began = time.monotonic()
        bounded(3000, "creating 200,000 names", create_all)
        print(f"\n  created in {time.monotonic() - began:.0f}s", end="")

        def listing():
            with os.scandir(top) as it:
                return [e.name for e in it]

        began = time.monotonic()
        try:
            listed = bounded(600, "listing 200,000 names", listing)
        except OSError as e:
            self.fail(f"listing 200,000 names: {e}{self.logs()}")
        print(f", listed in {time.monotonic() - began:.0f}s", end="")
        self.assertEqual(len(listed), self.COUNT, self.logs())
        self.assertEqual(len(set(listed)), self.COUNT, "a name was listed twice")
        self.assertEqual(set(listed), set(names))

        began = time.monotonic()
        try:
            bounded(3000, "removing 200,000 names", shutil.rmtree, top)
        except OSError as e:
            self.fail(f"removing 200,000 names: {e}{self.logs()}")
        print(f", removed in {time.monotonic() - began:.0f}s ... ", end="")
        self.assertFalse(os.path.exists(top))
        self.assertNotIn("big", os.listdir(self.cli.mountpoint))


if __name__ == "__main__":
    unittest.main()
