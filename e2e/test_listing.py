"""Directory listings on a real mount, read the way directory tools read them:
os.scandir, and libc's opendir/readdir/telldir/seekdir through ctypes.

A listing must carry each entry's real inode number and type, positions from
telldir must lead back to the same entry, a position that was never handed
out must never produce a name that is not in the directory, and a directory
that changes under an open handle must never list an entry twice."""

import collections
import concurrent.futures
import ctypes
import ctypes.util
import os
import random
import stat
import unittest

from vorntest import harness

DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK = 0, 4, 8, 10
DOTS = {b".", b".."}


class Dirent64(ctypes.Structure):
    """struct dirent64, the same layout on every 64-bit Linux."""
    _fields_ = [("d_ino", ctypes.c_uint64), ("d_off", ctypes.c_int64), ("d_reclen", ctypes.c_ushort),
                ("d_type", ctypes.c_ubyte), ("d_name", ctypes.c_char * 256)]


def _libc():
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.opendir.argtypes, libc.opendir.restype = [ctypes.c_char_p], ctypes.c_void_p
    libc.readdir64.argtypes, libc.readdir64.restype = [ctypes.c_void_p], ctypes.POINTER(Dirent64)
    libc.telldir.argtypes, libc.telldir.restype = [ctypes.c_void_p], ctypes.c_long
    libc.seekdir.argtypes, libc.seekdir.restype = [ctypes.c_void_p, ctypes.c_long], None
    libc.rewinddir.argtypes, libc.rewinddir.restype = [ctypes.c_void_p], None
    libc.closedir.argtypes, libc.closedir.restype = [ctypes.c_void_p], ctypes.c_int
    return libc


LIBC = _libc()


class Dir:
    """A libc directory stream (DIR*), closed on leaving the with-block."""

    def __init__(self, path):
        self.dirp = LIBC.opendir(os.fsencode(path))
        if not self.dirp:
            e = ctypes.get_errno()
            raise OSError(e, os.strerror(e), path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        LIBC.closedir(self.dirp)

    def read(self):
        """(name, d_ino, d_type) of the next entry, None at the end; OSError
        when readdir fails."""
        ctypes.set_errno(0)
        ent = LIBC.readdir64(self.dirp)
        if not ent:
            e = ctypes.get_errno()
            if e:
                raise OSError(e, os.strerror(e))
            return None
        return ent.contents.d_name, ent.contents.d_ino, ent.contents.d_type

    def read_all(self):
        out = []
        while (entry := self.read()) is not None:
            out.append(entry)
        return out

    def tell(self):
        return LIBC.telldir(self.dirp)

    def seek(self, pos):
        LIBC.seekdir(self.dirp, pos)

    def rewind(self):
        LIBC.rewinddir(self.dirp)


def dtype_of(mode):
    if stat.S_ISDIR(mode):
        return DT_DIR
    if stat.S_ISLNK(mode):
        return DT_LNK
    if stat.S_ISREG(mode):
        return DT_REG
    return None


def make_entries(top, names):
    """Makes top with one entry per name: a directory for names starting with
    "d", an empty file for the others. Creates on a few threads."""
    os.mkdir(top)

    def make(part):
        for name in part:
            path = os.path.join(top, name)
            if name.startswith("d"):
                os.mkdir(path)
            else:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for f in [pool.submit(make, names[i::4]) for i in range(4)]:
            f.result()


def twice(names):
    """The names that occur more than once."""
    return sorted(n for n, k in collections.Counter(names).items() if k > 1)


def mixed_names(count, prefix=""):
    """count names of varying lengths (so entries differ in size), every third
    one a directory."""
    return [f"{'d' if i % 3 == 0 else 'f'}{prefix}{i:05d}-".ljust(8 + i % 61, "x") for i in range(count)]


class ListingTest(harness.MountedClassTestCase):
    EMAIL = "lisa@example.org"
    NICKNAME = "Lisa"
    COUNT = 1000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.top = os.path.join(cls.mnt, "thousand")
            cls.names = mixed_names(cls.COUNT)
            make_entries(cls.top, cls.names)
        except BaseException:
            cls.ws.close()
            raise
        cls.allowed = {os.fsencode(n) for n in cls.names} | DOTS

    def assertSeeksBack(self, top):
        """telldir before every entry, then seekdir to each position (in a
        shuffled order) gives the entry that followed it, and the position
        after the last entry gives the end."""
        with Dir(top) as d:
            positions = []
            while True:
                pos = d.tell()
                entry = d.read()
                positions.append((pos, entry[0] if entry else None))
                if entry is None:
                    break
            self.assertGreater(len(positions), 1)
            random.Random(7).shuffle(positions)
            wrong = []
            for pos, name in positions:
                d.seek(pos)
                entry = d.read()
                got = entry[0] if entry else None
                if got != name:
                    wrong.append((pos, name, got))
            self.assertEqual(wrong[:10], [], f"{len(wrong)} positions led elsewhere (position, expected, got)")

    def test_entries_carry_inode_numbers_and_types_of_lstat(self):
        with os.scandir(self.top) as it:
            scanned = {e.name: e.inode() for e in it}
        with Dir(self.top) as d:
            read = {name: (ino, dtype) for name, ino, dtype in d.read_all() if name not in DOTS}
        self.assertEqual(sorted(scanned), sorted(self.names))
        self.assertEqual(sorted(read), sorted(os.fsencode(n) for n in self.names))
        wrong = []
        for name in self.names:
            st = os.lstat(os.path.join(self.top, name))
            ino, dtype = read[os.fsencode(name)]
            if scanned[name] != st.st_ino or ino != st.st_ino or dtype != dtype_of(st.st_mode):
                wrong.append((name, st.st_ino, scanned[name], ino, dtype_of(st.st_mode), dtype))
        self.assertEqual(wrong[:5], [],
                         f"{len(wrong)} entries differ from lstat (name, st_ino, scandir ino, d_ino, type, d_type)")

    def test_telldir_at_every_position_seeks_back_to_the_same_entry(self):
        self.assertSeeksBack(self.top)

    def test_seekdir_to_positions_never_handed_out_invents_no_name(self):
        # Values across the whole 64-bit range, and small ones where byte
        # offsets into a listing would land.
        rng = random.Random(20261215)
        values = [rng.randint(-2**63, 2**63 - 1) for _ in range(5000)] + [rng.randrange(1 << 16) for _ in range(5000)]
        invented, errors = [], 0
        with Dir(self.top) as d:
            for pos in values:
                d.seek(pos)
                try:
                    entry = d.read()
                except OSError:
                    errors += 1  # an error is an acceptable answer to a bad position
                    continue
                if entry is not None and entry[0] not in self.allowed:
                    invented.append((pos, entry[0]))
        self.assertEqual(invented[:10], [], f"{len(invented)} seeks produced names not in the directory")
        # The volume still lists the directory whole afterwards.
        self.assertEqual(sorted(os.listdir(self.top)), sorted(self.names))

    def test_directory_changed_under_an_open_handle(self):
        def add(top, names):
            new = [f"new-{i:04d}-".ljust(20 + i % 40, "n") for i in range(150)]
            for n in new:
                os.close(os.open(os.path.join(top, n), os.O_WRONLY | os.O_CREAT, 0o644))
            return set(new), set()

        def remove(top, names):
            gone = names[::4]  # entries already read and entries still ahead
            for n in gone:
                (os.rmdir if n.startswith("d") else os.unlink)(os.path.join(top, n))
            return set(), set(gone)

        def rename(top, names):
            moved = names[1::5]
            for n in moved:
                os.rename(os.path.join(top, n), os.path.join(top, "moved-" + n))
            return {"moved-" + n for n in moved}, set(moved)

        def rename_over(top, names):
            files = [n for n in names if n.startswith("f")]
            pairs = list(zip(files[0::6], files[1::6]))
            for src, dst in pairs:
                os.rename(os.path.join(top, src), os.path.join(top, dst))
            # A replaced name is touched: it may show once, with either node.
            targets = {dst for _, dst in pairs}
            return targets, {src for src, _ in pairs} | targets

        def both(top, names):
            added, _ = add(top, names)
            _, removed = remove(top, names)
            return added, removed

        changes = [("added", add), ("removed", remove), ("renamed", rename), ("renamed over others", rename_over),
                   ("added and removed", both)]
        for label, change in changes:
            with self.subTest(label):
                top = os.path.join(self.mnt, "changing-" + label.replace(" ", "-"))
                names = mixed_names(400, "c")
                make_entries(top, names)
                with Dir(top) as d:
                    seen = [d.read()[0] for _ in range(40)]
                    added, removed = change(top, names)
                    seen += [name for name, _, _ in d.read_all()]
                    seen = [os.fsdecode(n) for n in seen if n not in DOTS]
                    now = (set(names) - removed) | added
                    self.assertEqual(twice(seen), [], "listed twice")
                    self.assertEqual(sorted(set(seen) - set(names) - added), [], "invented names")
                    # Entries that stayed untouched throughout are listed.
                    self.assertEqual(sorted(set(names) - removed - set(seen)), [], "untouched entries missing")
                    # A rewound handle lists the directory as it is now, with
                    # each entry's inode number and type as lstat gives them.
                    d.rewind()
                    again = {os.fsdecode(n): (ino, dtype) for n, ino, dtype in d.read_all() if n not in DOTS}
                    self.assertEqual(sorted(again), sorted(now))
                    for n, (ino, dtype) in again.items():
                        st = os.lstat(os.path.join(top, n))
                        self.assertEqual((ino, dtype), (st.st_ino, dtype_of(st.st_mode)), n)

    def test_paged_listing_of_a_large_directory(self):
        # More entries than the server answers in one page.
        top = os.path.join(self.mnt, "large")
        names = mixed_names(12_000, "p")
        make_entries(top, names)
        with os.scandir(top) as it:
            listed = [e.name for e in it]
        self.assertEqual(twice(listed)[:10], [], "listed twice")
        self.assertEqual(sorted(listed), sorted(names))
        self.assertSeeksBack(top)


if __name__ == "__main__":
    unittest.main()
