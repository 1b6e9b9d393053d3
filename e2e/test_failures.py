"""A server that answers what the client cannot handle: the call that met
the answer fails with EIO and a log line, the volume stays mounted, and the
next call that the server answers rightly works."""

import errno
import os
import unittest

from vorntest import harness


class FailureTest(harness.E2ETestCase):
    def test_an_unknown_result_code_while_mounted_fails_the_call_alone(self):
        srv = self.start_server()
        code = srv.add_user("f@example.org", "F")
        relay = harness.FalsifyingRelay(srv)
        self.addCleanup(relay.close)
        c = self.client(server=srv, port=relay.port, env={"VORNCLI_ATTR_TTL": "0"})
        c.expect(harness.PROMPT_CODE)
        c.send(code + "\n")
        c.answer_password("pw")
        c.answer_password("pw", harness.PROMPT_CONFIRM)
        c.wait_mounted(timeout=90)
        os.mkdir(os.path.join(c.mountpoint, "before"))

        relay.code = -50  # neither success, nor a file-system error, nor a refusal
        with self.assertRaises(OSError) as e:
            os.stat(os.path.join(c.mountpoint, "some-new-name"))
        self.assertEqual(e.exception.errno, errno.EIO)
        self.assertIn("unknown result code -50 from the server", c.log())
        relay.code = None
        self.assertEqual(os.listdir(c.mountpoint), ["before"])
        self.assertIsNone(c.proc.poll(), c.log())
        self.assertTrue(harness.is_mounted(c.mountpoint))
        c.proc.send_signal(2)
        self.assertEqual(c.wait_exit(timeout=30), 0)
        c.wait_unmounted()


if __name__ == "__main__":
    unittest.main()
