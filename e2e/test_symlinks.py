"""Symbolic links on the volume, driven with ordinary tools: ln -s, readlink,
ls -l, tar and python3 -m venv; links survive a remount, the kernel follows
them itself (it never opens a link), and the server never holds a target in
the clear, in either content format."""

import errno
import hashlib
import os
import signal
import stat
import subprocess
import sys
import tarfile
import unittest

from vorntest import harness
from vorntest.harness import check_output


def snapshot(root):
    """Every entry below root, by relative path: a link's target, a file's
    permission bits and digest, a directory's permission bits."""
    out = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path), st.st_size)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode), hashlib.sha256(harness.read_file(path)).hexdigest())
    return out


def make_tree(root):
    """A small tree with every kind of link a source tree holds."""
    os.makedirs(os.path.join(root, "lib", "deep"))
    harness.write_file(os.path.join(root, "lib", "libx.so.1.2"), os.urandom(9000))
    harness.write_file(os.path.join(root, "lib", "deep", "data.txt"), b"data\n")
    os.chmod(os.path.join(root, "lib", "deep", "data.txt"), 0o640)
    os.symlink("libx.so.1.2", os.path.join(root, "lib", "libx.so.1"))       # beside its target
    os.symlink("libx.so.1", os.path.join(root, "lib", "libx.so"))           # a chain
    os.symlink("lib/deep", os.path.join(root, "deeplink"))                  # to a directory
    os.symlink("../lib/deep/data.txt", os.path.join(root, "lib", "deep", "up"))  # through ..
    os.symlink("nowhere/at/all", os.path.join(root, "dangling"))
    os.symlink("/etc/hostname", os.path.join(root, "absolute"))
    os.symlink("x" * 300 + "/名前 with spaces", os.path.join(root, "odd"))


class SymlinkTest(harness.MountedClassTestCase):
    """One enrolled, mounted client shared by the tests of this class."""

    EMAIL = "lena@example.org"
    NICKNAME = "Lena"

    def p(self, *parts):
        return os.path.join(self.mnt, *parts)

    def test_ln_s_readlink_ls_and_following(self):
        top = self.p("basics")
        os.mkdir(top)
        harness.write_file(os.path.join(top, "target.txt"), b"hello through a link\n")
        check_output(["ln", "-s", "target.txt", os.path.join(top, "link")])
        check_output(["ln", "-s", "/no/such/place", os.path.join(top, "dangling")])
        os.mkdir(os.path.join(top, "dir"))
        check_output(["ln", "-s", "dir", os.path.join(top, "dirlink")])

        self.assertEqual(check_output(["readlink", os.path.join(top, "link")]), "target.txt\n")
        self.assertEqual(os.readlink(os.path.join(top, "dangling")), "/no/such/place")
        st = os.lstat(os.path.join(top, "link"))
        self.assertTrue(stat.S_ISLNK(st.st_mode))
        self.assertEqual(st.st_size, len("target.txt"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o777)

        listing = check_output(["ls", "-l", top])
        self.assertRegex(listing, r"(?m)^l\S+\s+1\s+\S+\s+\S+\s+10 .* link -> target\.txt$")
        self.assertRegex(listing, r"(?m)^l\S+ .* dangling -> /no/such/place$")
        self.assertRegex(listing, r"(?m)^l\S+ .* dirlink -> dir$")

        # Followed by the kernel: reads, writes and listings through links.
        self.assertEqual(harness.read_file(os.path.join(top, "link")), b"hello through a link\n")
        harness.append_file(os.path.join(top, "link"), b"more\n")
        self.assertEqual(harness.read_file(os.path.join(top, "target.txt")), b"hello through a link\nmore\n")
        self.assertEqual(os.stat(os.path.join(top, "link")).st_size, 26)
        harness.write_file(os.path.join(top, "dirlink", "inside"), b"i")
        self.assertEqual(os.listdir(os.path.join(top, "dir")), ["inside"])
        self.assertFalse(os.path.exists(os.path.join(top, "dangling")))
        self.assertTrue(os.path.lexists(os.path.join(top, "dangling")))

        # Renamed and removed like any name; the target stays.
        os.rename(os.path.join(top, "link"), os.path.join(top, "moved"))
        self.assertEqual(os.readlink(os.path.join(top, "moved")), "target.txt")
        os.unlink(os.path.join(top, "moved"))
        self.assertTrue(os.path.isfile(os.path.join(top, "target.txt")))
        # ln -sf replaces a link.
        check_output(["ln", "-sfn", "target.txt", os.path.join(top, "dangling")])
        self.assertEqual(os.readlink(os.path.join(top, "dangling")), "target.txt")

    def test_targets_up_to_4095_bytes_round_trip_and_bad_input_is_refused(self):
        top = self.p("lengths")
        os.mkdir(top)
        for n in (1, 255, 256, 4000, 4095):
            target = ("t/" * n)[:n]
            with self.subTest(length=n):
                os.symlink(target, os.path.join(top, f"l{n}"))
                self.assertEqual(os.readlink(os.path.join(top, f"l{n}")), target)
                self.assertEqual(os.lstat(os.path.join(top, f"l{n}")).st_size, n)
        with self.assertRaises(OSError) as e:
            os.symlink("t" * 4096, os.path.join(top, "toolong"))
        self.assertEqual(e.exception.errno, errno.ENAMETOOLONG)
        self.assertFalse(os.path.lexists(os.path.join(top, "toolong")))

        harness.write_file(os.path.join(top, "plain"), b"x")
        for path in (os.path.join(top, "plain"), top):
            with self.assertRaises(OSError) as e:
                os.readlink(path)
            self.assertEqual(e.exception.errno, errno.EINVAL)
        with self.assertRaises(OSError) as e:
            os.symlink("other", os.path.join(top, "plain"))
        self.assertEqual(e.exception.errno, errno.EEXIST)
        # Hard links are not offered.
        with self.assertRaises(OSError) as e:
            os.link(os.path.join(top, "plain"), os.path.join(top, "hard"))
        self.assertEqual(e.exception.errno, errno.EPERM)

    def test_tar_of_a_tree_with_links(self):
        src = os.path.join(self.ws.tmp, "tar-src")
        make_tree(src)
        archive = os.path.join(self.ws.tmp, "tree.tar")
        check_output(["tar", "-cf", archive, "-C", src, "."])
        local = os.path.join(self.ws.tmp, "tar-local")
        os.mkdir(local)
        check_output(["tar", "-xf", archive, "-C", local])
        want = snapshot(local)
        self.assertEqual(sum(1 for v in want.values() if v[0] == "link"), 7)

        # Extracted onto the volume: the same tree, links and all.
        onvol = self.p("tar-extract")
        os.mkdir(onvol)
        check_output(["tar", "-xf", archive, "-C", onvol])
        self.assertEqual(snapshot(onvol), want)
        self.assertEqual(harness.read_file(os.path.join(onvol, "lib", "libx.so")),
                         harness.read_file(os.path.join(src, "lib", "libx.so.1.2")))

        # Archived on the volume (the archive itself too) and extracted back.
        again = self.p("again.tar")
        check_output(["tar", "-cf", again, "-C", onvol, "."])
        back = os.path.join(self.ws.tmp, "tar-back")
        os.mkdir(back)
        check_output(["tar", "-xf", again, "-C", back])
        self.assertEqual(snapshot(back), want)
        with tarfile.open(again) as t:
            links = {m.name: m.linkname for m in t.getmembers() if m.issym()}
        self.assertEqual(links["./lib/libx.so"], "libx.so.1")

    def test_python_venv(self):
        # With pip, which ensurepip installs from the wheels Debian ships
        # (python3-venv): no network, some hundred files and links.
        venv = self.p("venv")
        r = subprocess.run([sys.executable, "-m", "venv", venv],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        py = os.path.join(venv, "bin", "python")
        self.assertTrue(os.path.islink(py))
        self.assertTrue(os.path.islink(os.path.join(venv, "bin", "python3")))
        out = check_output([py, "-c", "import sys; print(sys.prefix); print(sys.base_prefix != sys.prefix)"])
        self.assertEqual(out.split(), [venv, "True"])
        # The activation script finds the interpreter through the links, and
        # pip runs from the volume.
        out = check_output(["bash", "-c", f". '{venv}/bin/activate' && command -v python && python -c 'print(42)'"])
        self.assertEqual(out.split(), [py, "42"])
        self.assertIn(os.path.join(venv, "lib"), check_output([os.path.join(venv, "bin", "pip"), "--version"]))


class SymlinkRemountTest(harness.E2ETestCase):
    """Links survive a remount and the server holds no target in the clear,
    in both content formats; the kernel never opens a link itself."""

    def test_links_survive_a_remount_and_are_stored_sealed(self):
        for fmt in (1, 2):
            with self.subTest(format=fmt):
                self.check_format(fmt)

    def check_format(self, fmt):
        srv = self.start_server(name=f"srv{fmt}")
        code = srv.add_user(f"f{fmt}@example.org", "F", format=fmt)
        home = f"home{fmt}"
        cli = self.enrol(srv, code, "pw", home_name=home, env={"TRACE_PATTERN": "*/filesys.(*FileSys).Open"})
        mnt = cli.mountpoint
        secret = "plainmarker_secret_target_" + "秘密"
        long_secret = ("plainmarker_long_target/" * 200)[:4095]
        targets = {"short": secret, "long": long_secret, "file": "plainmarker_file_named_target"}
        for name, target in targets.items():
            os.symlink(target, os.path.join(mnt, name))
        harness.write_file(os.path.join(mnt, "plainmarker_file_named_target"), b"contents")
        # Followed by the kernel: the target opens, never the link.
        self.assertEqual(harness.read_file(os.path.join(mnt, "file")), b"contents")
        opens = [l for l in cli.log().splitlines() if "(*FileSys).Open(" in l]
        self.assertTrue([l for l in opens if 'Open("/plainmarker_file_named_target"' in l], cli.log())
        self.assertFalse([l for l in opens if 'Open("/file"' in l or 'Open("/short"' in l], cli.log())

        cli.proc.send_signal(signal.SIGINT)
        self.assertEqual(cli.wait_exit(), 0)
        harness.detach_mounts_under(mnt)
        again = self.unlock(srv, "pw", home_name=home)
        for name, target in targets.items():
            self.assertEqual(os.readlink(os.path.join(mnt, name)), target)
            st = os.lstat(os.path.join(mnt, name))
            self.assertTrue(stat.S_ISLNK(st.st_mode))
            self.assertEqual(st.st_size, len(target.encode()))
        self.assertEqual(harness.read_file(os.path.join(mnt, "file")), b"contents")
        again.proc.send_signal(signal.SIGINT)
        self.assertEqual(again.wait_exit(), 0)

        srv.stop()
        stored = srv.stored_bytes()
        self.assertGreater(len(stored), 0)
        for target in (secret, "plainmarker_long_target", "plainmarker"):
            self.assertNotIn(target.encode(), stored, f"{target!r} stored in the clear")
        self.assertNotIn("秘密".encode(), stored)


if __name__ == "__main__":
    unittest.main()
