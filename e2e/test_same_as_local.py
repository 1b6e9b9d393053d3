"""Everyday tools give the same answers on the mount as on a local copy: one
small tree (nested directories, files of several sizes, modes, an extended
attribute, set access and modification times) is built on the mount and in a
local directory, and ls, stat, find, getfattr and git status run in both.
A sequence of changes to one file then moves the same sizes, modes and times
on both, each seen by stat right after the change."""

import os
import random
import re
import time
import unittest

from vorntest import harness

BASE = 1_600_000_000  # seconds; every time in the tree is an offset from it

# path, file size (None for a directory), mode. Each entry gets its own
# modification and access times with nanoseconds.
TREE = [
    ("README", 1, 0o444),
    ("bin", None, 0o755),
    ("bin/run.sh", 70_000, 0o755),
    ("docs", None, 0o700),
    ("docs/notes.txt", 4097, 0o640),
    ("src", None, 0o755),
    ("src/lib", None, 0o750),
    ("src/lib/empty", 0, 0o600),
    ("src/lib/util.c", 4096, 0o644),
    ("src/main.c", 1234, 0o644),
    ("src/page.bin", 4095, 0o664),
]
XATTR = ("src/main.c", "user.origin", b"written by hand")


def build(root):
    """Makes the tree under root, then sets every time, deepest entries first
    (adding an entry moves its directory's modification time)."""
    os.mkdir(root)
    for i, (path, size, mode) in enumerate(TREE):
        p = os.path.join(root, path)
        if size is None:
            os.mkdir(p)
        else:
            with open(p, "wb") as f:
                f.write(random.Random(i).randbytes(size))
        os.chmod(p, mode)
    os.setxattr(os.path.join(root, XATTR[0]), XATTR[1], XATTR[2])
    for i, (path, _, _) in reversed(list(enumerate(TREE))):
        mtime = (BASE + i * 86_400) * 10**9 + i * 111_111_111
        os.utime(os.path.join(root, path), ns=(mtime + 3_600 * 10**9 + 7, mtime))
    os.utime(root, ns=(BASE * 10**9 + 5, BASE * 10**9 + 5))


def run(root, *cmd, env=None):
    return harness.check_output(list(cmd), cwd=root, env=env)


def ls_lines(text):
    """ls -l output without the columns that legitimately differ: "total"
    sums allocated blocks, which the local file system counts in its own
    allocation units and the volume in its 4096-byte content blocks; a
    directory's link count and size are the local file system's own
    bookkeeping (subdirectory count, bytes of directory blocks) that the
    volume does not keep (it shows link count 1, which find takes as "not
    counted", and size 0). Owner and group stay: both are the caller's. Column widths
    follow the widest value, so fields are compared, not spacing."""
    out = []
    for line in text.splitlines():
        if line.startswith("total "):
            continue
        fields = line.split(None, 8)
        if len(fields) == 9 and fields[0].startswith("d"):
            fields[1] = fields[4] = "-"
        out.append(" ".join(fields))
    return out


def dir_sizes_blanked(text, is_dir):
    """Lines of "<name> <type> <size> ..." with a directory's size blanked
    (see ls_lines); is_dir tells from the type field."""
    out = []
    for line in text.splitlines():
        fields = line.split(" ")
        if is_dir(fields[1]):
            fields[2] = "-"
        out.append(" ".join(fields))
    return out


def pwrite(path, data, offset):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


# One file changed step by step, in a directory of its own.
STEPS = [
    ("create", lambda r: harness.write_file(f"{r}/f", b"0123456789")),
    ("append", lambda r: harness.append_file(f"{r}/f", b"abc")),
    ("overwrite in place", lambda r: pwrite(f"{r}/f", b"XY", 2)),
    ("truncate shorter", lambda r: os.truncate(f"{r}/f", 4)),
    ("truncate longer", lambda r: os.truncate(f"{r}/f", 10_000)),
    ("chmod", lambda r: os.chmod(f"{r}/f", 0o640)),
    ("set an attribute", lambda r: os.setxattr(f"{r}/f", "user.k", b"v")),
    ("set times", lambda r: os.utime(f"{r}/f", ns=(10**18, 10**18 + 5))),
    ("rename", lambda r: os.rename(f"{r}/f", f"{r}/g")),
    ("remove", lambda r: os.unlink(f"{r}/g")),
]


def stat_moves(root, before):
    """(this stat, what it shows): per name, absent, or size (none for the
    directory), mode and whether the modification and change times moved
    since `before`."""
    now, shown = {}, {}
    for name in (".", "f", "g"):
        try:
            st = os.lstat(os.path.join(root, name))
        except FileNotFoundError:
            now[name] = shown[name] = None
            continue
        now[name] = st.st_mtime_ns, st.st_ctime_ns
        was = before.get(name)
        shown[name] = (None if name == "." else st.st_size, oct(st.st_mode),
                       bool(was) and st.st_mtime_ns != was[0], bool(was) and st.st_ctime_ns != was[1])
    return now, shown


class SameAsLocalTest(harness.MountedClassTestCase):
    EMAIL = "lou@example.org"
    NICKNAME = "Lou"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.roots = {"mount": os.path.join(cls.mnt, "tree"), "local": os.path.join(cls.ws.tmp, "tree")}
            for root in cls.roots.values():
                build(root)
        except BaseException:
            cls.ws.close()
            raise

    def assertSame(self, what, produce):
        """produce(root) gives the same answer on the mount as locally."""
        got = {where: produce(root) for where, root in self.roots.items()}
        self.assertEqual(got["mount"], got["local"], what)
        return got["local"]

    def test_1_stat(self):
        # First of all (tests run in name order): reading a local directory
        # moves its access time, and stat reads none.
        paths = ["."] + [p for p, _, _ in TREE]
        out = self.assertSame("stat", lambda r: dir_sizes_blanked(run(r, "stat", "-c", "%n %f %s %Y %X", *paths),
                                                     lambda raw_mode: int(raw_mode, 16) >> 12 == 4))
        self.assertEqual(len(out), len(paths))

    def test_2_ls(self):
        out = self.assertSame("ls -lR", lambda r: ls_lines(run(r, "ls", "-lR", "--time-style=full-iso", ".")))
        self.assertTrue(any(re.search(r"^-r--r--r-- .* README$", line) for line in out), out)

    def test_2_find(self):
        self.assertSame("find", lambda r: sorted(dir_sizes_blanked(run(r, "find", ".", "-printf", "%p %y %s %m\\n"),
                                                            lambda kind: kind == "d")))

    def test_2_getfattr(self):
        out = self.assertSame("getfattr", lambda r: run(r, "getfattr", "-R", "-d", "-m", "^user\\.", "."))
        self.assertIn('user.origin="written by hand"', out)

    def test_3_git_status(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        env.update(HOME=self.ws.tmp, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Lou", GIT_AUTHOR_EMAIL="lou@example.org",
                   GIT_COMMITTER_NAME="Lou", GIT_COMMITTER_EMAIL="lou@example.org")

        def status(root):
            git = lambda *args: run(root, "git", *args, env=env)  # noqa: E731
            git("init", "-q")
            git("add", "-A")
            git("commit", "-q", "-m", "tree")
            clean = git("status", "--porcelain")
            with open(os.path.join(root, "src/main.c"), "ab") as f:
                f.write(b"\nint changed;\n")
            with open(os.path.join(root, "src/added.c"), "wb") as f:
                f.write(b"int added;\n")
            return clean, git("status", "--porcelain"), git("diff", "--stat")

        clean, changed, _ = self.assertSame("git status", status)
        self.assertEqual(clean, "")
        self.assertEqual(changed, " M src/main.c\n?? src/added.c\n")

    def test_changes_move_the_same_attributes(self):
        roots = {where: os.path.join(os.path.dirname(root), "steps") for where, root in self.roots.items()}
        before = {}
        for where, root in roots.items():
            os.mkdir(root)
            before[where], _ = stat_moves(root, {})
        for label, change in STEPS:
            time.sleep(0.05)  # local times move in steps of a clock tick
            shown = {}
            for where, root in roots.items():
                change(root)
                before[where], shown[where] = stat_moves(root, before[where])
            self.assertEqual(shown["mount"], shown["local"], label)


if __name__ == "__main__":
    unittest.main()
