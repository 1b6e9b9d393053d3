"""vornctl status: what a running client reports over its status socket, the
socket's life and refusals, and --wait as the promise that written bytes have
reached the server."""

import hashlib
import json
import os
import signal
import stat
import subprocess
import threading
import time
import unittest

from vorntest import harness

EMAIL = "sam@example.org"
MiB = 1 << 20


def vornctl_path():
    return harness.program("VORNCTL", "vornctl/vornctl")


def pattern(i):
    """The i-th MiB of the large file: distinct, cheap, reproducible."""
    return hashlib.sha256(str(i).encode()).digest() * (MiB // 32)


class StatusTest(harness.E2ETestCase):
    def setUp(self):
        self.exe = vornctl_path()
        super().setUp()

    def vornctl(self, home, *args, timeout=60):
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        return subprocess.run([self.exe, "status", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=timeout)

    def report(self, cli):
        r = self.vornctl(cli.home, "--json")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stdout.count(b"\n"), 1, "one JSON object on one line")
        return json.loads(r.stdout)

    def assertRefused(self, home, why):
        r = self.vornctl(home)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 1, err)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(err.count("\n"), 1, f"one line: {err!r}")
        self.assertIn(why, err)

    def test_no_running_client(self):
        home = os.path.join(self.tmp, "nobody")
        os.makedirs(home)
        self.assertRefused(home, "no running vorncli")
        self.assertFalse(os.path.exists(os.path.join(home, ".vorn")), "asking creates nothing")
        r = self.vornctl(home, "--bogus")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"usage: vornctl status", r.stderr)

    def test_status_during_a_large_write_and_wait_until_pushed(self):
        srv = self.start_server()
        cli = self.enrol(srv, srv.add_user(EMAIL, "Sam"), "pw")
        sock = os.path.join(cli.workdir, "status.sock")
        st = os.lstat(sock)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

        rep = self.report(cli)
        conn = rep["connection"]
        self.assertEqual(conn["state"], "connected")
        self.assertEqual(conn["server"], f"localhost:{srv.port}")
        self.assertEqual(conn["account"], EMAIL)
        self.assertLessEqual(abs(conn["connectedSince"] - time.time()), 120)
        self.assertEqual(conn["reconnects"], 0)
        self.assertEqual(rep["files"], [])
        self.assertFalse(rep["pending"])
        text = self.vornctl(cli.home)
        self.assertEqual(text.returncode, 0)
        out = text.stdout.decode()
        for part in (f"localhost:{srv.port}, connected since", EMAIL, "open files   0",
                     "everything written has reached the server"):
            self.assertIn(part, out)

        # A name with a quote, a backslash, a line break and a byte that is no UTF-8.
        odd = b'odd "q" \\ line\nbreak \xe9t\xe9'
        odd_fd = os.open(os.path.join(os.fsencode(cli.mountpoint), odd), os.O_WRONLY | os.O_CREAT, 0o644)
        self.addCleanup(lambda: os.close(odd_fd) if odd_fd is not None else None)
        os.write(odd_fd, b"x" * 10000)

        # A writer that keeps its file open: 200 MiB, then it waits.
        big = os.path.join(cli.mountpoint, "big.bin")
        total = 200
        written = threading.Event()
        close_now = threading.Event()
        failure = []

        def writer():
            try:
                with open(big, "wb") as f:
                    for i in range(total):
                        f.write(pattern(i))
                    f.flush()
                    written.set()
                    close_now.wait(300)
            except BaseException as e:  # noqa: BLE001 (reported by the test thread)
                failure.append(e)
                written.set()

        t = threading.Thread(target=writer, daemon=True)
        t.start()
        self.addCleanup(lambda: (close_now.set(), t.join(60)))

        # Pushes trail the writes (a buffer waits up to 1 s): ask until the
        # file shows bytes on their way, while it is written or just after.
        seen = None
        deadline = time.monotonic() + 120
        while seen is None and time.monotonic() < deadline:
            files = {os.fsencode(f["path"]): f for f in self.report(cli)["files"]}
            f = files.get(b"/big.bin")
            if f and (f["pendingBytes"] > 0 or f["inFlightBytes"] > 0 or f["pushesInFlight"] > 0):
                seen = f
            time.sleep(0.05)
        self.assertTrue(seen, "the large write showed bytes not yet on the server")
        self.assertTrue(written.wait(300), "the writer finished")
        self.assertFalse(failure, failure)
        self.assertIn(b"/" + odd, files, "the odd name comes back byte for byte from the JSON")

        # --wait returns once every push is answered, with both files still open.
        t0 = time.monotonic()
        w = self.vornctl(cli.home, "--wait", timeout=300)
        self.assertEqual(w.returncode, 0, w.stderr.decode(errors="replace"))
        self.assertEqual(w.stdout, b"", "--wait alone prints nothing")
        after = self.report(cli)
        self.assertFalse(after["pending"])
        for f in after["files"]:
            self.assertEqual((f["pendingBytes"], f["inFlightBytes"], f["pushesInFlight"]), (0, 0, 0), f)
        self.assertLess(time.monotonic() - t0, 120)

        text = self.vornctl(cli.home).stdout.decode()
        self.assertIn("open files   2", text)
        self.assertIn("odd \"q\" \\\\ line\\nbreak \\xe9t\\xe9", text, "the terminal sees no raw control bytes")

        # The bytes are on the server: a client killed without closing
        # anything loses none of them.
        cli.kill9()
        close_now.set()
        t.join(60)
        try:
            os.close(odd_fd)  # its volume is gone: the close may fail
        except OSError:
            pass
        odd_fd = None
        self.assertTrue(os.path.exists(sock), "a killed client leaves its socket")
        self.assertRefused(cli.home, "no running vorncli")

        again = self.unlock(srv, "pw")
        rep = self.report(again)
        self.assertEqual(rep["files"], [])
        self.assertEqual(os.path.getsize(os.path.join(again.mountpoint, "big.bin")), total * MiB)
        with open(os.path.join(again.mountpoint, "big.bin"), "rb") as f:
            for i in range(total):
                self.assertEqual(f.read(MiB), pattern(i), f"MiB {i}")
        self.assertEqual(harness.read_file(os.path.join(os.fsencode(again.mountpoint), odd)), b"x" * 10000)
        self.assertGreater(self.report(again)["cache"]["storeBytes"], 0, "reads filled the block cache store")

        # A lost connection shows, and the one after it counts as a reconnect.
        srv.stop()
        harness.wait_for(lambda: self.report(again)["connection"]["state"] == "disconnected", 30,
                         what="the status to show the lost connection")
        srv.start()
        harness.wait_for(lambda: self.report(again)["connection"]["state"] == "connected", 60,
                         what="the status to show the connection again")
        self.assertEqual(self.report(again)["connection"]["reconnects"], 1)

        # A socket that others may use, or that another user owns, is refused.
        os.chmod(sock, 0o666)
        self.assertRefused(again.home, "refused")
        os.chmod(sock, 0o600)
        if os.geteuid() == 0:
            os.chown(sock, 65534, -1)
            self.assertRefused(again.home, "belongs to uid 65534")
            os.chown(sock, os.geteuid(), -1)
        self.assertEqual(self.vornctl(again.home).returncode, 0)

        # A clean end removes the socket.
        again.proc.send_signal(signal.SIGINT)
        self.assertEqual(again.wait_exit(), 0)
        self.assertFalse(os.path.lexists(sock))


if __name__ == "__main__":
    unittest.main()
