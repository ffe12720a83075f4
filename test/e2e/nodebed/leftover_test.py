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
import time
import unittest

from lib import nodebed  # noqa: E402,F401  (puts scripts/ on the path)
import node_engine  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = re.compile(r"nodebed: (\{.*\})$", re.M)


def suites():
    cpp = os.environ.get("UNICORV_NODEBED_TEST")
    if not cpp:
        raise RuntimeError("UNICORV_NODEBED_TEST (the C++ kit's test binary) is not set")
    return [[cpp], [sys.executable, "-m", "unittest", "nodebed_test"]]


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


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
                self.assertEqual(node_engine.cgroup_dirs(bed["cgroup_parent"]), [], bed)
        # The engines, containerd and shims carry the bed's directory on
        # their command lines; the beds' own processes are looked for by id.
        self.assertEqual(node_engine.pids_mentioning(self.tmp), [])
        for bed in self.reports:
            self.assertNotIn(b"node_engine.py", cmdline(bed["pid"]), "the bed process of %s" % bed["dir"])
        self.assertEqual(node_engine.mounts_under(self.tmp), [])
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
        # The test process dies at once (SIGKILL), once while its engine
        # runs and once while the engine is still starting; the bed's own
        # process sees its pipes end and removes everything.
        started = ("e = nodebed.Engine(images=False); print('up', flush=True)")
        starting = ("p = subprocess.Popen([sys.executable, os.path.join(nodebed.SCRIPTS, 'node_engine.py'), 'serve',"
                    " '--engine'], stdin=subprocess.PIPE, stdout=subprocess.PIPE); print('up', flush=True)")
        for when, step in (("running", started), ("starting", starting)):
            code = ("import os, signal, subprocess, sys; from lib import nodebed; " +
                    step + "; os.kill(os.getpid(), signal.SIGKILL)")
            # communicate() returns once the bed, which holds the same
            # standard error, has ended too.
            out, _ = self.start([sys.executable, "-c", code]).communicate(timeout=600)
            self.assertIn("up", out, when)
            self.reports += [json.loads(m) for m in REPORT.findall(out)]
            self.assertTrue(self.reports, "%s: the bed reported nothing:\n%s" % (when, out))
            deadline = time.monotonic() + 120
            while (os.listdir(self.tmp) or node_engine.pids_mentioning(self.tmp)) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
