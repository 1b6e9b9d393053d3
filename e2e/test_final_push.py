"""The end of the program pushes what was written: a signal or an outside
unmount while written blocks still wait for the server (the connection stalls
through the relay) ends with every byte on the server and status 0; a server
that never comes back within the reconnect wait, or a second signal during
that wait, ends with status 1 and a log line naming the file and its
blocks."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

from vorntest import harness

PASSWORD = "pw"
KIB = 1024


def payload(n, seed):
    return bytes((i * 31 + seed * 7 + i // 4096) % 251 for i in range(n))


class FinalPushTest(harness.E2ETestCase):
    def enrolled(self, env=None):
        self.srv = self.start_server()
        code = self.srv.add_user("end@example.org", "End")
        self.relay_ = self.relay(self.srv)
        self.env = env or {}
        return self.enrol(self.srv, code, PASSWORD, env=self.env, port=self.relay_.port)

    def remount(self):
        return self.unlock(self.srv, PASSWORD, env=self.env, port=self.relay_.port)

    def logs(self, cli):
        return f"\nvorncli log:\n{cli.log()[-3000:]}\nvornsrv log:\n{self.srv.log()[-2000:]}"

    def write_kept_open(self, cli, name, data):
        """Writes data into a new file while the connection stalls, the file
        kept open: the blocks wait in the client. Returns the descriptor."""
        fd = os.open(os.path.join(cli.mountpoint, name), os.O_WRONLY | os.O_CREAT, 0o644)
        self.relay_.stall(600)
        self.assertEqual(os.write(fd, data), len(data))
        return fd

    # Runs in a process of its own: a page fault on the volume waits for
    # vorncli, which waits for the relay, which runs on a thread of the test
    # process and needs its interpreter lock.
    # Runs in a process of its own: a page fault on the volume waits for
    # vorncli, which waits for the relay, which runs on a thread of the test
    # process and needs its interpreter lock. libc's mmap, not Python's,
    # which keeps a descriptor of its own whose close would flush the file.
    MAPPED_WRITER = """
import ctypes, mmap, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
path, local = sys.argv[1:]
data = open(local, "rb").read()
fd = os.open(path, os.O_RDWR)
addr = libc.mmap(None, len(data), mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED, fd, 0)
assert addr not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
os.close(fd)
assert ctypes.string_at(addr, len(data)) == bytes(len(data))  # read in: writing needs no server
print("ready", flush=True)
sys.stdin.readline()
ctypes.memmove(addr, data, len(data))
assert libc.munmap(addr, len(data)) == 0
print("unmapped", flush=True)
"""

    def write_mapped_and_unmapped(self, cli, name, data):
        """Writes data through a shared mapping while the connection stalls,
        then unmaps it: the kernel writes the pages back and releases the
        file, so the release meets blocks it cannot push yet and nothing
        holds the volume busy."""
        path = os.path.join(cli.mountpoint, name)
        harness.write_file(path, bytes(len(data)))  # the size, stored before the stall
        local = os.path.join(self.tmp, name)
        harness.write_file(local, data)
        with subprocess.Popen([sys.executable, "-c", self.MAPPED_WRITER, path, local],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as child:
            try:
                self.assertEqual(child.stdout.readline(), "ready\n")
                self.relay_.stall(600)
                child.stdin.write("go\n")
                child.stdin.flush()
                self.assertEqual(child.stdout.readline(), "unmapped\n")
                self.assertEqual(child.wait(30), 0)
            finally:
                if child.poll() is None:
                    child.kill()
        return None

    def test_signals_and_an_outside_unmount_push_everything_first(self):
        cli = self.enrolled()
        resume = lambda: self.relay_.resume()

        def cut_and_resume():  # the connection is lost: the loop dials and signs in again
            self.relay_.cut()
            self.relay_.resume()

        def sig(s):
            return lambda c: c.proc.send_signal(s)

        cases = [  # (name, how the blocks are left pending, how the program is ended, how the server comes back)
            ("sigint.bin", self.write_kept_open, sig(signal.SIGINT), resume),
            ("sigterm.bin", self.write_kept_open, sig(signal.SIGTERM), resume),
            ("sighup.bin", self.write_kept_open, sig(signal.SIGHUP), resume),
            ("reconnect.bin", self.write_kept_open, sig(signal.SIGINT), cut_and_resume),
            ("unmount.bin", self.write_mapped_and_unmapped,
             lambda c: harness.check_output(["fusermount3", "-u", c.mountpoint]), resume),
        ]
        written = {}
        for i, (name, leave_pending, end, come_back) in enumerate(cases):
            with self.subTest(name):
                data = payload(12 * KIB, i)
                fd = leave_pending(cli, name, data)
                time.sleep(1.5)  # the idle pusher's push is on its way, held by the stall
                end(cli)
                time.sleep(1.5)
                self.assertIsNone(cli.proc.poll(), f"ended while the server did not answer{self.logs(cli)}")
                come_back()
                self.assertEqual(cli.wait_exit(60), 0, self.logs(cli))
                self.assertNotIn("did not reach the server", cli.log())
                if come_back is cut_and_resume:
                    self.assertIn("connection restored", cli.log(), "the final push went through a new connection")
                if fd is not None:
                    try:
                        os.close(fd)
                    except OSError:
                        pass  # the volume is gone
                cli.wait_unmounted()
                written[name] = data
                # A new mount reads from the server: every file so far, byte for byte.
                cli = self.remount()
                for done, want in written.items():
                    got = harness.read_file(os.path.join(cli.mountpoint, done))
                    self.assertEqual(got, want, f"{done} after the end{self.logs(cli)}")
        cli.proc.send_signal(signal.SIGINT)
        self.assertEqual(cli.wait_exit(), 0)

    def test_a_server_that_never_comes_back_ends_with_status_1_and_names_the_file(self):
        wait = 3
        cli = self.enrolled(env={"VORNCLI_RECONNECT_WAIT": str(wait)})
        cases = [  # (name, signals sent one second apart, reconnect wait of the next run, bounds of the end)
            ("waited.bin", [signal.SIGTERM], 30, (wait - 0.5, 30)),  # the whole reconnect wait
            ("hurried.bin", [signal.SIGINT, signal.SIGINT], 30, (0, 15)),  # the second signal ends the wait
        ]
        for name, signals, next_wait, (least, most) in cases:
            with self.subTest(name):
                fd = os.open(os.path.join(cli.mountpoint, name), os.O_WRONLY | os.O_CREAT, 0o644)
                inode = os.fstat(fd).st_ino
                self.relay_.stall(600)
                self.assertEqual(os.write(fd, payload(12 * KIB, 9)), 12 * KIB)
                began = time.monotonic()
                for i, sig in enumerate(signals):
                    if i:
                        time.sleep(1)
                    cli.proc.send_signal(sig)
                self.assertEqual(cli.wait_exit(60), 1, self.logs(cli))
                took = time.monotonic() - began
                self.assertGreaterEqual(took, least, f"gave up before the reconnect wait{self.logs(cli)}")
                self.assertLess(took, most, self.logs(cli))
                try:
                    os.close(fd)
                except OSError:
                    pass
                self.assertRegex(cli.log(), rf"inode {inode} \(/{re.escape(name)}\): 3 written blocks did not "
                                 "reach the server", self.logs(cli))
                self.assertEqual("a second signal" in cli.log(), len(signals) > 1, self.logs(cli))
                self.assertFalse(harness.is_mounted(cli.mountpoint))
                self.relay_.resume()
                self.env = {"VORNCLI_RECONNECT_WAIT": str(next_wait)}
                cli = self.remount()
        cli.proc.send_signal(signal.SIGINT)
        self.assertEqual(cli.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
