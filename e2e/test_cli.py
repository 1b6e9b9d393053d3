"""The programs' own command lines: --help and --version of vorncli, vornctl
and vornsrv, and a client stopped with Ctrl-C or a signal that unmounts
once, without libfuse complaining about a second unmount."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from vorntest import harness

VERSION = re.compile(r"^(vorncli|vornctl|vornsrv) \d+\.\d+\.\d+\n$")


def vornctl_path():
    return harness.program("VORNCTL", "vornctl/vornctl")


class HelpAndVersionTest(unittest.TestCase):
    """Runs without FUSE: nothing is mounted, nothing made in HOME."""

    def run_program(self, exe, args):
        with tempfile.TemporaryDirectory(prefix="vorn-cli.") as home:
            r = subprocess.run([exe] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=30, env={"HOME": home, "PATH": os.defpath})
            self.assertEqual(os.listdir(home), [], f"{args} made something in HOME")
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_help_and_version(self):
        programs = {"vorncli": harness.vorncli_path(), "vornsrv": harness.vornsrv_path(),
                    "vornctl": vornctl_path()}
        # (program, arguments, what the help starts with; None: the version line)
        cases = [
            ("vorncli", ["--help"], "usage: vorncli"),
            ("vorncli", ["-h"], "usage: vorncli"),
            # FUSE options before the flag are skipped, also a -o value.
            ("vorncli", ["-o", "ro", "-s", "--help"], "usage: vorncli"),
            ("vorncli", ["--version"], None),
            ("vorncli", ["-V"], None),
            ("vornsrv", ["--help"], "usage: vornsrv COMMAND"),
            ("vornsrv", ["serve", "--help"], "usage: vornsrv serve"),
            ("vornsrv", ["--version"], None),
            ("vornsrv", ["-V"], None),
            ("vornctl", ["--help"], "usage: vornctl status"),
            ("vornctl", ["status", "--help"], "usage: vornctl status"),
            ("vornctl", ["key", "export", "x", "--help"], "usage: vornctl key export"),
            ("vornctl", ["--version"], None),
        ]
        versions = set()
        for name, args, start in cases:
            with self.subTest(program=name, args=args):
                status, out, err = self.run_program(programs[name], args)
                self.assertEqual((status, err), (0, ""))
                if start is None:
                    self.assertRegex(out, VERSION)
                    self.assertTrue(out.startswith(name + " "), out)
                    versions.add(out.split()[1])
                else:
                    self.assertTrue(out.startswith(start), out)
        self.assertEqual(len(versions), 1, "one version for all three programs")

        # What the help promises is there: every setting of the client, the
        # commands of vornctl.
        _, out, _ = self.run_program(programs["vorncli"], ["--help"])
        for setting in ["VORNSRV_HOST", "VORNSRV_PORT", "VORNSRV_NAME", "VORNCLI_KEY", "VORNCLI_CACHE",
                        "VORNCLI_CACHE_LIMIT", "VORNCLI_RECONNECT_WAIT", "VORNCLI_ATTR_TTL",
                        "VORNCLI_PUSH_WINDOW", "VORNCLI_PUSH_TOTAL", "VORNCLI_READ_CACHE", "TRACE_PATTERN"]:
            self.assertIn(setting, out)
        _, out, _ = self.run_program(programs["vornctl"], ["--help"])
        for command in ["status [--json] [--wait]", "key export FILE", "key import FILE", "--passphrase-file"]:
            self.assertIn(command, out)

    def test_usage_errors(self):
        for exe, args in [(vornctl_path(), []), (vornctl_path(), ["bogus"]), (harness.vornsrv_path(), [])]:
            with self.subTest(args=args):
                status, out, err = self.run_program(exe, args)
                self.assertEqual(status, 2)
                self.assertIn("vorn", err)

    def test_manual_pages_built_beside_the_programs(self):
        for exe, page in [(harness.vorncli_path(), "vorncli.1.gz"), (harness.vornsrv_path(), "vornsrv.8.gz"),
                          (vornctl_path(), "vornctl.1.gz")]:
            path = os.path.join(os.path.dirname(exe), page)
            with self.subTest(page=page):
                text = subprocess.run(["zcat", path], stdout=subprocess.PIPE, check=True).stdout.decode()
                self.assertTrue(text.startswith(".TH "), text[:80])
                self.assertIn('.SH "SYNOPSIS"', text)
                if page.startswith("vorncli"):
                    self.assertIn("VORNCLI_PUSH_WINDOW", text.replace("\\", ""))
                if shutil.which("groff"):
                    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=text.encode(),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                    self.assertEqual((r.returncode, r.stderr.decode()), (0, ""), "groff warns about the page")


class InterruptTest(harness.E2ETestCase):
    def test_every_way_of_stopping_unmounts_once_and_quietly(self):
        srv = self.start_server()
        code = srv.add_user("ida@example.org", "Ida")
        ways = [
            ("Ctrl-C on the terminal", lambda c: c.send("\x03")),
            ("SIGINT", lambda c: c.proc.send_signal(signal.SIGINT)),
            ("SIGTERM", lambda c: c.proc.send_signal(signal.SIGTERM)),
            ("SIGHUP", lambda c: c.proc.send_signal(signal.SIGHUP)),
        ]
        for n, (way, stop) in enumerate(ways):
            with self.subTest(way=way):
                c = self.enrol(srv, code, "pw") if n == 0 else self.unlock(srv, "pw")
                harness.write_file(os.path.join(c.mountpoint, f"before-{n}"), b"kept\n")
                stop(c)
                self.assertEqual(c.wait_exit(), 0)
                self.assertFalse(harness.is_mounted(c.mountpoint))
                log = c.log()
                self.assertNotIn("failed to unmount", log)
                self.assertNotRegex(log, r"(?m)^fuse(rmount3?)?: ", "libfuse or fusermount complained")
                self.assertNotIn("forcing the unmount", log)
        again = self.unlock(srv, "pw")
        self.assertEqual(sorted(os.listdir(again.mountpoint)), [f"before-{n}" for n in range(len(ways))])


if __name__ == "__main__":
    unittest.main()
