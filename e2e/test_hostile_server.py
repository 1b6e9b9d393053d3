"""A server that lies or fails never takes the client's mount or its
encryption: a real vornsrv, doctored while it is stopped (sqlite3 on its
database), announces a lower content format at a reconnect, sends a block
without its bytes, or is busy when the client signs in again. The volume
stays mounted through each, the call that met the fault fails with EIO, and
once the server answers rightly again the volume works and pending data
arrives. Also: a wrong password ends vorncli with status 1, a work directory
that others may read is narrowed to 0700, and a name of 256 bytes is too
long in every call."""

import errno
import hashlib
import os
import sqlite3
import stat
import time

from vorntest import harness

PASSWORD = "pw of the hostile server test"
BLOCK = 4096
V2_OVERHEAD = 28  # nonce and tag of a format 2 block
WAIT = 3          # VORNCLI_RECONNECT_WAIT of these tests


def set_account_format(srv, email, fmt):
    """With the server stopped: the account's content format, as an operator
    (or an attacker holding the database) could set it."""
    db = sqlite3.connect(srv.db_path)
    try:
        db.execute("UPDATE accounts SET format = ? WHERE email = ?", (fmt, email))
        db.commit()
    finally:
        db.close()


def all_stored_blocks(srv):
    """{(inode, index): stored bytes} of every file on the server."""
    db = sqlite3.connect(f"file:{srv.db_path}?mode=ro", uri=True)
    try:
        inodes = [i for i, in db.execute("SELECT DISTINCT inode FROM file_blocks")]
        return {(i, k): v for i in inodes for k, v in srv.stored_blocks(i, db).items()}
    finally:
        db.close()


def fails_with_eio(fn, *args):
    try:
        fn(*args)
    except OSError as e:
        return e.errno == errno.EIO
    return False


class HostileServerTest(harness.E2ETestCase):

    def enrolled(self, srv, email, env=None, port=None):
        code = srv.add_user(email, email.split("@")[0], format=2)
        return self.enrol(srv, code, PASSWORD, env={"VORNCLI_RECONNECT_WAIT": str(WAIT), **(env or {})},
                          port=port)

    def wait_log(self, cli, text, timeout=60):
        harness.wait_for(lambda: text in cli.log(), timeout, what=f"{text!r} in the client's log")

    def assert_alive_and_mounted(self, cli):
        self.assertIsNone(cli.proc.poll(), cli.log())
        self.assertTrue(harness.is_mounted(cli.mountpoint))

    def test_a_downgrade_at_a_reconnect_is_refused_and_the_volume_comes_back(self):
        srv = self.start_server()
        email = "dora@example.org"
        cli = self.enrolled(srv, email)
        mnt = cli.mountpoint
        harness.write_file(os.path.join(mnt, "before.txt"), b"written in format 2")
        # A file kept open across the outage: what it takes meanwhile is pending.
        fd = os.open(os.path.join(mnt, "pending.bin"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            srv.stop()
            set_account_format(srv, email, 1)
            srv.start()
            refusal = "the server announced content format 1 for an account of format 2: sign-in refused"
            self.wait_log(cli, refusal)
            stored = all_stored_blocks(srv)
            pending = bytes(range(256)) * (3 * BLOCK // 256)  # 12 KiB
            self.assertEqual(os.write(fd, pending), len(pending))

            # An outage: calls wait, then fail; the volume stays mounted.
            started = time.monotonic()
            self.assertTrue(fails_with_eio(os.stat, os.path.join(mnt, "nothing here")))
            self.assertLess(time.monotonic() - started, 30)
            self.assertTrue(fails_with_eio(os.listdir, mnt))
            time.sleep(WAIT)  # the client dials again with backoff meanwhile
            self.assert_alive_and_mounted(cli)
            self.assertEqual(cli.log().count(refusal), 1, cli.log())
            self.assertNotIn("connection restored", cli.log())
            self.assertEqual(all_stored_blocks(srv), stored, "nothing was stored while the format was refused")

            srv.stop()
            set_account_format(srv, email, 2)
            srv.start()
            self.wait_log(cli, "connection restored")
            os.fsync(fd)
        finally:
            os.close(fd)
        self.assertEqual(harness.read_file(os.path.join(mnt, "pending.bin")), pending)
        self.assertEqual(harness.read_file(os.path.join(mnt, "before.txt")), b"written in format 2")
        # Every stored block is sealed the format 2 way (nonce and tag around it).
        blocks = all_stored_blocks(srv)
        self.assertEqual(sorted(len(b) for b in blocks.values()),
                         sorted([len(b"written in format 2") + V2_OVERHEAD] + [BLOCK + V2_OVERHEAD] * 3))
        # The key file pins the format: a later start refuses the downgrade at once.
        cli.proc.send_signal(2)
        self.assertEqual(cli.wait_exit(), 0)
        cli.wait_unmounted()
        srv.stop()
        set_account_format(srv, email, 1)
        srv.start()
        again = self.unlock(srv, PASSWORD, wait=False)
        self.assertEqual(again.wait_exit(60), 1)
        self.assertIn(refusal, again.log())
        self.assertFalse(harness.is_mounted(again.mountpoint))

    def test_a_block_without_its_bytes_fails_its_read_alone(self):
        srv = self.start_server()
        email = "cato@example.org"
        cli = self.enrolled(srv, email)
        mnt = cli.mountpoint
        content = os.urandom(3 * BLOCK)
        harness.write_file(os.path.join(mnt, "c.bin"), content)
        harness.write_file(os.path.join(mnt, "other.txt"), b"untouched")
        # Read through the mount: the block cache store now holds c.bin.
        self.assertEqual(harness.read_file(os.path.join(mnt, "c.bin")), content)
        cli.proc.send_signal(2)
        self.assertEqual(cli.wait_exit(), 0)
        cli.wait_unmounted()

        # Block 1 of c.bin made empty, with the digest of nothing: the server
        # then answers a cached read with a digest and no bytes, which
        # contradicts the store and stays so when asked again.
        srv.stop()
        db = sqlite3.connect(srv.db_path)
        try:
            inode, = [i for (i, k) in all_stored_blocks(srv) if k == 2]
            srv.replace_stored_block(db, inode, 1, b"", hashlib.sha256(b"").digest())
            db.commit()
        finally:
            db.close()
        srv.start()

        cli = self.unlock(srv, PASSWORD, env={"VORNCLI_RECONNECT_WAIT": str(WAIT)})
        mnt = cli.mountpoint
        # The read that fetches block 1 (with the blocks around it, as the
        # read-ahead asks) fails; the process and the mount go on.
        with open(os.path.join(mnt, "c.bin"), "rb") as f:
            with self.assertRaises(OSError) as e:
                f.read()
            self.assertEqual(e.exception.errno, errno.EIO)
        log = cli.log()
        self.assertIn(f"inode {inode} blocks", log)
        self.assertIn("the cached read contradicts the block store", log)
        self.assertIn("the server contradicts itself", log)
        # The volume keeps working.
        self.assert_alive_and_mounted(cli)
        self.assertEqual(harness.read_file(os.path.join(mnt, "other.txt")), b"untouched")
        harness.write_file(os.path.join(mnt, "c.bin"), b"rewritten")
        self.assertEqual(harness.read_file(os.path.join(mnt, "c.bin")), b"rewritten")

    def test_a_busy_database_at_a_reconnect_does_not_end_the_volume(self):
        srv = self.start_server()
        relay = self.relay(srv)
        cli = self.enrolled(srv, "bea@example.org", env={"VORNCLI_RECONNECT_WAIT": "20"}, port=relay.port)
        mnt = cli.mountpoint
        harness.write_file(os.path.join(mnt, "a.txt"), b"first")
        # A name of 256 bytes is too long in every call, also where a cached
        # listing of its directory says there is no such name.
        os.listdir(mnt)
        too_long = os.path.join(mnt, "n" * 256)
        for call in (lambda: os.chmod(too_long, 0o600), lambda: os.truncate(too_long, 0), lambda: os.stat(too_long),
                     lambda: open(too_long, "wb")):
            with self.assertRaises(OSError) as e:
                call()
            self.assertEqual(e.exception.errno, errno.ENAMETOOLONG)
        fd = os.open(os.path.join(mnt, "b.bin"), os.O_WRONLY | os.O_CREAT, 0o644)
        # Another process holds the server's database: a sign-in cannot store
        # its use, and the server answers "busy" (-10014) after its wait.
        lock = sqlite3.connect(srv.db_path, isolation_level=None, timeout=30)
        try:
            lock.execute("BEGIN EXCLUSIVE")
            relay.cut()
            self.wait_log(cli, "sign-in: errno=-10014")
            data = os.urandom(3 * BLOCK)
            self.assertEqual(os.write(fd, data), len(data))
            self.assert_alive_and_mounted(cli)
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        try:
            self.wait_log(cli, "connection restored")
            os.fsync(fd)
        finally:
            os.close(fd)
        self.assert_alive_and_mounted(cli)
        self.assertEqual(harness.read_file(os.path.join(mnt, "b.bin")), data)
        self.assertEqual(harness.read_file(os.path.join(mnt, "a.txt")), b"first")

    def test_a_key_the_server_no_longer_knows_leaves_the_volume_failing_until_stopped(self):
        srv = self.start_server()
        email = "rex@example.org"
        cli = self.enrolled(srv, email)
        srv.stop()
        db = sqlite3.connect(srv.db_path)
        try:
            db.execute("DELETE FROM signing_keys")
            db.commit()
        finally:
            db.close()
        srv.start()
        self.wait_log(cli, "sign-in refused for good: errno=-10005")
        started = time.monotonic()
        self.assertTrue(fails_with_eio(os.listdir, cli.mountpoint))
        self.assertLess(time.monotonic() - started, WAIT, "calls fail at once")
        time.sleep(2)
        self.assert_alive_and_mounted(cli)
        self.assertEqual(cli.log().count("sign-in refused for good"), 1, cli.log())
        cli.proc.send_signal(2)
        self.assertEqual(cli.wait_exit(), 0)
        cli.wait_unmounted()

    def test_a_wrong_password_exits_1_and_the_work_directory_is_narrowed(self):
        srv = self.start_server()
        cli = self.enrolled(srv, "wren@example.org")
        cli.proc.send_signal(2)
        self.assertEqual(cli.wait_exit(), 0)
        cli.wait_unmounted()
        os.chmod(cli.workdir, 0o755)
        wrong = self.client(server=srv)
        wrong.expect(harness.TEXT_UNLOCK)
        wrong.answer_password("not the password")
        self.assertEqual(wrong.wait_exit(), 1)
        self.assertIn("Invalid password!", wrong.output)
        self.assertEqual(stat.S_IMODE(os.stat(cli.workdir).st_mode), 0o700)
        self.assertIn("mode 0755 narrowed to 0700", wrong.log())
        self.assertFalse(harness.is_mounted(wrong.mountpoint))


if __name__ == "__main__":
    import unittest
    unittest.main()
