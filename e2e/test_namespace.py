"""The mounted namespace driven with ordinary tools (coreutils and attr)."""

import errno
import os
import shutil
import stat
import subprocess
import unittest

from vorntest import harness
from vorntest.harness import check_output


class NamespaceTest(harness.MountedClassTestCase):
    """One enrolled, mounted client shared by the tests of this class."""

    EMAIL = "nina@example.org"
    NICKNAME = "Nina"
    PASSWORD = ""  # two empty passwords are accepted

    def p(self, *parts):
        return os.path.join(self.mnt, *parts)

    def sh(self, *cmd):
        return check_output(list(cmd))

    def test_directories_mkdir_ls_mv_rmdir(self):
        self.sh("mkdir", self.p("plainmarker_dir_a"))
        self.sh("mkdir", "-p", self.p("plainmarker_dir_a", "sub", "deeper"))
        listing = self.sh("ls", "-l", self.p("plainmarker_dir_a"))
        self.assertRegex(listing, r"(?m)^d\S+\s+\d+\s+\S+\s+\S+\s+\d+ .* sub$")
        self.sh("mv", self.p("plainmarker_dir_a"), self.p("plainmarker_dir_b"))
        self.assertFalse(os.path.exists(self.p("plainmarker_dir_a")))
        self.assertTrue(os.path.isdir(self.p("plainmarker_dir_b", "sub", "deeper")))
        r = subprocess.run(["rmdir", self.p("plainmarker_dir_b")], stderr=subprocess.PIPE)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"not empty", r.stderr)
        self.sh("rmdir", self.p("plainmarker_dir_b", "sub", "deeper"), self.p("plainmarker_dir_b", "sub"),
                self.p("plainmarker_dir_b"))
        self.assertNotIn("plainmarker_dir_b", os.listdir(self.mnt))

    def test_touch_stat_chmod(self):
        f = self.p("plainmarker_file_t")
        self.sh("touch", f)
        st = os.stat(f)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(st.st_size, 0)
        self.sh("chmod", "640", f)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640)
        self.assertIn("-rw-r-----", self.sh("ls", "-l", f))
        self.assertEqual(self.sh("stat", "-c", "%a %F", f).strip(), "640 regular empty file")

        self.sh("touch", "-d", "2001-02-03 04:05:06.5 UTC", f)
        st = os.stat(f)
        self.assertEqual(st.st_mtime_ns, 981173106_500000000)
        self.assertEqual(st.st_atime_ns, 981173106_500000000)
        self.sh("touch", "-m", "-d", "2010-01-01 00:00:00 UTC", f)
        st = os.stat(f)
        self.assertEqual(st.st_mtime, 1262304000)
        self.assertEqual(st.st_atime_ns, 981173106_500000000, "touch -m keeps the access time")
        before = os.stat(f).st_mtime
        self.sh("touch", f)  # plain touch: both times become now, never near 1970
        st = os.stat(f)
        self.assertGreater(st.st_mtime, before)
        self.assertGreater(st.st_atime, 1_600_000_000)
        os.unlink(f)
        self.assertFalse(os.path.exists(f))

    def test_extended_attributes(self):
        f = self.p("plainmarker_xattr")
        self.sh("touch", f)
        self.sh("setfattr", "-n", "user.colour", "-v", "blue", f)
        self.sh("setfattr", "-n", "user.empty", "-v", "", f)
        self.assertEqual(self.sh("getfattr", "--only-values", "-n", "user.colour", f), "blue")
        listing = self.sh("getfattr", "-d", "-m", "-", f)
        self.assertIn('user.colour="blue"', listing)
        self.assertIn("user.empty", listing)
        self.assertEqual(sorted(os.listxattr(f)), ["user.colour", "user.empty"])
        with self.assertRaises(FileExistsError):
            os.setxattr(f, "user.colour", b"red", os.XATTR_CREATE)
        with self.assertRaises(OSError):
            os.setxattr(f, "user.absent", b"x", os.XATTR_REPLACE)
        self.sh("setfattr", "-x", "user.colour", f)
        r = subprocess.run(["getfattr", "-n", "user.colour", f], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(os.listxattr(f), ["user.empty"])
        os.unlink(f)

    def test_attribute_name_that_is_not_utf8_is_refused_without_reconnecting(self):
        f = self.p("plainmarker_badattr")
        banners = self.cli.banner_count()
        with open(f, "wb") as held:
            held.write(b"kept while open")  # buffered in the client until release
            held.flush()
            for call in (lambda: os.setxattr(f, b"user.\xff", b"v"), lambda: os.getxattr(f, b"user.\xff"),
                         lambda: os.removexattr(f, b"user.\xff")):
                with self.assertRaises(OSError) as e:
                    call()
                self.assertEqual(e.exception.errno, errno.EINVAL)
        self.assertTrue(harness.is_mounted(self.mnt))
        self.assertEqual(self.cli.banner_count(), banners, "the connection was not made again")
        with open(f, "rb") as back:
            self.assertEqual(back.read(), b"kept while open")
        os.unlink(f)

    def test_unicode_and_long_names(self):
        names = ["plainmarker_üñíçødé_目录", "plainmarker_" + "名" * 81]  # 12 + 243 = 255 bytes
        self.assertEqual(len(names[1].encode()), 255)
        for n in names:
            os.mkdir(self.p(n))
            with open(self.p(n, "plainmarker_inner_文件"), "w"):
                pass
        listed = os.listdir(self.mnt)
        for n in names:
            self.assertIn(n, listed)
            self.assertEqual(os.listdir(self.p(n)), ["plainmarker_inner_文件"])
        long_ascii = "plainmarker_" + "x" * 243
        self.assertEqual(len(long_ascii), 255)
        os.mkdir(self.p(long_ascii))
        self.assertTrue(os.path.isdir(self.p(long_ascii)))
        with self.assertRaises(OSError):
            os.mkdir(self.p(long_ascii + "y"))  # 256 bytes
        for n in names:
            os.unlink(self.p(n, "plainmarker_inner_文件"))
            os.rmdir(self.p(n))
        os.rmdir(self.p(long_ascii))

    def test_server_keeps_no_plaintext_names(self):
        names = ["plainmarker_secret_dir", "plainmarker_secret_file", "plainmarker_秘密",
                 "plainmarker_renamed_secret"]
        os.mkdir(self.p(names[0]))
        with open(self.p(names[0], names[1]), "w"):
            pass
        os.mkdir(self.p(names[2]))
        os.rename(self.p(names[0], names[1]), self.p(names[2], names[3]))
        self.assertEqual(os.listdir(self.p(names[2])), [names[3]])
        stored = self.srv.stored_bytes()
        self.assertGreater(len(stored), 0)
        # (Extended-attribute names and values travel as they are; only path
        # components and file blocks are encrypted.)
        for n in names:
            self.assertFalse(n.encode() in stored, f"{n!r} stored in the clear")
        self.assertFalse(b"plainmarker" in stored, "a plaintext name is stored")

    def test_small_file_round_trip(self):
        f = self.p("plainmarker_content")
        data = os.urandom(10000)
        with open(f, "wb") as out:
            out.write(data)
        with open(f, "rb") as inp:
            self.assertEqual(inp.read(), data)
        self.assertEqual(os.stat(f).st_size, 10000)
        os.unlink(f)


if __name__ == "__main__":
    unittest.main()
