"""vornsrv on the scale-out backend (PostgreSQL, with block data in RADOS when
a Ceph cluster is given): two frontends share one backend, with a device of
one account on each; one frontend is killed while its device writes, and a
replacement takes its place; a SQLite data directory migrated to the backend
mounts with the same tree and bytes.

The throwaway servers come from scripts/test (VORN_TEST_POSTGRES and, for
RADOS, VORN_TEST_CEPH_CONF and VORN_TEST_RADOS_POOL); without them the tests
are skipped."""

import os
import random
import signal
import threading
import unittest

from vorntest import harness

PW_1, PW_2 = "pw of device 1", "pw of device 2"
PASSPHRASE = "carry the key"
TTL0 = {"VORNCLI_ATTR_TTL": "0"}


def data(n, seed):
    return random.Random(seed).randbytes(n)


def tree(root):
    """Every entry below root: its kind and contents (files), target
    (links) or nothing (directories), and its extended attributes."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir", sorted((a, os.getxattr(p, a)) for a in os.listxattr(p)))
            else:
                out[rel] = ("file", harness.read_file(p), sorted((a, os.getxattr(p, a)) for a in os.listxattr(p)))
    return out


def populate(root):
    os.makedirs(os.path.join(root, "docs", "deep"))
    harness.write_file(os.path.join(root, "docs", "report.bin"), data(3_000_000, 1))
    harness.write_file(os.path.join(root, "docs", "deep", "note.txt"), b"a note\n")
    harness.write_file(os.path.join(root, "empty"), b"")
    harness.write_file(os.path.join(root, "odd size"), data(4097, 2))
    os.setxattr(os.path.join(root, "docs", "report.bin"), "user.tag", b"quarterly")
    os.setxattr(os.path.join(root, "docs"), "user.colour", b"blue")
    os.symlink("docs/report.bin", os.path.join(root, "latest"))


class ScaleOutTest(harness.E2ETestCase):
    def test_two_frontends_one_account_and_a_frontend_killed_under_load(self):
        flags = harness.scale_out_backend()
        front_a = self.start_server("front-a", init_args=flags)
        front_b = self.start_server("front-b", data_from=front_a)
        # Device 1 reaches the frontends through a relay that plays the load
        # balancer: frontend A until A dies, then frontend B.
        balancer = self.relay(front_a)

        one = self.enrol(front_a, front_a.add_user("team@example.org", "Team", label="laptop"), PW_1,
                         home_name="device-1", env=TTL0, port=balancer.port)
        populate(one.mountpoint)
        export = os.path.join(self.tmp, "content-key.txt")
        for home, action, pw in (("device-1", "export", PW_1), ("device-2", "import", PW_2)):
            r = self.ws.vornctl_key(home, action, export, PASSPHRASE, pw)
            self.assertEqual(r.returncode, 0, f"key {action}: {r.stderr}")
        # The second device enrols through the other frontend with a code of its own.
        two = self.enrol(front_b, front_b.new_code("team@example.org", label="desktop"), PW_2,
                         home_name="device-2", env=TTL0)
        self.assertEqual(tree(two.mountpoint), tree(one.mountpoint))
        mine = data(70_000, 3)
        harness.write_file(os.path.join(two.mountpoint, "from-two.bin"), mine)
        self.assertEqual(harness.read_file(os.path.join(one.mountpoint, "from-two.bin")), mine)

        # Frontend A dies (kill -9) while device 1 writes through it; B goes on
        # serving device 2, and the balancer sends device 1's next connection
        # to B. (Nothing here starts a process while the writer may be waiting
        # inside the volume.)
        big = data(48 << 20, 4)
        result = {}

        def write_big():
            try:
                harness.write_file(os.path.join(one.mountpoint, "big.bin"), big)
                result["ok"] = True
            except OSError as e:
                result["err"] = e

        writer = threading.Thread(target=write_big)
        writer.start()
        harness.wait_for(lambda: os.path.exists(os.path.join(two.mountpoint, "big.bin"))
                         and os.path.getsize(os.path.join(two.mountpoint, "big.bin")) >= 4 << 20,
                         60, what="part of the large file on the backend")
        front_a.kill()
        during = data(9_000, 5)
        harness.write_file(os.path.join(two.mountpoint, "during.bin"), during)
        self.assertEqual(harness.read_file(os.path.join(two.mountpoint, "during.bin")), during)
        balancer.retarget(("127.0.0.1", front_b.port))
        writer.join(240)
        self.assertFalse(writer.is_alive(), "the write finished through the other frontend")
        self.assertEqual(result, {"ok": True}, one.log())
        self.assertEqual(harness.read_file(os.path.join(two.mountpoint, "big.bin")), big)
        self.assertEqual(harness.read_file(os.path.join(one.mountpoint, "during.bin")), during)

    def test_a_migrated_data_directory_mounts_with_the_same_tree(self):
        flags = harness.scale_out_backend()
        srv = self.start_server("srv")  # the embedded SQLite default
        c = self.enrol(srv, srv.add_user("move@example.org", "Mover"), PW_1)
        populate(c.mountpoint)
        before = tree(c.mountpoint)
        inodes = {rel: os.lstat(os.path.join(c.mountpoint, rel)).st_ino for rel in before}
        c.proc.send_signal(signal.SIGINT)  # a clean unmount: everything written is on the server
        self.assertEqual(c.wait_exit(), 0)
        srv.stop()

        for attempt in ("copy", "again"):  # the second run finds everything there and verifies it
            r = srv.run(["migrate", "--data", srv.data] + flags)
            self.assertEqual(r.returncode, 0, f"{attempt}: {r.stderr.decode(errors='replace')}")
            self.assertIn("verified", r.stdout.decode() + r.stderr.decode(), attempt)

        srv.serve_args = flags
        srv.start()
        again = self.unlock(srv, PW_1)
        self.assertEqual(tree(again.mountpoint), before)
        self.assertEqual({rel: os.lstat(os.path.join(again.mountpoint, rel)).st_ino for rel in before}, inodes)


if __name__ == "__main__":
    unittest.main()
