"""A second device of one account: "vornctl key export" on an enrolled
device and "vornctl key import" on the new one carry the content key, sealed
under a transfer passphrase, so that both devices read and write one volume.
A device whose content key is not the account's says what to do in one line
and ends with status 1 without mounting: at enrolment (the account's key
check refuses it, and the code stays usable), or, for an account whose
server keeps no key check, when none of the root's names opens.

Each device has its own HOME. Passphrases and passwords go to vornctl through
its file options; vorncli's dialogue runs on a pseudo-terminal."""

import os
import sqlite3
import stat
import unittest

from vorntest import harness

MISMATCH = "此设备的内容密钥与帐号不一致"
PASSPHRASE = "a transfer passphrase"
PW_A, PW_B = "pw of device a", "pw of device b"
TTL0 = {"VORNCLI_ATTR_TTL": "0"}


def data(n, seed):
    import random
    return random.Random(seed).randbytes(n)


def every_byte_under(root):
    """Every file below root (the server's database, journal, WAL and any
    block files), concatenated."""
    blob = b""
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            with open(os.path.join(dirpath, name), "rb") as f:
                blob += f.read()
    return blob


def listing(home):
    """The key file of a HOME and what lies beside it (an imported key, a
    journal), with their contents."""
    work = os.path.join(home, ".vorn")
    if not os.path.isdir(work):
        return {}
    return {name: harness.read_file(os.path.join(work, name)) for name in sorted(os.listdir(work))
            if name.startswith("vorn.key")}


class SecondDeviceTest(unittest.TestCase):
    """One account with device A enrolled and holding files."""

    @classmethod
    def setUpClass(cls):
        why = harness.fuse_usable()
        if why:
            raise unittest.SkipTest(f"FUSE is not usable here: {why}")
        harness.program("VORNCTL", "vornctl/vornctl")  # skips when it is not built
        cls.ws = harness.Workspace()
        try:
            cls.srv = cls.ws.start_server()
            cls.a = cls.ws.enrol(cls.srv, cls.srv.add_user("two@example.org", "Two"), PW_A, home_name="device-a",
                                 env=TTL0)
            os.mkdir(os.path.join(cls.a.mountpoint, "docs"))
            cls.files = {"docs/report.bin": data(70_000, 1), "top.txt": b"written on A\n"}
            for name, content in cls.files.items():
                harness.write_file(os.path.join(cls.a.mountpoint, name), content)
            cls.export = os.path.join(cls.ws.tmp, "content-key.txt")
            r = cls.key("device-a", "export", cls.export, PASSPHRASE, PW_A)
            if r.returncode != 0:
                raise AssertionError(f"export: status {r.returncode}: {r.stderr}")
        except BaseException:
            cls.ws.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    @classmethod
    def key(cls, home_name, action, path, passphrase, password):
        return cls.ws.vornctl_key(home_name, action, path, passphrase, password)

    def content_key(self, client, password):
        try:
            return harness.content_key(client.keypath, password)
        except ImportError:
            self.skipTest("python3-cryptography is not installed")

    def refused_enrolment(self, code, home_name, password):
        """A first run that must end with the mismatch line and status 1."""
        c = self.ws.client(home_name=home_name, server=self.srv, env=TTL0)
        c.expect(harness.PROMPT_CODE)
        c.send(code + "\n")
        c.answer_password(password)
        c.answer_password(password, harness.PROMPT_CONFIRM)
        c.expect(MISMATCH, timeout=90)
        self.assertEqual(c.wait_exit(), 1, c.log())
        self.assertFalse(harness.is_mounted(c.mountpoint))
        self.assertIn("vornctl key export", c.output)
        self.assertIn("vornctl key import", c.output)
        self.assertEqual(c.output.count(MISMATCH), 1)
        return c

    def assert_same_volume(self, a, b, tag):
        """b reads what a wrote byte for byte, and a reads what b writes."""
        for name, content in self.files.items():
            self.assertEqual(harness.read_file(os.path.join(b.mountpoint, name)), content, name)
        mine = data(9_000, tag)
        harness.write_file(os.path.join(b.mountpoint, f"from-{tag}.bin"), mine)
        self.assertEqual(harness.read_file(os.path.join(a.mountpoint, f"from-{tag}.bin")), mine)
        self.assertIn(f"from-{tag}.bin", os.listdir(a.mountpoint))

    def test_an_imported_device_shares_the_volume_and_the_key_never_shows(self):
        key_a = self.content_key(self.a, PW_A)
        self.assertEqual(stat.S_IMODE(os.stat(self.export).st_mode), 0o600)

        r = self.key("device-b", "import", self.export, PASSPHRASE, PW_B)
        self.assertEqual(r.returncode, 0, r.stderr)
        pending = os.path.join(self.ws.tmp, "device-b", ".vorn", "vorn.key.import")
        self.assertEqual(stat.S_IMODE(os.stat(pending).st_mode), 0o600)
        waiting = harness.read_file(pending)

        b = self.ws.enrol(self.srv, self.srv.new_code("two@example.org", "laptop-b"), PW_B, home_name="device-b",
                          env=TTL0)
        self.assertFalse(os.path.exists(pending), "the key file holds the key now")
        self.assertEqual(self.content_key(b, PW_B), key_a)
        # B has a signing key of its own.
        signing = [{n: pub for n, pub, _ in harness.key_file_records(c.keypath)[1]}["ecdsa-sign"] for c in (self.a, b)]
        self.assertNotEqual(signing[0], signing[1])
        self.assert_same_volume(self.a, b, "b")

        for what, blob in (("export file", harness.read_file(self.export)), ("imported key", waiting),
                           ("server", every_byte_under(self.srv.data))):
            for form in (key_a, key_a.hex().encode(), key_a.hex().upper().encode()):
                self.assertNotIn(form, blob, f"the content key in the {what}")

    def test_a_wrong_passphrase_or_a_damaged_file_changes_nothing(self):
        with open(self.export) as f:
            good = f.read()
        lines = good.split("\n")
        key_line = lines[4]
        flipped = key_line[:30] + ("1" if key_line[30] == "0" else "0") + key_line[31:]
        damaged = os.path.join(self.ws.tmp, "damaged.txt")
        cases = [
            ("a wrong passphrase", good, PASSPHRASE + "!", "传输口令错误"),
            ("a flipped bit", good.replace(key_line, flipped), PASSPHRASE, "已损坏"),
            ("cut short", good[:len(good) // 2], PASSPHRASE, "已损坏"),
            ("not a key file", "hello\n", PASSPHRASE, "已损坏"),
        ]
        for what, text, passphrase, said in cases:
            with self.subTest(what):
                harness.write_file(damaged, text.encode())
                for home_name in ("device-fresh", "device-a"):  # before a first run, and into a key file
                    before = listing(os.path.join(self.ws.tmp, home_name))
                    r = self.key(home_name, "import", damaged, passphrase, PW_A)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertEqual(listing(os.path.join(self.ws.tmp, home_name)), before)
        # A wrong key-file password exports nothing.
        target = os.path.join(self.ws.tmp, "never.txt")
        r = self.key("device-a", "export", target, PASSPHRASE, PW_A + "?")
        self.assertEqual((r.returncode, r.stderr.strip()), (1, "vornctl: Invalid password!"))
        self.assertFalse(os.path.exists(target))

    def test_a_device_without_the_key_is_told_and_its_code_stays_usable(self):
        code = self.srv.new_code("two@example.org", "laptop-c")
        c = self.refused_enrolment(code, "device-c", PW_B)
        self.assertFalse(os.path.exists(c.keypath), "no key file for a refused enrolment")
        # What the line says to do, with the same code.
        r = self.key("device-c", "import", self.export, PASSPHRASE, PW_B)
        self.assertEqual(r.returncode, 0, r.stderr)
        c2 = self.ws.enrol(self.srv, code, PW_B, home_name="device-c", env=TTL0)
        self.assert_same_volume(self.a, c2, "c")

    def test_without_a_key_check_the_root_listing_tells_and_an_import_mends_the_key_file(self):
        # An account whose server keeps no key check for it (made before key
        # checks): its first device's check is taken away.
        first = self.ws.enrol(self.srv, self.srv.add_user("old@example.org", "Old"), PW_A, home_name="old-a", env=TTL0)
        harness.write_file(os.path.join(first.mountpoint, "old.txt"), b"from the first device")
        db = sqlite3.connect(self.srv.db_path, timeout=10)
        with db:
            db.execute("DELETE FROM account_key_checks WHERE acc_id = (SELECT id FROM accounts WHERE email = ?)",
                       ("old@example.org",))
        db.close()

        d = self.refused_enrolment(self.srv.new_code("old@example.org", "old-d"), "old-d", PW_B)
        self.assertTrue(os.path.exists(d.keypath), "the server took the enrolment")
        export = os.path.join(self.ws.tmp, "old-key.txt")
        self.assertEqual(self.key("old-a", "export", export, PASSPHRASE, PW_A).returncode, 0)
        r = self.key("old-d", "import", export, PASSPHRASE, PW_B)
        self.assertEqual(r.returncode, 0, r.stderr)
        d2 = self.ws.unlock(self.srv, PW_B, home_name="old-d", env=TTL0)
        self.assertEqual(harness.read_file(os.path.join(d2.mountpoint, "old.txt")), b"from the first device")
        self.assertEqual(self.content_key(d2, PW_B), self.content_key(first, PW_A))


if __name__ == "__main__":
    unittest.main()
