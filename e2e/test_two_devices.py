"""Two devices of one account: one mount creates, renames, removes and
rewrites entries and changes their modes, times and extended attributes; the
others see each change within the metadata time to live plus a second (at
once with a time to live of 0), never a mix of old and new attributes of one
file, and never stale bytes once the new attributes show. The changing mount
sees its own changes at once.

The second and third devices hold a copy of the first one's key file: a
device enrolled with its own code would have a content key of its own and
could not read the first one's names."""

import errno
import os
import random
import stat
import time
import unittest

from vorntest import harness

PASSWORD = "pw"
TTL = 2


TAG = "user.tag"


def attrs(path):
    """What ls -l and getfattr show of one entry (its TAG attribute, or None),
    or None when the entry is absent."""
    try:
        st = os.lstat(path)
        tag = os.getxattr(path, TAG, follow_symlinks=False)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno != errno.ENODATA:
            raise
        tag = None
    return st.st_ino, st.st_mode, st.st_nlink, st.st_size, st.st_mtime_ns, tag


def data(size, seed):
    return random.Random(seed).randbytes(size)


# Each case: a name, what is there before, the change, the names present and
# absent after it, and the contents the present files must have after it.
CASES = [
    ("create", lambda d: None, lambda d: harness.write_file(f"{d}/new", b"created"), ["new"], [], {"new": b"created"}),
    ("rename", lambda d: harness.write_file(f"{d}/old", data(3000, 1)), lambda d: os.rename(f"{d}/old", f"{d}/renamed"),
     ["renamed"], ["old"], {"renamed": data(3000, 1)}),
    ("rename over", lambda d: (harness.write_file(f"{d}/old", data(3000, 2)), harness.write_file(f"{d}/target", data(9000, 3))),
     lambda d: os.rename(f"{d}/old", f"{d}/target"), ["target"], ["old"], {"target": data(3000, 2)}),
    ("remove", lambda d: harness.write_file(f"{d}/gone", b"x"), lambda d: os.unlink(f"{d}/gone"), [], ["gone"], {}),
    ("rewrite larger", lambda d: harness.write_file(f"{d}/f", data(1000, 4)), lambda d: harness.write_file(f"{d}/f", data(70000, 5)),
     ["f"], [], {"f": data(70000, 5)}),
    ("rewrite smaller", lambda d: harness.write_file(f"{d}/f", data(70000, 6)), lambda d: harness.write_file(f"{d}/f", data(1000, 7)),
     ["f"], [], {"f": data(1000, 7)}),
    ("rewrite same size", lambda d: harness.write_file(f"{d}/f", data(5000, 8)), lambda d: harness.write_file(f"{d}/f", data(5000, 9)),
     ["f"], [], {"f": data(5000, 9)}),
    ("chmod", lambda d: harness.write_file(f"{d}/f", b"m"), lambda d: os.chmod(f"{d}/f", 0o600), ["f"], [], {"f": b"m"}),
    ("set times", lambda d: harness.write_file(f"{d}/f", b"t"), lambda d: os.utime(f"{d}/f", ns=(10**18, 10**18 + 5)),
     ["f"], [], {"f": b"t"}),
    ("set an absent attribute", lambda d: harness.write_file(f"{d}/f", b"x"), lambda d: os.setxattr(f"{d}/f", TAG, b"v1"),
     ["f"], [], {"f": b"x"}),
    ("replace an attribute", lambda d: (harness.write_file(f"{d}/f", b"x"), os.setxattr(f"{d}/f", TAG, b"v1")),
     lambda d: os.setxattr(f"{d}/f", TAG, b"v2"), ["f"], [], {"f": b"x"}),
    ("remove an attribute", lambda d: (harness.write_file(f"{d}/f", b"x"), os.setxattr(f"{d}/f", TAG, b"v1")),
     lambda d: os.removexattr(f"{d}/f", TAG), ["f"], [], {"f": b"x"}),
    ("rename a directory", lambda d: (os.mkdir(f"{d}/sub"), harness.write_file(f"{d}/sub/child", b"c")),
     lambda d: os.rename(f"{d}/sub", f"{d}/moved"), ["moved/child"], ["sub/child"], {"moved/child": b"c"}),
    ("a file in place of a directory", lambda d: os.mkdir(f"{d}/x"),
     lambda d: (os.rmdir(f"{d}/x"), harness.write_file(f"{d}/x", b"now a file")), ["x"], [], {"x": b"now a file"}),
]


def view(d, names):
    """Per name (a path below d): its attributes and whether a listing of d
    names its first component. The attributes come first: a listing hands
    the kernel fresh attributes of every entry, which would hide what the
    caches keep for a name."""
    seen = [(n, attrs(os.path.join(d, n))) for n in names]
    listed = set(os.listdir(d))
    return tuple((n, st, n.split("/")[0] in listed) for n, st in seen)


class TwoDevicesTest(unittest.TestCase):
    """Device A changes entries; device B observes with the same time to
    live, device Z with a time to live of 0."""

    @classmethod
    def setUpClass(cls):
        why = harness.fuse_usable()
        if why:
            raise unittest.SkipTest(f"FUSE is not usable here: {why}")
        cls.ws = harness.Workspace()
        try:
            cls.srv = cls.ws.start_server()
            code = cls.srv.add_user("dev@example.org", "Dev")
            cls.a = cls.ws.enrol(cls.srv, code, PASSWORD, home_name="device-a",
                                 env={"VORNCLI_ATTR_TTL": str(TTL)})
            cls.b = cls.device("device-b", TTL)
            cls.z = cls.device("device-z", 0)
        except BaseException:
            cls.ws.close()
            raise

    @classmethod
    def device(cls, home_name, ttl):
        cls.ws.copy_key_file(cls.a, home_name)
        return cls.ws.unlock(cls.srv, PASSWORD, home_name=home_name, env={"VORNCLI_ATTR_TTL": str(ttl)})

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def logs(self):
        return "".join(f"\n--- {c.home} log:\n{c.log()[-3000:]}" for c in (self.a, self.b, self.z))

    def settle(self, d, names, target, bound, what, old=None):
        """Polls d until its view equals target; fails if that takes longer
        than bound seconds, or, given the old view, if a name's attributes
        are ever neither the old ones nor the target's."""
        began = time.monotonic()
        while (seen := view(d, names)) != target:
            for (n, was, _), (_, new, _), (_, got, _) in zip(old or (), target, seen):
                self.assertIn(got, (was, new), f"{what}: attributes of {n} mix old and new")
            if time.monotonic() - began > bound:
                self.fail(f"{what}: not visible after {bound}s\nseen:   {seen}\ntarget: {target}{self.logs()}")
            time.sleep(0.05)

    def check_cases(self, observer, bound, prefix):
        for label, setup, change, present, absent, contents in CASES:
            with self.subTest(label):
                names = sorted(present + absent)
                name = f"{prefix}-{label.replace(' ', '-')}"
                da, db = (os.path.join(c.mountpoint, name) for c in (self.a, observer))
                os.mkdir(da)
                setup(da)
                # The observer sees the entries as they were, reads the files
                # (so its caches hold the old state), then A changes them.
                before = view(da, names)
                self.settle(db, names, before, bound, "the entries before the change")
                for n in names:
                    if (st := attrs(os.path.join(db, n))) is not None and stat.S_ISREG(st[1]):
                        self.assertEqual(harness.read_file(os.path.join(db, n)), harness.read_file(os.path.join(da, n)))
                change(da)
                after = view(da, names)
                for n, st, listed in after:
                    self.assertEqual((st is not None, listed), (n in present, n in present),
                                     f"A sees its own change to {n} at once")
                for n, want in contents.items():
                    self.assertEqual(after[names.index(n)][1][3], len(want), f"size of {n} on A")
                    self.assertEqual(harness.read_file(os.path.join(da, n)), want, f"content of {n} on A")
                self.settle(db, names, after, bound, "the change", old=before)
                for n, want in contents.items():
                    got = harness.read_file(os.path.join(db, n))
                    self.assertEqual((len(got), got == want), (len(want), True), f"content of {n} on the observer")

    def test_a_file_held_open_on_the_observer_shows_the_change_to_a_new_open(self):
        # A reader that keeps the file open (a log viewer, an editor) while the
        # other device changes it: once the new attributes show, a new open
        # reads the new bytes, as many as the size says.
        changes = [
            ("append", lambda f: harness.append_file(f, data(500, 21)), data(1000, 20) + data(500, 21)),
            ("rewrite smaller", lambda f: harness.write_file(f, data(300, 22)), data(300, 22)),
            ("rewrite same size", lambda f: harness.write_file(f, data(1000, 23)), data(1000, 23)),
        ]
        for label, change, want in changes:
            with self.subTest(label):
                name = "held-" + label.replace(" ", "-")
                da, db = (os.path.join(c.mountpoint, name) for c in (self.a, self.b))
                os.mkdir(da)
                harness.write_file(f"{da}/f", data(1000, 20))
                before = view(da, ["f"])
                self.settle(db, ["f"], before, TTL + 1, "the file before the change")
                with open(f"{db}/f", "rb") as held:
                    self.assertEqual(held.read(), data(1000, 20))
                    change(f"{da}/f")
                    after = view(da, ["f"])
                    self.settle(db, ["f"], after, TTL + 1, "the change", old=before)
                    during = harness.read_file(f"{db}/f")
                after_close = harness.read_file(f"{db}/f")
                self.assertEqual([(len(got), got == want) for got in (during, after_close)], [(len(want), True)] * 2,
                                 "(bytes, right bytes) of a new open while one is held, then after it closed")

    def test_a_file_read_late_in_the_time_to_live_still_shows_the_change_in_time(self):
        # Reading a file makes the kernel ask for its attributes again. Asked
        # just before the observer's own copy expires, they must not be kept
        # for another whole time to live: the change still shows within the
        # time to live plus a second of being made.
        da, db = (os.path.join(c.mountpoint, "late") for c in (self.a, self.b))
        os.mkdir(da)
        harness.write_file(f"{da}/f", data(2000, 10))
        self.settle(db, ["f"], view(da, ["f"]), TTL + 1, "the file before the change")
        time.sleep(TTL + 0.2)  # whatever the observer holds has expired
        old = attrs(f"{db}/f")  # fetched afresh
        harness.write_file(f"{da}/f", data(3000, 11))
        changed = time.monotonic()
        new = attrs(f"{da}/f")
        time.sleep(TTL - 0.3)
        harness.read_file(f"{db}/f")
        while (got := attrs(f"{db}/f")) != new:
            self.assertIn(got, (old, new), "attributes of f mix old and new")
            if time.monotonic() - changed > TTL + 1:
                self.fail(f"the change is not visible after {TTL + 1}s: {got} instead of {new}")
            time.sleep(0.05)
        self.assertEqual(harness.read_file(f"{db}/f"), data(3000, 11))

    def test_another_device_sees_changes_within_the_time_to_live(self):
        self.check_cases(self.b, TTL + 1, "ttl")

    def test_without_caching_another_device_sees_changes_at_once(self):
        self.check_cases(self.z, 0, "nocache")


if __name__ == "__main__":
    unittest.main()
