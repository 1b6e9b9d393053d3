"""A server that answers what the client cannot handle: the program ends as
described, and never leaves a dead mount behind."""

import os
import unittest

import harness


class FailureTest(harness.E2ETestCase):
    def test_an_unknown_result_code_while_mounted_ends_without_a_dead_mount(self):
        srv = self.start_server()
        code = srv.add_user("f@example.org", "F")
        relay = harness.FalsifyingRelay(srv)
        self.addCleanup(relay.close)
        c = self.client(server=srv, port=relay.port)
        c.expect(harness.PROMPT_CODE)
        c.send(code + "\n")
        c.answer_password("pw")
        c.answer_password("pw", harness.PROMPT_CONFIRM)
        c.wait_mounted(timeout=90)
        os.mkdir(os.path.join(c.mountpoint, "before"))

        relay.code = -50  # neither success, nor a file-system error, nor a refusal
        with self.assertRaises(OSError):
            os.stat(os.path.join(c.mountpoint, "some-new-name"))
        self.assertEqual(c.wait_exit(timeout=30), 1)
        self.assertFalse(harness.is_mounted(c.mountpoint), "the volume was detached before the process ended")
        self.assertEqual(len(c.log().strip().splitlines()), 1, c.log())
        os.listdir(c.mountpoint)  # an ordinary empty directory again, not "not connected"


if __name__ == "__main__":
    unittest.main()
