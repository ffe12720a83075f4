"""A full disk under the real binary: its state directory is a small tmpfs
mounted in a mount namespace this test makes (the root namespace's mounts
are never touched; the tmpfs goes with the namespace). The store starts on
it although a whole 64 MB log segment does not fit, refuses writes with 507
once the disk is filled, keeps answering reads, and writes again once space
is freed; nothing acknowledged is lost across a restart. The same when the
disk fills under the store's backend faster than it measures free space:
its commit is held, and a crash meanwhile loses nothing acknowledged."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from lib.apiproc import Unicorv

TMPFS_MB = 48  # less than one preallocated log segment
NS = "/api/v1/namespaces/default/configmaps"


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    return r.returncode == 0


def config_map(name, size=1000):
    return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name}, "data": {"v": "x" * size}}


class TmpfsStateDir(unittest.TestCase):
    """The binary's state directory on a tmpfs of `tmpfs_mb` in a mount
    namespace of the test."""
    tmpfs_mb = TMPFS_MB

    def setUp(self):
        self.host = tempfile.mkdtemp(prefix="unicorv-diskfull-")
        self.mnt = os.path.join(self.host, "mnt")
        os.mkdir(self.mnt)
        # The namespace's keeper: mounts the tmpfs inside it and holds it
        # while the binary is started and restarted there.
        self.keeper = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=%dm unicorv-test "$0" && echo mounted && exec sleep 100000' % self.tmpfs_mb,
             self.mnt], stdout=subprocess.PIPE, text=True)
        line = self.keeper.stdout.readline()
        if line != "mounted\n":
            self.keeper.kill()
            self.fail("could not mount the tmpfs in a new namespace: %r" % line)
        self.inside = "/proc/%d/root" % self.keeper.pid  # the namespace's view of files
        self.u = Unicorv()
        shutil.rmtree(self.u.state)
        self.u.state = os.path.join(self.mnt, "state")
        self.u.wrap = ["nsenter", "-t", str(self.keeper.pid), "-m", "--"]
        self.u.state_view = self.inside + self.u.state
        self.u.log_dir = self.host

    def tearDown(self):
        if self.u.proc and self.u.proc.poll() is None:
            self.u.kill()
        self.keeper.kill()
        self.keeper.wait()
        self.keeper.stdout.close()
        shutil.rmtree(self.host, ignore_errors=True)

    def free_bytes(self):
        st = os.statvfs(self.inside + self.mnt)
        return st.f_bavail * st.f_frsize

    def fill(self, leave):
        """Fills the tmpfs but for about `leave` bytes; answers the filler's
        path. With nothing left, what the bulk leaves is written full too."""
        filler = self.inside + os.path.join(self.mnt, "filler")
        subprocess.run(["fallocate", "-l", str(self.free_bytes() - max(leave, 1 << 20)), filler], check=True)
        if leave == 0:
            r = subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=4096", "oflag=append", "conv=notrunc"],
                               capture_output=True, text=True)
            self.assertIn("No space left on device", r.stderr)
        return filler

    def create(self, name):
        s, b = self.u.request("POST", NS, config_map(name))
        self.assertEqual(s, 201, b)
        return name

    def create_until_refused(self, prefix, acked):
        """Creates objects until one is refused, which must be for want of
        space; the acknowledged ones join `acked`."""
        deadline = time.time() + 30
        for attempt in range(100000):
            s, b = self.u.request("POST", NS, config_map("%s-%d" % (prefix, attempt)))
            if s != 201:
                break
            acked.append("%s-%d" % (prefix, attempt))
            self.assertLess(time.time(), deadline, "waiting for a refused write")
        self.assertEqual(s, 507, b)
        self.assertIn("no space left on the store's disk", b.get("message", ""), b)

    def expect_reads(self, names):
        for name in names:
            s, b = self.u.request("GET", NS + "/" + name)
            self.assertEqual(s, 200, (name, b))
        s, b = self.u.request("GET", NS)
        self.assertEqual(s, 200, b)
        self.assertIsNone(self.u.proc.poll())


@unittest.skipUnless(can_make_namespaces(), "needs root and mount namespaces")
class DiskFullTest(TmpfsStateDir):
    def test_full_disk_refuses_writes_keeps_reads_and_resumes(self):
        self.u.start()
        self.assertEqual(os.statvfs(self.inside + self.mnt).f_blocks * os.statvfs(self.inside + self.mnt).f_frsize,
                         TMPFS_MB << 20, "the tmpfs is the state directory's file system")
        acked = [self.create("before-%d" % i) for i in range(20)]

        # Fill the disk but for a little, less than the store keeps in reserve.
        filler = self.fill(2 << 20)
        self.assertLess(self.free_bytes(), 4 << 20)
        self.create_until_refused("during", acked)
        # Reads go on, and the process is alive.
        self.expect_reads(acked[:3])

        os.unlink(filler)
        self.u.wait_for(NS, check=lambda s, b: s in (201, 409), method="POST", body=config_map("after"), timeout=30)
        acked.append("after")
        self.assertIsNone(self.u.proc.poll())

        # Nothing acknowledged is lost.
        self.u.interrupt()
        self.u.start()
        self.expect_reads(acked)


@unittest.skipUnless(can_make_namespaces(), "needs root and mount namespaces")
class StartOnFullDiskTest(TmpfsStateDir):
    def test_a_start_on_a_full_disk_says_once_what_is_short_and_where_then_goes_on_once_freed(self):
        self.u.start()
        self.create("before")
        self.u.interrupt()
        filler = self.fill(2 << 20)

        started = {}

        def start():
            try:
                started["out"] = self.u.start(timeout=180)
            except BaseException as e:  # reported by the main thread
                started["error"] = e
        t = threading.Thread(target=start)
        t.start()
        # The store cannot publish itself while the disk is full: it says so,
        # naming the shortage and the directory, and waits. Which write meets
        # the full disk first depends on timing: the member's own log (before
        # it can elect itself), or the proposal that publishes it.
        log_wait = "the store's disk is full ("
        deadline = time.time() + 120
        while "publish error: " not in self.stderr() and log_wait not in self.stderr():
            self.assertTrue(t.is_alive(), started)
            self.assertLess(time.time(), deadline, self.stderr()[-3000:])
            time.sleep(0.2)
        os.unlink(filler)
        t.join()
        self.assertNotIn("error", started, started.get("error"))
        lines = [ln for ln in self.stderr().splitlines() if "publish error: " in ln]
        if not lines:
            waits = [ln for ln in self.stderr().splitlines() if log_wait in ln]
            self.assertEqual(len(waits), 1, waits[:5])
            self.assertIn(self.u.state, waits[0])
            self.assertIn("No space left on device", waits[0])
            self.create("after")
            return
        # Once per cause (the reserve check, a write the log could not save),
        # never once per try.
        self.assertLessEqual(len(lines), 2, lines[:5])
        self.assertEqual(len(set(ln.split("] ", 3)[-1] for ln in lines)), len(lines), lines)
        self.assertIn("no space left on the store's disk", lines[0])
        self.assertRegex(lines[0], r"\d+ bytes free under %s" % re.escape(self.u.state))
        self.create("after")

    def stderr(self):
        with open(os.path.join(self.host, "stderr.log")) as f:
            return f.read()


@unittest.skipUnless(can_make_namespaces(), "needs root and mount namespaces")
class BackendDiskFullTest(TmpfsStateDir):
    # Room for the log's segment and the one prepared after it, so that only
    # the backend meets the full disk.
    tmpfs_mb = 160

    def test_a_full_disk_under_the_backend_holds_its_commit_and_loses_nothing(self):
        # No reserve: the disk fills under the store before it measures it.
        self.u.start("--extra-config", "hoard.DiskReserveBytes=0")
        acked = [self.create("before-%d" % i) for i in range(5)]

        filler = self.fill(0)
        self.create_until_refused("held", acked)
        self.expect_reads(acked)
        self.assertIn("a commit failed for want of space", self.stderr())

        # The backend's next commit saves what it held: writes resume.
        os.unlink(filler)
        self.u.wait_for(NS, check=lambda s, b: s in (201, 409), method="POST", body=config_map("resumed"),
                        timeout=30)
        acked.append("resumed")

        # Held again, then a crash: the log replays what the backend lacks.
        filler = self.fill(0)
        self.create_until_refused("crash", acked)
        self.u.kill()
        os.unlink(filler)
        self.u.start()
        self.expect_reads(acked)
        self.create("after-restart")

    def stderr(self):
        with open(os.path.join(self.host, "stderr.log")) as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
