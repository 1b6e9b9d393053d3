"""File contents on a real mount, driven with ordinary tools (cp, dd, truncate,
sha256sum, shell appends) and with plain system calls: copies in and out,
truncation, appends, overwrites, sparse writes, a seeded random workload
against a local reference file, two writers at once, a server restart and the
digest-only re-read after a remount."""

import errno
import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

from vorntest import harness
from vorntest.harness import check_output

KIB = 1024
MIB = 1024 * KIB


def sha256_tool(path):
    """The file's SHA-256 digest as sha256sum reads it."""
    return check_output(["sha256sum", path], timeout=600).split()[0]


def sha256_local(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def random_file(path, size, seed):
    """A local file of size pseudo-random bytes (the same bytes for the same seed)."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


def drop_page_cache():
    """Asks the kernel to forget cached pages, so reads reach the file system (root only)."""
    try:
        subprocess.run(["sync"], timeout=120)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass  # a fresh open of a FUSE file drops its pages anyway


def server_bytes_sent(port):
    """Bytes the server has sent on its established connections (from ss), or
    None when ss cannot tell."""
    try:
        out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout.decode()
    except (OSError, subprocess.TimeoutExpired):
        return None
    sent = re.findall(r"bytes_sent:(\d+)", out)
    if not sent:
        return None
    return sum(int(n) for n in sent)


def process_wchar(pid):
    """Bytes the process has written by system calls (sockets included)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise AssertionError("no wchar in /proc/<pid>/io")


class MountedContentsTest(harness.MountedClassTestCase):
    """One enrolled, mounted client shared by the tests of this class."""

    EMAIL = "carla@example.org"
    NICKNAME = "Carla"
    PASSWORD = "pw"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.local = os.path.join(cls.ws.tmp, "local")
        os.makedirs(cls.local, exist_ok=True)

    def m(self, name):
        return os.path.join(self.mnt, name)

    def l(self, name):
        return os.path.join(self.local, name)

    def client_log(self):
        return "\nvorncli log (end):\n" + self.cli.log()[-3000:]

    def sh(self, *cmd, timeout=600):
        try:
            return check_output(list(cmd), timeout=timeout)
        except AssertionError as e:
            raise AssertionError(str(e) + self.client_log()) from None

    def assertSameFile(self, mounted, local):
        self.assertEqual(os.stat(mounted).st_size, os.stat(local).st_size, mounted)
        self.assertEqual(sha256_tool(mounted), sha256_local(local), mounted + self.client_log())

    # ---- the largest file ----

    def test_write_past_the_largest_file_is_efbig_and_keeps_what_was_written(self):
        f = self.m("limit.bin")
        limit = 1 << 52  # 2^40 blocks of 4096 bytes
        fd = os.open(f, os.O_CREAT | os.O_WRONLY | os.O_TRUNC)
        try:
            os.write(fd, b"written first")
            for offset in (limit, 1 << 62):
                with self.assertRaises(OSError) as e:
                    os.pwrite(fd, b"z", offset)
                self.assertEqual(e.exception.errno, errno.EFBIG, offset)
            self.assertEqual(os.pwrite(fd, b"xyz", limit - 2), 2)
        finally:
            os.close(fd)  # pushes what is buffered: would fail with EIO if a block lay past the limit
        self.assertEqual(os.stat(f).st_size, limit)
        with open(f, "rb") as back:
            self.assertEqual(back.read(13), b"written first")
            back.seek(limit - 2)
            self.assertEqual(back.read(), b"xy")
        os.unlink(f)

    # ---- copies in and out ----

    def test_copy_in_and_out_byte_identical(self):
        for size in (0, 1, 4095, 4096, 4097, 5000, 8192, 128 * KIB + 1, 3 * MIB + 17):
            with self.subTest(size=size):
                name = f"copy_{size}.bin"
                random_file(self.l(name), size, seed=size)
                self.sh("cp", self.l(name), self.m(name))
                self.assertSameFile(self.m(name), self.l(name))
                back = self.l(name + ".back")
                self.sh("cp", self.m(name), back)
                self.sh("cmp", back, self.l(name))

    def test_large_file_copied_in_and_out(self):
        size = 256 * MIB
        random_file(self.l("large.bin"), size, seed=256)
        want = sha256_local(self.l("large.bin"))
        self.sh("cp", self.l("large.bin"), self.m("large.bin"))
        self.assertEqual(os.stat(self.m("large.bin")).st_size, size)
        drop_page_cache()
        self.assertEqual(sha256_tool(self.m("large.bin")), want, self.client_log())
        self.sh("cp", self.m("large.bin"), self.l("large.back"))
        self.assertEqual(sha256_local(self.l("large.back")), want, self.client_log())
        os.unlink(self.l("large.back"))

    # ---- truncation ----

    def test_truncate_up_and_down_not_open(self):
        random_file(self.l("tr.bin"), 10000, seed=1)
        self.sh("cp", self.l("tr.bin"), self.m("tr.bin"))
        ref = bytearray(read_all(self.l("tr.bin")))
        for size in (5000, 8192, 10000, 0, 5000, 6000, 20000, 8192, 16384, 4096, 4095, 4097, 1, 3 * MIB + 5, 100):
            with self.subTest(size=size):
                self.sh("truncate", "-s", str(size), self.m("tr.bin"))
                ref = ref[:size] + bytes(max(0, size - len(ref)))
                self.assertEqual(os.stat(self.m("tr.bin")).st_size, size)
                self.assertEqual(read_all(self.m("tr.bin")), bytes(ref))

    def test_truncate_up_and_down_while_open(self):
        random_file(self.l("tro.bin"), 9000, seed=2)
        self.sh("cp", self.l("tro.bin"), self.m("tro.bin"))
        ref = bytearray(read_all(self.l("tro.bin")))
        fd = os.open(self.m("tro.bin"), os.O_RDWR)
        try:
            # Pending writes first, then truncations by handle and by path while open.
            os.pwrite(fd, b"x" * 3000, 8000)
            ref[8000:11000] = b"x" * 3000
            for size, by_path in ((11000, False), (9000, True), (4097, False), (20000, True), (12288, False),
                                  (0, True), (7000, False)):
                with self.subTest(size=size, by_path=by_path):
                    if by_path:
                        self.sh("truncate", "-s", str(size), self.m("tro.bin"))
                    else:
                        os.ftruncate(fd, size)
                    ref = ref[:size] + bytearray(max(0, size - len(ref)))
                    self.assertEqual(os.fstat(fd).st_size, size)
                    self.assertEqual(os.pread(fd, size + 100, 0), bytes(ref))
                    os.pwrite(fd, b"after", size // 2)
                    ref[size // 2:size // 2 + 5] = b"after"
        finally:
            os.close(fd)
        self.assertEqual(read_all(self.m("tro.bin")), bytes(ref))

    # ---- appends, overwrites, sparse files ----

    def test_appends_with_the_shell(self):
        lines = [f"line {i} " + "x" * (i * 37 % 300) for i in range(200)]
        for line in lines:
            subprocess.run(["sh", "-c", f"printf '%s\\n' \"$1\" >> \"$2\"", "sh", line, self.m("appended.txt")],
                           check=True)
        self.assertEqual(read_all(self.m("appended.txt")).decode(), "".join(l + "\n" for l in lines))
        # Appends through one descriptor opened with O_APPEND.
        with open(self.m("appended.txt"), "ab") as f:
            for i in range(100):
                f.write(b"%d," % i)
                f.flush()
        self.assertTrue(read_all(self.m("appended.txt")).endswith(b",".join(b"%d" % i for i in range(100)) + b","))

    def test_overwrites_in_the_middle(self):
        random_file(self.l("mid.bin"), 64 * KIB + 123, seed=3)
        self.sh("cp", self.l("mid.bin"), self.m("mid.bin"))
        self.sh("cp", self.l("mid.bin"), self.l("mid.ref"))
        patches = [(0, 1), (1, 10), (4095, 2), (4096, 4096), (2048, 8192), (10000, 30000), (65536, 123),
                   (64 * KIB + 100, 23), (30000, 1)]
        for i, (at, n) in enumerate(patches):
            data = bytes((i * 31 + k) % 251 for k in range(n))
            for path in (self.m("mid.bin"), self.l("mid.ref")):
                with open(path, "r+b") as f:
                    f.seek(at)
                    f.write(data)
        # dd with conv=notrunc, as a tool would patch a file.
        random_file(self.l("patch"), 5000, seed=4)
        for path in (self.m("mid.bin"), self.l("mid.ref")):
            self.sh("dd", f"if={self.l('patch')}", f"of={path}", "bs=1000", "seek=7", "conv=notrunc", "status=none")
        self.assertSameFile(self.m("mid.bin"), self.l("mid.ref"))

    def test_sparse_writes_far_past_the_end(self):
        path = self.m("sparse.bin")
        with open(path, "wb") as f:
            f.write(b"head" * 1250)  # 5000 bytes: a short last block
        fd = os.open(path, os.O_RDWR)
        try:
            far = [(20000, b"A" * 100), (1 * MIB + 7, b"B" * 5000), (3 * 1024 * MIB, b"C" * 10),
                   (40 * 1024 * MIB + 4093, b"D" * 9)]
            for at, data in far:
                self.assertEqual(os.pwrite(fd, data, at), len(data))
            end = far[-1][0] + len(far[-1][1])
            self.assertEqual(os.fstat(fd).st_size, end)
        finally:
            os.close(fd)
        self.assertEqual(os.stat(path).st_size, end)
        fd = os.open(path, os.O_RDONLY)
        try:
            self.assertEqual(os.pread(fd, 5000, 0), b"head" * 1250)
            self.assertEqual(os.pread(fd, 15000, 5000), bytes(15000))
            for at, data in far:
                self.assertEqual(os.pread(fd, len(data) + 8192, at - 4096),
                                 bytes(4096) + data + bytes(min(4096, end - at - len(data))))
            self.assertEqual(os.pread(fd, 100, end), b"")
            self.assertEqual(os.pread(fd, 100, end + 10 * MIB), b"")
        finally:
            os.close(fd)
        os.unlink(path)

    # ---- a seeded random workload ----

    def test_random_operations_match_a_reference_file(self):
        seed = int(os.environ.get("VORN_E2E_SEED", random.randrange(1 << 32)))
        rng = random.Random(seed)
        mpath, lpath = self.m("random.bin"), self.l("random.ref")
        for p in (mpath, lpath):
            open(p, "wb").close()
        fds = []  # pairs (mounted fd, local fd)
        history = []

        def fail(msg):
            self.fail(f"{msg}\nseed {seed} (rerun with VORN_E2E_SEED={seed}); last operations:\n  " +
                      "\n  ".join(history[-15:]))

        def offset():
            block = rng.randrange(0, 48)
            kind = rng.randrange(4)
            if kind == 0:
                return block * 4096
            if kind == 1:
                return block * 4096 + rng.randrange(3)
            if kind == 2:
                return max(0, block * 4096 - rng.randrange(1, 3))
            return rng.randrange(0, 49 * 4096)

        def length():
            kind = rng.randrange(4)
            if kind == 0:
                return rng.randrange(1, 17)
            if kind == 1:
                return 4096 * rng.randrange(1, 4)
            if kind == 2:
                return rng.randrange(1, 3 * 4096)
            return rng.randrange(1, 40 * 4096)

        try:
            for op in range(3000):
                if not fds or (len(fds) < 3 and rng.random() < 0.03):
                    fds.append((os.open(mpath, os.O_RDWR), os.open(lpath, os.O_RDWR)))
                    history.append("open")
                    continue
                mfd, lfd = fds[rng.randrange(len(fds))]
                r = rng.random()
                if r < 0.35:
                    at, n = offset(), length()
                    data = rng.randbytes(n)
                    history.append(f"pwrite {n} at {at}")
                    if os.pwrite(mfd, data, at) != n or os.pwrite(lfd, data, at) != n:
                        fail("short write")
                elif r < 0.75:
                    at, n = offset(), length()
                    history.append(f"pread {n} at {at}")
                    got, want = os.pread(mfd, n, at), os.pread(lfd, n, at)
                    if got != want:
                        fail(f"read {n} at {at}: {len(got)} bytes differ from the reference's {len(want)}")
                elif r < 0.85:
                    size = rng.choice([offset(), rng.randrange(0, 50 * 4096)])
                    if rng.random() < 0.5:
                        history.append(f"ftruncate {size}")
                        os.ftruncate(mfd, size)
                    else:
                        history.append(f"truncate {size} by path")
                        os.truncate(mpath, size)
                    os.ftruncate(lfd, size)
                elif r < 0.9:
                    history.append("fstat")
                    if os.fstat(mfd).st_size != os.fstat(lfd).st_size:
                        fail(f"size {os.fstat(mfd).st_size} != {os.fstat(lfd).st_size}")
                else:
                    history.append("close")
                    fds.remove((mfd, lfd))
                    os.close(mfd)
                    os.close(lfd)
        finally:
            for mfd, lfd in fds:
                os.close(mfd)
                os.close(lfd)
        if read_all(mpath) != read_all(lpath):
            fail("the whole file differs from the reference")
        drop_page_cache()
        if sha256_tool(mpath) != sha256_local(lpath):
            fail("the file read afresh differs from the reference")

    # ---- concurrency ----

    def test_two_processes_on_different_files_at_once(self):
        script = (
            "import os, random, sys\n"
            "path, seed = sys.argv[1], int(sys.argv[2])\n"
            "rng = random.Random(seed)\n"
            "data = rng.randbytes(24 * 1024 * 1024 + 999)\n"
            "with open(path, 'wb') as f:\n"
            "    for i in range(0, len(data), 65536):\n"
            "        f.write(data[i:i + 65536])\n"
            "fd = os.open(path, os.O_RDWR)\n"
            "for _ in range(300):\n"
            "    at = rng.randrange(len(data))\n"
            "    chunk = rng.randbytes(rng.randrange(1, 20000))\n"
            "    os.pwrite(fd, chunk, at)\n"
            "    data = data[:at] + chunk + data[at + len(chunk):]\n"
            "    if os.pread(fd, 5000, at) != data[at:at + 5000]: sys.exit('read back differs')\n"
            "os.close(fd)\n"
            "with open(path, 'rb') as f:\n"
            "    if f.read() != data: sys.exit('file differs')\n"
        )
        procs = [subprocess.Popen(["python3", "-c", script, self.m(f"proc{i}.bin"), str(i)], stderr=subprocess.PIPE)
                 for i in (1, 2)]
        for p in procs:
            _, err = p.communicate(timeout=600)
            self.assertEqual(p.returncode, 0, err.decode(errors="replace"))

    def test_several_writers_on_one_file_at_once(self):
        # Four processes write interleaved pieces of one file through their own
        # descriptors; the pieces are not block-aligned, so neighbours share
        # blocks and each write merges into a block another writer is changing.
        script = (
            "import os, sys\n"
            "path, w, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
            "fd = os.open(path, os.O_WRONLY)\n"
            "for i in range(w, n, 4):\n"
            "    os.pwrite(fd, bytes([65 + w]) * 10007, i * 10007)\n"
            "    if i % 40 == w: os.fsync(fd)\n"
            "os.close(fd)\n"
        )
        pieces = 4 * 600
        path = self.m("shared.bin")
        open(path, "wb").close()
        procs = [subprocess.Popen(["python3", "-c", script, path, str(w), str(pieces)], stderr=subprocess.PIPE)
                 for w in range(4)]
        for p in procs:
            _, err = p.communicate(timeout=600)
            self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        want = b"".join(bytes([65 + i % 4]) * 10007 for i in range(pieces))
        self.assertEqual(read_all(path), want)
        drop_page_cache()
        self.assertEqual(hashlib.sha256(read_all(path)).hexdigest(), hashlib.sha256(want).hexdigest())


class ServerAndMountChangesTest(harness.E2ETestCase):
    """Contents that must outlive a server restart and a remount."""

    def enrolled(self):
        srv = self.start_server()
        code = srv.add_user("rob@example.org", "Rob")
        return srv, self.enrol(srv, code, "pw")

    def test_written_closed_server_restarted_read_back(self):
        srv, cli = self.enrolled()
        local = os.path.join(self.tmp, "keep.bin")
        random_file(local, 5 * MIB + 3, seed=5)
        check_output(["cp", local, os.path.join(cli.mountpoint, "keep.bin")])
        with open(os.path.join(cli.mountpoint, "small.txt"), "w") as f:
            f.write("survives")
        srv.stop()
        harness.wait_for(lambda: "connection lost" in cli.log(), 30, what="the lost connection")
        self.assertTrue(harness.is_mounted(cli.mountpoint), "the volume stays mounted across the restart")
        srv.start()
        harness.wait_for(lambda: cli.banner_count() == 2, 60, what="the reconnection")
        self.assertTrue(harness.is_mounted(cli.mountpoint))
        drop_page_cache()  # read from the server, not from the kernel's cache of the mount
        self.assertEqual(sha256_tool(os.path.join(cli.mountpoint, "keep.bin")), sha256_local(local))
        self.assertEqual(read_all(os.path.join(cli.mountpoint, "small.txt")), b"survives")

    def test_reread_after_remount_sends_digests_instead_of_blocks(self):
        srv, cli = self.enrolled()
        size = 32 * MIB
        local = os.path.join(self.tmp, "reread.bin")
        random_file(local, size, seed=6)
        check_output(["cp", local, os.path.join(cli.mountpoint, "reread.bin")])

        def read_counting(c):
            """Reads the file through a fresh mount's page cache; answers the
            bytes the server sent meanwhile."""
            drop_page_cache()
            before_ss, before_w = server_bytes_sent(srv.port), process_wchar(srv.proc.pid)
            self.assertEqual(sha256_tool(os.path.join(c.mountpoint, "reread.bin")), sha256_local(local))
            after_ss, after_w = server_bytes_sent(srv.port), process_wchar(srv.proc.pid)
            if before_ss is not None and after_ss is not None:
                return after_ss - before_ss
            return after_w - before_w

        first = read_counting(cli)
        self.assertGreater(first, size, "the first read carries the blocks")

        cli.proc.send_signal(signal.SIGINT)
        self.assertEqual(cli.wait_exit(), 0)
        harness.detach_mounts_under(cli.mountpoint)
        again = self.unlock(srv, "pw")
        second = read_counting(again)
        print(f"\nserver bytes for a {size}-byte file: first read {first}, after the remount {second}",
              file=sys.stderr)
        self.assertLessEqual(second, size * 0.02,
                             f"after the remount the server sent {second} bytes for a {size}-byte file")


if __name__ == "__main__":
    unittest.main()
