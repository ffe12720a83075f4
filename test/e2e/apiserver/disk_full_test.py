"""A full disk under the real binary: its state directory is a small tmpfs
mounted in a mount namespace this test makes (the root namespace's mounts
are never touched; the tmpfs goes with the namespace). The store starts on
it although a whole 64 MB log segment does not fit, refuses writes with 507
once the disk is filled, keeps answering reads, and writes again once space
is freed; nothing acknowledged is lost across a restart."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from lib.apiproc import Unicorv

TMPFS_MB = 48  # less than one preallocated log segment


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    return r.returncode == 0


def config_map(name, size=1000):
    return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name}, "data": {"v": "x" * size}}


@unittest.skipUnless(can_make_namespaces(), "needs root and mount namespaces")
class DiskFullTest(unittest.TestCase):
    def setUp(self):
        self.host = tempfile.mkdtemp(prefix="unicorv-diskfull-")
        self.mnt = os.path.join(self.host, "mnt")
        os.mkdir(self.mnt)
        # The namespace's keeper: mounts the tmpfs inside it and holds it
        # while the binary is started and restarted there.
        self.keeper = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=%dm unicorv-test "$0" && echo mounted && exec sleep 100000' % TMPFS_MB,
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

    def test_full_disk_refuses_writes_keeps_reads_and_resumes(self):
        self.u.start()
        self.assertEqual(os.statvfs(self.inside + self.mnt).f_blocks * os.statvfs(self.inside + self.mnt).f_frsize,
                         TMPFS_MB << 20, "the tmpfs is the state directory's file system")
        ns = "/api/v1/namespaces/default/configmaps"
        acked = []
        for i in range(20):
            s, b = self.u.request("POST", ns, config_map("before-%d" % i))
            self.assertEqual(s, 201, b)
            acked.append("before-%d" % i)

        # Fill the disk but for a little, less than the store keeps in reserve.
        filler = self.inside + os.path.join(self.mnt, "filler")
        subprocess.run(["fallocate", "-l", str(self.free_bytes() - (2 << 20)), filler], check=True)
        self.assertLess(self.free_bytes(), 4 << 20)

        deadline = time.time() + 30
        attempt = 0
        while True:
            s, b = self.u.request("POST", ns, config_map("during-%d" % attempt))
            if s == 201:
                acked.append("during-%d" % attempt)
            else:
                break
            attempt += 1
            self.assertLess(time.time(), deadline, "waiting for a refused write")
        self.assertEqual(s, 507, b)
        self.assertIn("no space left on the store's disk", b.get("message", ""), b)
        # Reads go on, and the process is alive.
        for name in acked[:3]:
            s, b = self.u.request("GET", ns + "/" + name)
            self.assertEqual(s, 200, b)
        s, b = self.u.request("GET", ns)
        self.assertEqual(s, 200, b)
        self.assertIsNone(self.u.proc.poll())

        os.unlink(filler)
        self.u.wait_for(ns, check=lambda s, b: s in (201, 409), method="POST", body=config_map("after"), timeout=30)
        acked.append("after")
        self.assertIsNone(self.u.proc.poll())

        # Nothing acknowledged is lost.
        self.u.interrupt()
        self.u.start()
        for name in acked:
            s, b = self.u.request("GET", ns + "/" + name)
            self.assertEqual(s, 200, (name, b))


if __name__ == "__main__":
    unittest.main()
