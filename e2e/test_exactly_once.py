"""Every change happens once: the answer of a change lost with its connection
(the loopback relay forwards the request, drops the answer, then cuts the
connection) is not a reason to fail the call or to apply it twice. The client
sends the change again on its next connection under the same ticket, and the
server answers it from its record: mkdir succeeds rather than finding its own
directory, unlink succeeds rather than missing its file, and so on. The same
holds when the next connection goes to another frontend of a PostgreSQL
backend.

Each case checks that the resend really was answered from the record (the
server's log says so once per case), that the call succeeded, and what the
mount shows afterwards. A clean unmount leaves no session behind."""

import os
import signal
import sqlite3
import unittest

from vorntest import harness
from vorntest.harness import bounded

PASSWORD = "pw"
DROP_S = 2  # how long the relay drops answers before it cuts
# Names, attributes and negative lookups stay known for the whole test, so
# that the only request of each call during the drop is the change itself.
ENV = {"VORNCLI_ATTR_TTL": "600"}
REPLAYED = "is answered as the first time"


class Case:
    """One change: setup (answers kept), the change (answers dropped), check.
    reads: answers let through before the drop, for a change that asks the
    server something first (a sealed attribute value is bound to its node,
    which the client looks up)."""

    def __init__(self, name, setup, change, check, reads=0):
        self.name, self.setup, self.change, self.check, self.reads = name, setup, change, check, reads


def cases(root, t):
    """The changes of the table, over the mount at root; t is the test."""
    p = lambda name: os.path.join(root, name)  # noqa: E731
    data = os.urandom(40_000)
    state = {}

    def absent(name):
        t.assertFalse(os.path.exists(p(name)))  # the negative lookup, known from now on

    def made_file(name, content=b"content"):
        harness.write_file(p(name), content)
        os.stat(p(name))

    def open_and_write():
        made_file("w", b"")
        state["fd"] = os.open(p("w"), os.O_WRONLY)
        os.write(state["fd"], data)  # buffered in the client; the fsync pushes it

    def fsync_and_close():
        os.fsync(state["fd"])
        os.close(state["fd"])

    return [
        Case("mkdir", lambda: absent("d"), lambda: os.mkdir(p("d")),
             lambda: t.assertTrue(os.path.isdir(p("d")))),
        Case("unlink", lambda: made_file("f"), lambda: os.unlink(p("f")),
             lambda: t.assertNotIn("f", os.listdir(root))),
        Case("rename", lambda: (made_file("r1", b"moved"), absent("r2")), lambda: os.rename(p("r1"), p("r2")),
             lambda: (t.assertEqual(harness.read_file(p("r2")), b"moved"), t.assertNotIn("r1", os.listdir(root)))),
        Case("setxattr", lambda: made_file("x"),
             lambda: os.setxattr(p("x"), "user.once", b"v", os.XATTR_CREATE),
             lambda: t.assertEqual(os.getxattr(p("x"), "user.once"), b"v"), reads=1),
        Case("write", open_and_write, fsync_and_close,
             lambda: t.assertEqual(harness.read_file(p("w")), data)),
    ]


class ExactlyOnceTest(harness.E2ETestCase):
    def run_cases(self, cli, relay, replays_in, before_drop=lambda: None):
        """Each case: setup, then its change while the relay drops answers
        and cuts; the change succeeds, was answered from the record once
        (replays_in() is the log of the server the resend goes to), and
        shows as applied once. before_drop runs just before the drop."""
        for case in cases(cli.mountpoint, self):
            with self.subTest(case.name):
                case.setup()
                before_drop()
                replays = replays_in().count(REPLAYED)
                dropped = relay.bytes_dropped()
                relay.drop_answers(DROP_S, case.reads)
                bounded(90, case.name, case.change)
                self.assertGreater(relay.bytes_dropped(), dropped, "the answer was dropped")
                self.assertEqual(replays_in().count(REPLAYED), replays + 1, f"{case.name}: one resend, answered "
                                 f"from the record\nserver:\n{replays_in()}\nclient:\n{cli.log()}")
                case.check()

    def test_lost_answers_through_a_cut_connection(self):
        srv = self.start_server()
        relay = self.relay(srv)
        cli = self.enrol(srv, srv.add_user("once@example.org", "Once"), PASSWORD, env=ENV, port=relay.port)
        self.run_cases(cli, relay, srv.log)
        self.assertIn("connection restored", cli.log())

    def test_lost_answers_with_the_resend_going_to_another_frontend(self):
        flags = harness.scale_out_backend()
        front_a = self.start_server("front-a", init_args=flags)
        front_b = self.start_server("front-b", data_from=front_a)
        balancer = self.relay(front_a)
        cli = self.enrol(front_a, front_a.add_user("moving@example.org", "Moving"), PASSWORD, env=ENV,
                         port=balancer.port)
        fronts = [front_a, front_b]

        def next_connection_elsewhere():
            # The connection of the change stays where it is; the balancer
            # sends the next one, the resend's, to the other frontend.
            fronts.reverse()
            balancer.retarget(("127.0.0.1", fronts[0].port))

        self.run_cases(cli, balancer, lambda: fronts[0].log(), next_connection_elsewhere)

    def test_a_clean_unmount_ends_the_session(self):
        srv = self.start_server()
        cli = self.enrol(srv, srv.add_user("ends@example.org", "Ends"), PASSWORD)

        def sessions():
            db = sqlite3.connect(f"file:{srv.db_path}?mode=ro", uri=True)
            try:
                return db.execute("SELECT COUNT(*) FROM reply_sessions").fetchone()[0]
            finally:
                db.close()

        os.mkdir(os.path.join(cli.mountpoint, "d"))
        self.assertEqual(sessions(), 1)
        cli.proc.send_signal(signal.SIGINT)
        self.assertEqual(cli.wait_exit(), 0)
        harness.wait_for(lambda: sessions() == 0, 10, what="the session to end")


if __name__ == "__main__":
    unittest.main()
