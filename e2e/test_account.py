"""Enrolment, the key file, unlock and the dialogue's refusals, end to end."""

import hashlib
import os
import stat
import subprocess
import unittest

from vorntest import harness
from vorntest.harness import BANNER_RULE, PROMPT_CODE, PROMPT_CONFIRM, TEXT_MISMATCH, TEXT_UNLOCK

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # checked per test: the key-file checks need it
    AESGCM = None

SEAL_LABEL = harness.KEY_FILE_SEAL_LABEL
VERIFIER_LABEL = harness.KEY_FILE_VERIFIER_LABEL
key_file_v2_keys = harness.key_file_v2_keys


class AccountTest(harness.E2ETestCase):
    PASSWORD = "pässwörd 1"

    def test_first_run_enrols_mounts_and_writes_a_sound_key_file(self):
        srv = self.start_server()
        code = srv.add_user("alice@example.org", "Alice", label="laptop")
        c = self.client(server=srv)
        c.expect(PROMPT_CODE)
        # Both directories exist before the first prompt: the work directory
        # (key file, status socket) for the user alone.
        for d, mode in ((c.workdir, 0o700), (c.mountpoint, 0o744)):
            st = os.stat(d)
            self.assertTrue(stat.S_ISDIR(st.st_mode), d)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, d)
        shown = c.output
        self.assertIn(f"密钥文件 '{c.keypath}' 不存在，需要去网站上复制代码并按照提示生成密钥文件！\n", shown)
        self.assertIn("提示: 1.网站上注册帐号登录，2.申请代码，3.复制代码并生成密钥\n", shown)
        self.assertIn("\n------------------\n生成密钥并登录\n输入代码:", shown)
        c.send(code.upper() + "\n")  # either case of hexadecimal digits
        c.answer_password(self.PASSWORD)
        c.answer_password(self.PASSWORD, PROMPT_CONFIRM)
        c.expect(BANNER_RULE + "\n", timeout=90)
        banner = c.expect(BANNER_RULE + "\n", timeout=30)
        c.wait_mounted()
        self.assertNotIn(self.PASSWORD, c.output)
        self.assertNotIn(self.PASSWORD, c.log())

        kvs, keys = harness.key_file_records(c.keypath)
        values = dict(kvs)
        self.assertIn(f"\n{BANNER_RULE}\n欢迎 'Alice' 使用 VORN (正在使用密钥 'laptop')\n"
                      f"密钥文件: {c.keypath}\n密钥ID: {values['keyId']}\n帐号ID: {values['accId']}\n"
                      f"Email: alice@example.org\n{BANNER_RULE}\n", banner)

        self.assertEqual(stat.S_IMODE(os.stat(c.keypath).st_mode), 0o600)
        self.check_key_file(c.keypath, self.PASSWORD.encode())

        # A later run: a wrong password ends at once, without a connection.
        c.proc.send_signal(2)
        self.assertEqual(c.wait_exit(), 0)
        c.wait_unmounted()

        counter = harness.ConnectionCounter()
        self.addCleanup(counter.close)
        wrong = self.client(home_name="home", server=srv, port=counter.port)
        wrong.expect(TEXT_UNLOCK)
        wrong.answer_password("not the password")
        self.assertEqual(wrong.wait_exit(timeout=60), 1)
        self.assertIn("Invalid password!\n", wrong.output)
        self.assertEqual(counter.count, 0)
        self.assertFalse(harness.is_mounted(wrong.mountpoint))

        # The right password unlocks the v2 file and mounts again; the key
        # file is unchanged by either run, and nothing is rewritten.
        with open(c.keypath, "rb") as f:
            before = f.read()
        again = self.unlock(srv, self.PASSWORD)
        self.assertEqual(again.banner_count(), 1)
        again.proc.send_signal(15)
        self.assertEqual(again.wait_exit(), 0)
        with open(c.keypath, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertNotIn("rewritten", again.log())

        # Damaged records in copies of the key file: the right password
        # unlocks, then the first reader that meets the damage ends the
        # program with one log line, and the file stays as it was.
        import sqlite3
        damages = [
            ("ecdsa-sign", "UPDATE crypto_keys SET private_key = zeroblob(length(private_key)) WHERE name = 'ecdsa-sign'"),
            ("keyId", "UPDATE key_values SET value = 'abc' WHERE name = 'keyId'"),
        ]
        for i, (what, sql) in enumerate(damages):
            with self.subTest(what):
                home = self.copy_key_file(c, f"damaged{i}")
                key = os.path.join(home, ".vorn", "vorn.key")
                db = sqlite3.connect(key)
                db.execute(sql)
                db.commit()
                db.close()
                with open(key, "rb") as f:
                    damaged = f.read()
                d = self.client(home_name=f"damaged{i}", server=srv)
                d.expect(TEXT_UNLOCK)
                d.answer_password(self.PASSWORD)
                self.assertEqual(d.wait_exit(timeout=60), 1)
                self.assertFalse(harness.is_mounted(d.mountpoint))
                lines = d.log().strip().splitlines()
                self.assertEqual(len(lines), 1, d.log())
                self.assertIn(what, lines[0])
                with open(key, "rb") as f:
                    self.assertEqual(f.read(), damaged)

    def check_key_file(self, path, password):
        """The key file read with other tools than the program's own."""
        import sqlite3
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        tables = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid").fetchall()
        db.close()
        self.assertEqual([t[0] for t in tables], ["crypto_keys", "key_values"])
        self.assertRegex(tables[0][1], r"`name` text,\s*`public_key` blob,\s*`private_key` blob,\s*PRIMARY KEY \(`name`\)")
        self.assertRegex(tables[1][1], r"`name` text,\s*`value` text,\s*PRIMARY KEY \(`name`\)")

        kvs, keys = harness.key_file_records(path)
        # The enrolment's records, then the content format its sign-in saw.
        self.assertEqual([k for k, _ in kvs], ["keyId", "accId", "email", "version", "kdf", "kdfN", "kdfR", "kdfP",
                                               "kdfSalt", "passVerifier", "contentFormat"])
        self.assertEqual([k[0] for k in keys], ["rsa-oaep", "ecdsa-sign", "aes-gcm"])
        values = dict(kvs)
        for name in ("keyId", "accId"):
            self.assertRegex(values[name], r"^[1-9][0-9]*$")
        self.assertEqual(values["email"], "alice@example.org")
        self.assertEqual(values["version"], "2")
        self.assertEqual(values["contentFormat"], "2")
        self.assertEqual(values["kdf"], "scrypt")
        n, r, p = (int(values[k]) for k in ("kdfN", "kdfR", "kdfP"))
        self.assertEqual((n, r, p), (1 << 15, 8, 1))
        self.assertRegex(values["kdfSalt"], r"^[0-9a-f]{32}$")
        self.assertRegex(values["passVerifier"], r"^[0-9a-f]{64}$")

        if AESGCM is None:
            self.skipTest("python3-cryptography is not installed")
        pass_hash = hashlib.sha256(password).digest()
        salt = bytes.fromhex(values["kdfSalt"])
        derived = key_file_v2_keys(pass_hash, salt, n, r, p)
        self.assertEqual(derived[VERIFIER_LABEL].hex(), values["passVerifier"])
        other = key_file_v2_keys(hashlib.sha256(b"other").digest(), salt, n, r, p)
        self.assertNotEqual(other[VERIFIER_LABEL].hex(), values["passVerifier"])

        by_name = {k[0]: (k[1], k[2]) for k in keys}
        aes = AESGCM(derived[SEAL_LABEL])

        def open_sealed(name):
            """nonce || ciphertext || tag, the record's name as associated data."""
            sealed = by_name[name][1]
            return aes.decrypt(sealed[:12], sealed[12:], name.encode())

        rsa_pub, rsa_sealed = by_name["rsa-oaep"]
        ec_pub, ec_sealed = by_name["ecdsa-sign"]
        self.assertNotEqual(rsa_sealed[:12], ec_sealed[:12], "a nonce of its own per record")
        # Neither the v1 sealing (passHash, its first 12 bytes as nonce) nor
        # another record's name opens a record.
        with self.assertRaises(InvalidTag):
            AESGCM(pass_hash).decrypt(pass_hash[:12], rsa_sealed, None)
        with self.assertRaises(InvalidTag):
            aes.decrypt(rsa_sealed[:12], rsa_sealed[12:], b"ecdsa-sign")

        rsa_key = serialization.load_der_private_key(open_sealed("rsa-oaep"), None)
        self.assertIsInstance(rsa_key, rsa.RSAPrivateKey)
        self.assertEqual(rsa_key.key_size, 2048)
        self.assertEqual(rsa_key.public_key().public_bytes(serialization.Encoding.DER,
                                                           serialization.PublicFormat.SubjectPublicKeyInfo), rsa_pub)
        ec_key = serialization.load_der_private_key(open_sealed("ecdsa-sign"), None)
        self.assertIsInstance(ec_key, ec.EllipticCurvePrivateKey)
        self.assertEqual(ec_key.curve.name, "secp256r1")
        self.assertEqual(ec_key.public_key().public_bytes(serialization.Encoding.DER,
                                                          serialization.PublicFormat.SubjectPublicKeyInfo), ec_pub)
        aes_pub, wrapped = by_name["aes-gcm"]
        self.assertIsNone(aes_pub)
        self.assertEqual(len(wrapped), 256)
        content = rsa_key.decrypt(wrapped, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                                        label=b"aes-gcm"))
        self.assertEqual(len(content), 32)

    def test_mismatched_passwords_end_without_a_key_file_or_connection(self):
        counter = harness.ConnectionCounter()
        self.addCleanup(counter.close)
        c = self.client(port=counter.port)
        c.expect(PROMPT_CODE)
        c.send("00ff\n")
        c.answer_password("one")
        c.answer_password("two", PROMPT_CONFIRM)
        self.assertEqual(c.wait_exit(), 0)
        self.assertIn(TEXT_MISMATCH + "\n", c.output)
        self.assertFalse(os.path.exists(c.keypath))
        self.assertEqual(counter.count, 0)

    def test_bad_codes_leave_no_key_file(self):
        srv = self.start_server()
        srv.add_user("bob@example.org", "Bob")
        cases = [
            ("odd length", "abc"),
            ("not hexadecimal", "zz"),
            ("unknown code", "00" * 16),
        ]
        for i, (what, code) in enumerate(cases):
            with self.subTest(what):
                c = self.client(home_name=f"home{i}", server=srv)
                c.expect(PROMPT_CODE)
                c.send(code + "\n")
                c.answer_password("pw")
                c.answer_password("pw", PROMPT_CONFIRM)
                self.assertEqual(c.wait_exit(timeout=60), 1)
                self.assertFalse(os.path.exists(c.keypath))
                self.assertFalse(harness.is_mounted(c.mountpoint))
                log = c.log().strip().splitlines()
                self.assertTrue(log, "a log line says why")
                if what == "unknown code":
                    self.assertRegex(log[-1], r"errno=-1\d{4}")

    def test_stdin_not_a_terminal_is_refused(self):
        r = subprocess.run([harness.vorncli_path()], input=b"00\npw\npw\n", stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30,
                           env={**os.environ, "HOME": self.tmp, "VORNSRV_PORT": "1"})
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".vorn", "vorn.key")))

    def test_damaged_key_files_end_with_status_1_and_stay_as_they_are(self):
        counter = harness.ConnectionCounter()
        self.addCleanup(counter.close)
        cases = [
            ("empty", b""),
            ("not a database", b"not a key file at all\n" * 10),
            ("truncated", b"SQLite format 3\x00" + b"\x10\x00\x01\x01" + b"\x00" * 40),
        ]
        for i, (what, content) in enumerate(cases):
            with self.subTest(what):
                home = os.path.join(self.tmp, f"damaged{i}")
                os.makedirs(os.path.join(home, ".vorn"), mode=0o700)
                key = os.path.join(home, ".vorn", "vorn.key")
                with open(key, "wb") as f:
                    f.write(content)
                c = self.client(home_name=f"damaged{i}", port=counter.port)
                c.expect(TEXT_UNLOCK)
                c.answer_password("pw")
                self.assertEqual(c.wait_exit(timeout=60), 1)
                self.assertEqual(len(c.log().strip().splitlines()), 1, c.log())
                if content:
                    with open(key, "rb") as f:
                        self.assertEqual(f.read(), content)
        self.assertEqual(counter.count, 0)


if __name__ == "__main__":
    unittest.main()
