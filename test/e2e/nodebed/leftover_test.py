"""The node test beds leave nothing behind: the C++ kit's suite and this
folder's Python suite, run twice in a row and then twice at once, with a
temporary directory of their own as TMPDIR. Each bed reports what it made
on a "nodebed: {...}" line; afterwards none of it may remain: no process,
no mount, no cgroup, no directory."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = re.compile(r"nodebed: (\{.*\})$", re.M)


def suites():
    cpp = os.environ.get("UNICORV_NODEBED_TEST")
    if not cpp:
        raise unittest.SkipTest("UNICORV_NODEBED_TEST (the C++ kit's test binary) is not set")
    return [[cpp], [sys.executable, "-m", "unittest", "nodebed_test"]]


def processes_mentioning(text):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(name))
            except OSError:
                pass
    return found


def mounts_under(d):
    with open("/proc/self/mountinfo") as f:
        return [l.split()[4] for l in f if l.split()[4].startswith(d)]


def cgroups_named(name):
    root = "/sys/fs/cgroup"
    return [p for p in [os.path.join(root, c, name) for c in os.listdir(root)] + [os.path.join(root, name)]
            if os.path.isdir(p)]


class LeftoverTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="unicorv-leftover-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.reports = []

    def start(self, argv):
        return subprocess.Popen(argv, cwd=HERE, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)

    def finish(self, proc, argv):
        out, _ = proc.communicate(timeout=600)
        self.assertEqual(proc.returncode, 0, "%s failed:\n%s" % (argv, out[-4000:]))
        beds = [json.loads(m) for m in REPORT.findall(out)]
        self.assertTrue(beds, "%s reported no bed" % argv)
        self.reports += beds

    def assert_nothing_left(self):
        self.assertTrue(self.reports)
        for bed in self.reports:
            self.assertTrue(bed["dir"].startswith(self.tmp + "/"), bed["dir"])
            if "cgroup_parent" in bed:
                self.assertEqual(cgroups_named(bed["cgroup_parent"]), [], bed)
            for pid in (bed["pid"], bed.get("engine_pid"), bed.get("containerd_pid")):
                if pid:
                    self.assertFalse(os.path.exists("/proc/%d" % pid) and self.tmp.encode() in
                                     open("/proc/%d/cmdline" % pid, "rb").read(), "process %d of %s" % (pid, bed))
        self.assertEqual(processes_mentioning(self.tmp), [])
        self.assertEqual(mounts_under(self.tmp), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_twice_in_a_row_then_twice_at_once(self):
        for argv in suites():
            for _ in range(2):
                self.finish(self.start(argv), argv)
        self.assert_nothing_left()
        running = [(self.start(argv), argv) for argv in suites() for _ in range(2)]
        for proc, argv in running:
            self.finish(proc, argv)
        self.assert_nothing_left()

    def test_a_killed_suite_still_cleans_up(self):
        # The test process dies at once (SIGKILL) while its engine runs; the
        # bed's own process sees its pipe end and removes everything.
        code = ("import sys, os, signal; sys.path.insert(0, '..'); from lib import nodebed;"
                "e = nodebed.Engine(images=False); print('up', flush=True); os.kill(os.getpid(), signal.SIGKILL)")
        proc = self.start([sys.executable, "-c", code])
        out, _ = proc.communicate(timeout=600)
        self.assertIn("up", out)
        self.reports += [json.loads(m) for m in REPORT.findall(out)]
        # The clean-up runs after the death: wait for it, with a deadline.
        import time
        deadline = time.monotonic() + 120
        while (os.listdir(self.tmp) or processes_mentioning(self.tmp)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
