"""How the program ends and reconnects: signals, an outside unmount, a server
that goes away and comes back while the volume stays mounted, and call
tracing."""

import errno
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from vorntest import harness
from vorntest.harness import BANNER_RULE

LOST = "connection lost; waiting for the server to answer"
RESTORED = "connection restored"


class LifecycleTest(harness.E2ETestCase):
    def enrolled(self, **kw):
        srv = self.start_server()
        code = srv.add_user("lee@example.org", "Lee")
        return srv, self.enrol(srv, code, "pw", **kw)

    def test_sigint_and_sigterm_unmount_and_end_with_status_0(self):
        srv, c = self.enrolled()
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(), 0)
        self.assertFalse(harness.is_mounted(c.mountpoint), "nothing left mounted after the process ended")

        again = self.unlock(srv, "pw")
        os.mkdir(os.path.join(again.mountpoint, "busy"))
        fd = os.open(os.path.join(again.mountpoint, "busy"), os.O_RDONLY)  # a busy volume
        try:
            again.proc.send_signal(signal.SIGTERM)
            self.assertEqual(again.wait_exit(), 0)
        finally:
            os.close(fd)
        self.assertFalse(harness.is_mounted(again.mountpoint))

        # A hang-up of the terminal unmounts too, rather than leaving a dead mount.
        third = self.unlock(srv, "pw")
        third.proc.send_signal(signal.SIGHUP)
        self.assertEqual(third.wait_exit(), 0)
        self.assertFalse(harness.is_mounted(third.mountpoint))

    def test_interrupt_key_on_the_terminal(self):
        srv, c = self.enrolled()
        c.send("\x03")  # ^C on the controlling terminal
        self.assertEqual(c.wait_exit(), 0)
        self.assertFalse(harness.is_mounted(c.mountpoint))

    def test_outside_unmount_ends_with_status_0(self):
        srv, c = self.enrolled()
        subprocess.run(["fusermount", "-u", c.mountpoint], check=True)
        self.assertEqual(c.wait_exit(), 0)
        self.assertFalse(harness.is_mounted(c.mountpoint))

    def test_server_restart_keeps_the_volume_mounted_and_signs_in_again(self):
        srv, c = self.enrolled()
        os.mkdir(os.path.join(c.mountpoint, "kept"))
        self.assertEqual(c.banner_count(), 1)
        srv.kill()
        harness.wait_for(lambda: LOST in c.log(), 30, what="the lost connection in the log")
        self.assertTrue(harness.is_mounted(c.mountpoint), "the volume stays mounted while the server is away")

        # A call made while the server is away waits for it and then succeeds.
        waiting = {}
        def mkdir_during_outage():
            try:
                os.mkdir(os.path.join(c.mountpoint, "during"))
                waiting["ok"] = True
            except OSError as e:
                waiting["err"] = e
        t = threading.Thread(target=mkdir_during_outage)
        t.start()
        time.sleep(1.5)  # at least one failed attempt while the server is down
        self.assertTrue(t.is_alive(), "the call waits for the server")
        srv.start()  # the same port
        harness.wait_for(lambda: c.banner_count() == 2, 60, what="the second banner")
        t.join(30)
        self.assertEqual(waiting, {"ok": True})
        harness.wait_for(lambda: RESTORED in c.log(), 10, what="the restored connection in the log")
        self.assertTrue(harness.is_mounted(c.mountpoint), "never unmounted")
        self.assertEqual(sorted(os.listdir(c.mountpoint)), ["during", "kept"])
        self.assertIsNone(c.proc.poll())
        log = c.log()
        self.assertRegex(log, r"(?m)^\S+\.cc:\d+: ")  # source-position format after start
        self.assertEqual(log.count(LOST), 1, log)
        self.assertEqual(log.count(RESTORED), 1, log)
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(), 0)
        self.assertFalse(harness.is_mounted(c.mountpoint))

    def test_calls_fail_with_eio_after_the_reconnect_wait(self):
        srv, c = self.enrolled(env={"VORNCLI_RECONNECT_WAIT": "2"})
        srv.kill()
        harness.wait_for(lambda: LOST in c.log(), 30, what="the lost connection in the log")
        start = time.monotonic()
        with self.assertRaises(OSError) as err:
            os.mkdir(os.path.join(c.mountpoint, "late"))
        took = time.monotonic() - start
        self.assertEqual(err.exception.errno, errno.EIO)
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 15)
        self.assertTrue(harness.is_mounted(c.mountpoint))

        # An interrupt while the server is away still ends the program at once.
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(timeout=20), 0)
        self.assertFalse(harness.is_mounted(c.mountpoint))

    def test_a_bad_reconnect_wait_is_refused_at_start(self):
        c = self.client(env={"VORNCLI_RECONNECT_WAIT": "soon"})
        self.assertEqual(c.wait_exit(), 1)
        self.assertIn("VORNCLI_RECONNECT_WAIT", c.log())

    def test_unreachable_server_retries_until_interrupted(self):
        counter = harness.ConnectionCounter()
        port = counter.port
        counter.close()  # nothing listens there now
        srv = self.start_server()
        code = srv.add_user("x@example.org", "X")
        c = self.client(port=port, env={"SSL_CERT_FILE": srv.ca})
        c.expect(harness.PROMPT_CODE)
        c.send(code + "\n")
        c.answer_password("pw")
        c.answer_password("pw", harness.PROMPT_CONFIRM)
        time.sleep(3.5)
        attempts = len(c.log().strip().splitlines())
        self.assertGreaterEqual(attempts, 2)
        self.assertLessEqual(attempts, 6)
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(), 0)
        self.assertFalse(os.path.exists(c.keypath))

    def test_interrupt_during_a_stalled_connection_attempt(self):
        stalled = harness.ConnectionCounter(hold=True)  # accepts, never answers the handshake
        self.addCleanup(stalled.close)
        c = self.client(port=stalled.port)
        c.expect(harness.PROMPT_CODE)
        c.send("00\n")
        c.answer_password("pw")
        c.answer_password("pw", harness.PROMPT_CONFIRM)
        harness.wait_for(lambda: stalled.count >= 1, 10, what="the connection attempt")
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(timeout=10), 0)
        self.assertFalse(os.path.exists(c.keypath))

    def test_arguments_reach_the_mount(self):
        srv, c = self.enrolled(args=["-o", "fsname=vorn-e2e-arg"])
        with open("/proc/self/mountinfo") as f:
            line = next(l for l in f if l.split()[4] == os.path.realpath(c.mountpoint))
        self.assertIn("vorn-e2e-arg", line)

    def test_a_failed_mount_ends_with_status_1(self):
        srv = self.start_server()
        code = srv.add_user("m@example.org", "M")
        c = self.enrol(srv, code, "pw", args=["-o", "no_such_fuse_option"], wait=False)
        self.assertEqual(c.wait_exit(timeout=90), 1)
        self.assertEqual(c.banner_count(), 1)
        self.assertFalse(harness.is_mounted(c.mountpoint))
        self.assertIn("mount failed", c.log())

    def test_trace_pattern_selects_operations(self):
        srv = self.start_server()
        code = srv.add_user("t@example.org", "T")
        c = self.enrol(srv, code, "pw", env={"TRACE_PATTERN": "*/filesys.(*FileSys).Mkdir"})
        os.mkdir(os.path.join(c.mountpoint, "traced"))
        os.listdir(c.mountpoint)
        harness.wait_for(lambda: "Mkdir(" in c.log(), 10, what="a trace line")
        lines = [l for l in c.log().splitlines() if "(*FileSys)." in l]
        self.assertTrue(lines)
        for l in lines:
            self.assertRegex(l, r'\[[0-9.]+(ns|µs|ms|s)\] \S*/filesys\.\(\*FileSys\)\.Mkdir\("/traced", 0x[0-9a-f]+\) = 0$')
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(), 0)

        # Without the variable nothing is traced.
        plain = self.unlock(srv, "pw")
        os.mkdir(os.path.join(plain.mountpoint, "untraced"))
        os.listdir(plain.mountpoint)
        plain.proc.send_signal(signal.SIGINT)
        self.assertEqual(plain.wait_exit(), 0)
        self.assertNotIn("(*FileSys).", plain.log())


if __name__ == "__main__":
    unittest.main()
