"""What the server keeps is private: files written through a real mount are
read back from vornsrv.db with sqlite3 and opened, or attacked, with Python's
`cryptography` and the content key taken from the key file, independently of
the programs' own code.

Format 2: blocks are AES-256-GCM under a key derived from the content key, with
a random nonce and the inode and block index as associated data; names are
AES-256-SIV under another derived key. Format 1 (AES-256-GCM with the nonce
fixed to the content key's first 12 bytes) is checked to be kept bit for bit,
and the known-plaintext attack that it allows is shown to work on it and to
fail on format 2."""

import base64
import errno
import hashlib
import os
import random
import sqlite3
import unittest

from vorntest import harness

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESSIV
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:  # the whole file needs it
    AESGCM = None

BLOCK = 4096
TAG = 16
NONCE = 12
PASSWORD = "pw of the privacy test"

# The labels the client derives the format 2 keys with (HKDF-SHA256, no salt).
BLOCK_LABEL = b"vorn v2 block key"
NAME_LABEL = b"vorn v2 name key"
VALUE_LABEL = b"vorn v2 xattr value key"
XATTR_NAME_AD = b"xattr"


def b64e(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def blocks_of(data):
    return [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]


class Keys:
    """One account's content key and what each format makes of it."""

    def __init__(self, content):
        self.content = content
        self.block = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=BLOCK_LABEL).derive(content)
        self.name = HKDF(algorithm=hashes.SHA256(), length=64, salt=None, info=NAME_LABEL).derive(content)
        self.value = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=VALUE_LABEL).derive(content)

    # Format 1: one key, one nonce, for every block and name.
    def v1_seal(self, plain):
        return AESGCM(self.content).encrypt(self.content[:NONCE], plain, None)

    def v1_name(self, name):
        return b64e(self.v1_seal(name.encode()))

    # Format 2.
    @staticmethod
    def block_ad(inode, index):
        return inode.to_bytes(8, "big") + index.to_bytes(8, "big")

    def v2_open_block(self, inode, index, stored):
        return AESGCM(self.block).decrypt(stored[:NONCE], stored[NONCE:], self.block_ad(inode, index))

    def v2_name(self, name):
        return b64e(AESSIV(self.name).encrypt(name.encode(), None))

    def v2_open_name(self, text):
        return AESSIV(self.name).decrypt(b64d(text), None).decode()

    def v2_open_xattr(self, inode, stored_name, stored_value):
        """(name, value) of a stored extended attribute: the name AES-SIV with
        its own associated data, the value bound to the inode and the name."""
        name = AESSIV(self.name).decrypt(b64d(stored_name), [XATTR_NAME_AD])
        value = AESGCM(self.value).decrypt(stored_value[:NONCE], stored_value[NONCE:], inode.to_bytes(8, "big") + name)
        return name.decode(), value


class Stored:
    """One account as its rows in the server's database (read-only, sqlite3)."""

    def __init__(self, srv, email):
        db = sqlite3.connect(f"file:{srv.db_path}?mode=ro", uri=True)
        try:
            self.acc_id, self.root, self.format = db.execute(
                "SELECT id, root, format FROM accounts WHERE email = ?", (email,)).fetchone()
            self.nodes = db.execute("SELECT inode, parent, name, size FROM nodes WHERE acc_id = ? AND parent <> 0",
                                    (self.acc_id,)).fetchall()
            self.xattrs = db.execute("SELECT x.inode, x.name, x.value FROM xattrs x JOIN nodes n ON n.inode = x.inode "
                                     "WHERE n.acc_id = ?", (self.acc_id,)).fetchall()
            self.blocks = {inode: srv.stored_blocks(inode, db) for inode, _, _, _ in self.nodes}
        finally:
            db.close()

    def children(self, parent=None):
        """{stored name: inode} of a directory's entries (the root's by default)."""
        parent = self.root if parent is None else parent
        return {name: inode for inode, p, name, _ in self.nodes if p == parent}

    def size(self, inode):
        return next(s for i, _, _, s in self.nodes if i == inode)


@unittest.skipIf(AESGCM is None, "python3-cryptography is not installed")
class PrivacyTest(harness.E2ETestCase):

    def account(self, srv, email, fmt=None, home_name="home"):
        """Enrols a new account (format fmt, else the server's default) and
        returns its client and its keys, opened from its key file."""
        code = srv.add_user(email, email.split("@")[0], format=fmt)
        cli = self.enrol(srv, code, PASSWORD, home_name=home_name)
        return cli, Keys(harness.content_key(cli.keypath, PASSWORD))

    def test_v2_blocks_and_names_open_with_the_derived_keys(self):
        srv = self.start_server()
        cli, keys = self.account(srv, "vera@example.org")  # the default format
        pattern = random.Random(2).randbytes(BLOCK)
        tail = b"the last, partial block"
        content = pattern + pattern + tail
        name = "Notizen über Ä.txt"
        path = os.path.join(cli.mountpoint, name)
        harness.write_file(path, content)
        self.assertEqual(harness.read_file(path), content)
        os.setxattr(path, "user.comment", b"a remark worth hiding")
        self.assertEqual(os.getxattr(path, "user.comment"), b"a remark worth hiding")

        stored = Stored(srv, "vera@example.org")
        self.assertEqual(stored.format, 2, "new accounts are format 2")

        # The name: AES-SIV under the derived name key, found again by its
        # deterministic sealing; not the format 1 sealing.
        [(stored_name, inode)] = stored.children().items()
        self.assertEqual(keys.v2_open_name(stored_name), name)
        self.assertEqual(stored_name, keys.v2_name(name))
        self.assertNotEqual(stored_name, keys.v1_name(name))
        with self.assertRaises(InvalidTag):  # another key of the same length does not open it
            AESSIV(keys.block + keys.block).decrypt(b64d(stored_name), None)

        # The blocks: nonce || ciphertext || tag, bound to inode and index.
        blocks = stored.blocks[inode]
        plain = blocks_of(content)
        self.assertEqual(sorted(blocks), list(range(len(plain))))
        for index, want in enumerate(plain):
            with self.subTest(block=index):
                got = blocks[index]
                self.assertEqual(len(got), NONCE + len(want) + TAG)
                self.assertEqual(keys.v2_open_block(inode, index, got), want)
                self.assertNotEqual(got, keys.v1_seal(want))
                self.assertNotIn(keys.v1_seal(want)[:len(want)], got)
                with self.assertRaises(InvalidTag):  # moved to another index
                    keys.v2_open_block(inode, index + 1, got)
                with self.assertRaises(InvalidTag):  # moved to another file
                    keys.v2_open_block(inode + 1, index, got)
                with self.assertRaises(InvalidTag):  # the content key itself is not the block key
                    AESGCM(keys.content).decrypt(got[:NONCE], got[NONCE:], Keys.block_ad(inode, index))

        # Two equal plaintext blocks are stored as different ciphertexts,
        # under different nonces.
        self.assertEqual(plain[0], plain[1])
        self.assertNotEqual(blocks[0], blocks[1])
        self.assertNotEqual(blocks[0][:NONCE], blocks[1][:NONCE])
        self.assertNotEqual(blocks[0][NONCE:NONCE + 64], blocks[1][NONCE:NONCE + 64])

        # The extended attribute: name and value sealed, the value bound to its file.
        [(x_inode, x_name, x_value)] = stored.xattrs
        self.assertEqual(x_inode, inode)
        self.assertEqual(keys.v2_open_xattr(inode, x_name, bytes(x_value)), ("user.comment", b"a remark worth hiding"))
        self.assertNotIn("comment", x_name)
        self.assertNotIn(b"remark", bytes(x_value))
        with self.assertRaises(InvalidTag):
            keys.v2_open_xattr(inode + 1, x_name, bytes(x_value))

        # Rewriting the same bytes seals them anew.
        harness.write_file(path, content)
        again = Stored(srv, "vera@example.org").blocks[inode]
        self.assertEqual(keys.v2_open_block(inode, 0, again[0]), pattern)
        self.assertNotEqual(again[0], blocks[0])

    def test_known_plaintext_opens_format_1_and_not_format_2(self):
        """The attack of one who holds the database: one file of known content
        gives the keystream, which opens every other block of the account
        when all share one nonce."""
        srv = self.start_server()
        secret = b"Account PIN 4711, the vault code is 0815-2296; tell nobody.\n"
        for fmt in (1, 2):
            with self.subTest(format=fmt):
                email = f"user{fmt}@example.org"
                cli, _ = self.account(srv, email, fmt=fmt, home_name=f"home{fmt}")
                known = os.path.join(cli.mountpoint, "hello.txt")
                harness.write_file(known, b"hello")
                harness.check_output(["truncate", "-s", "8192", known])
                harness.write_file(os.path.join(cli.mountpoint, "private.txt"), secret)
                self.assertEqual(harness.read_file(known), b"hello" + bytes(8192 - 5))

                # Only the database from here on: the files are told apart by
                # their sizes, which the server keeps in the clear.
                stored = Stored(srv, email)
                self.assertEqual(stored.format, fmt)
                files = stored.children().values()
                [known_inode] = [i for i in files if stored.size(i) == 8192]
                [secret_inode] = [i for i in files if stored.size(i) == len(secret)]
                known_plain = blocks_of(b"hello" + bytes(8192 - 5))
                index, known_block = max(stored.blocks[known_inode].items(), key=lambda kv: len(kv[1]))
                self.assertGreaterEqual(len(known_block), len(secret) + TAG)
                [secret_block] = stored.blocks[secret_inode].values()

                # Every way the keystream could line up: the ciphertext from
                # the first byte (format 1) or after a stored nonce.
                recovered = [xor(xor(known_block[k:], known_plain[index]), secret_block[s:s + len(secret)])
                             for k in (0, NONCE) for s in (0, NONCE)]
                if fmt == 1:
                    self.assertEqual(recovered[0], secret, "format 1 falls to one known block")
                else:
                    for r in recovered:
                        self.assertNotEqual(r, secret)
                        self.assertNotIn(b"PIN", r)
                        self.assertNotIn(b"vault", r)

    def test_changed_v2_blocks_and_names_fail_alone_with_eio(self):
        """What one who holds the database might change: each changed block
        fails its read with EIO and one log line naming inode and block, a
        name sealed under another key fails its listing; the rest of the
        volume keeps working."""
        srv = self.start_server()
        email = "tess@example.org"
        cli, keys = self.account(srv, email)
        rng = random.Random(3)
        names = ["good.bin", "flipped.bin", "swapped.bin", "from another file.bin", "short nonce.bin"]
        contents = {n: rng.randbytes(2 * BLOCK) for n in names}
        for n in names:
            harness.write_file(os.path.join(cli.mountpoint, n), contents[n])
        os.mkdir(os.path.join(cli.mountpoint, "dir"))
        harness.write_file(os.path.join(cli.mountpoint, "dir", "stranger"), b"x")
        cli.proc.send_signal(2)
        self.assertEqual(cli.wait_exit(), 0)
        cli.wait_unmounted()

        # The changes, made with the server stopped; each block keeps a
        # matching digest, so only the client's opening can tell.
        stored = Stored(srv, email)
        root = stored.children()
        inode = {n: root[keys.v2_name(n)] for n in names}
        block = {n: stored.blocks[inode[n]] for n in names}
        flipped = bytearray(block["flipped.bin"][1])
        flipped[NONCE + 100] ^= 0x01
        changes = [  # (file, index, new stored bytes)
            ("flipped.bin", 1, bytes(flipped)),
            ("swapped.bin", 0, block["swapped.bin"][1]),
            ("swapped.bin", 1, block["swapped.bin"][0]),
            ("from another file.bin", 0, block["good.bin"][0]),
            ("short nonce.bin", 0, block["short nonce.bin"][0][:8]),
        ]
        dir_inode = root[keys.v2_name("dir")]
        foreign = b64e(AESSIV(bytes(64)).encrypt(b"stranger", None))
        srv.stop()
        db = sqlite3.connect(srv.db_path)
        try:
            digest, = db.execute("SELECT hash FROM file_blocks WHERE inode = ? AND idx = 0",
                                 (inode["good.bin"],)).fetchone()
            self.assertEqual(bytes(digest), hashlib.sha256(srv.stored_block(inode["good.bin"], 0, db)).digest(),
                             "a block's digest is its SHA-256")
            for n, idx, data in changes:
                srv.replace_stored_block(db, inode[n], idx, data, hashlib.sha256(data).digest())
            db.execute("UPDATE nodes SET name = ? WHERE parent = ?", (foreign, dir_inode))
            db.commit()
        finally:
            db.close()
        srv.start()

        # A client with an empty block cache, on a copy of the key file; its
        # traced reads tell how often the kernel asked (it asks again after a
        # failed read-ahead).
        self.copy_key_file(cli, "fresh")
        fresh = self.unlock(srv, PASSWORD, home_name="fresh", env={"TRACE_PATTERN": "*/filesys.(*FileSys).Read"})
        mnt = fresh.mountpoint
        failed = sorted({(n, i) for n, i, _ in changes})
        for n, idx in failed:
            with self.subTest(file=n, block=idx):
                with open(os.path.join(mnt, n), "rb") as f:
                    f.seek(idx * BLOCK)
                    with self.assertRaises(OSError) as e:
                        f.read(BLOCK)
                self.assertEqual(e.exception.errno, errno.EIO)
                log = fresh.log().splitlines()
                refused = [l for l in log if f'Read("/{n}", {idx * BLOCK}, ' in l and l.endswith("= -5")]
                said = [l for l in log if f"inode {inode[n]} block {idx}:" in l]
                self.assertTrue(refused, fresh.log())
                self.assertEqual(len(said), len(refused), "one log line per refused read")
        # The files nobody changed still read, the listing of the root still
        # works, the foreign name fails only its own directory's listing.
        self.assertEqual(harness.read_file(os.path.join(mnt, "good.bin")), contents["good.bin"])
        self.assertEqual(sorted(os.listdir(mnt)), sorted(names + ["dir"]))
        with self.assertRaises(OSError) as e:
            os.listdir(os.path.join(mnt, "dir"))
        self.assertEqual(e.exception.errno, errno.EIO)
        self.assertTrue([l for l in fresh.log().splitlines() if f"inode {dir_inode}:" in l], fresh.log())
        harness.write_file(os.path.join(mnt, "new.txt"), b"still writable")
        self.assertEqual(harness.read_file(os.path.join(mnt, "new.txt")), b"still writable")

    def test_a_format_1_account_keeps_working_through_the_new_layer(self):
        srv = self.start_server()
        email = "old@example.org"
        cli, keys = self.account(srv, email, fmt=1)
        rng = random.Random(1)
        pattern = rng.randbytes(BLOCK)
        files = {
            "plain.txt": b"some text\n",
            "Grüße 日本.bin": rng.randbytes(3 * BLOCK + 1000),
            "twice.bin": pattern + pattern,
            "empty": b"",
            "sub/inner.txt": b"in a directory\n",
        }
        os.mkdir(os.path.join(cli.mountpoint, "sub"))
        for name, data in files.items():
            harness.write_file(os.path.join(cli.mountpoint, name), data)

        def check_volume(mnt):
            self.assertEqual(sorted(os.listdir(mnt)), sorted(["plain.txt", "Grüße 日本.bin", "twice.bin", "empty",
                                                             "sub"]))
            self.assertEqual(os.listdir(os.path.join(mnt, "sub")), ["inner.txt"])
            for name, data in files.items():
                self.assertEqual(harness.read_file(os.path.join(mnt, name)), data, name)
            self.assertEqual(os.getxattr(os.path.join(mnt, "plain.txt"), "user.comment"), b"kept in the clear")

        os.setxattr(os.path.join(cli.mountpoint, "plain.txt"), "user.comment", b"kept in the clear")
        check_volume(cli.mountpoint)

        # Stored exactly as format 1 seals: names and blocks, bit for bit;
        # equal blocks stay equal, as that format has it.
        stored = Stored(srv, email)
        self.assertEqual(stored.format, 1)
        root = stored.children()
        self.assertEqual(set(root), {keys.v1_name(n) for n in ("plain.txt", "Grüße 日本.bin", "twice.bin", "empty",
                                                                "sub")})
        self.assertEqual(set(stored.children(root[keys.v1_name("sub")])), {keys.v1_name("inner.txt")})
        for name in ("plain.txt", "Grüße 日本.bin", "twice.bin"):
            with self.subTest(name=name):
                blocks = stored.blocks[root[keys.v1_name(name)]]
                self.assertEqual([blocks[i] for i in sorted(blocks)],
                                 [keys.v1_seal(b) for b in blocks_of(files[name])])
        twice = stored.blocks[root[keys.v1_name("twice.bin")]]
        self.assertEqual(twice[0], twice[1])
        self.assertEqual([(i, n, bytes(v)) for i, n, v in stored.xattrs],
                         [(root[keys.v1_name("plain.txt")], "user.comment", b"kept in the clear")])

        # After a remount: the same files, and new ones written and read.
        cli.proc.send_signal(2)
        self.assertEqual(cli.wait_exit(), 0)
        cli.wait_unmounted()
        again = self.unlock(srv, PASSWORD)
        check_volume(again.mountpoint)
        later = rng.randbytes(2 * BLOCK + 7)
        harness.write_file(os.path.join(again.mountpoint, "after remount"), later)
        os.rename(os.path.join(again.mountpoint, "plain.txt"), os.path.join(again.mountpoint, "sub", "moved.txt"))
        self.assertEqual(harness.read_file(os.path.join(again.mountpoint, "after remount")), later)
        self.assertEqual(harness.read_file(os.path.join(again.mountpoint, "sub", "moved.txt")), files["plain.txt"])
        self.assertEqual(sorted(os.listdir(os.path.join(again.mountpoint, "sub"))), ["inner.txt", "moved.txt"])
        stored = Stored(srv, email)
        inode = stored.children()[keys.v1_name("after remount")]
        self.assertEqual([stored.blocks[inode][i] for i in sorted(stored.blocks[inode])],
                         [keys.v1_seal(b) for b in blocks_of(later)])


if __name__ == "__main__":
    unittest.main()
