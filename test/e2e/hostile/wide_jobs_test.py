"""A job as wide as an ordinary user may make it, on the real unicorv
binary: `parallelism` and `completions` of 2,000. The job controller
creates each pod on a thread of its own; it starts a burst of them a sync,
so while the job grows past two bursts the process's threads stay within
a burst and a half of what it had before. Before, one sync started a thread
for every pod at once (2,000 here; at 2^31 - 1 the controller manager
queued as many and started threads until the process ended). Then the job
is given a deadline of a second: once failed, it deletes its active pods
(over a thousand) with at most a burst of threads at once; before, a
thread each."""
import json
import os
import threading
import unittest

from lib.apiproc import ServerCase
from lib.wait import until

JOBS = "/apis/batch/v1/namespaces/default/jobs"
WIDTH = 2000
BURST = 500


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class WideJobsTest(ServerCase):
    def test_a_wide_job_starts_its_pods_a_burst_at_a_time(self):
        pid = self.u.proc.pid
        before = threads(pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], threads(pid))
                except OSError:
                    return  # the process ended: the waits below say so
                done.wait(0.02)
        sampler = threading.Thread(target=watch)
        sampler.start()
        try:
            s, b = self.u.request("POST", JOBS, {
                "apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "wide"},
                "spec": {"parallelism": WIDTH, "completions": WIDTH,
                         "template": {"spec": {"restartPolicy": "Never", "automountServiceAccountToken": False,
                                               "containers": [{"name": "c", "image": "none"}]}}}})
            self.assertEqual(s, 201, b)

            def active():
                if self.u.proc.poll() is not None:
                    raise AssertionError("the process ended: " + self.u.err_tail(1500))
                s, b = self.u.request("GET", JOBS + "/wide")
                self.assertEqual(s, 200, b)
                return b.get("status", {}).get("active", 0) > 2 * BURST
            until("the job grown past two bursts", active, timeout=240, pause=0.5)
        finally:
            done.set()
            sampler.join()
        self.assertLess(peak[0] - before, BURST * 3 // 2, "threads before %d, at most %d" % (before, peak[0]))
        self.failed_at_its_deadline_deletes_its_pods_a_burst_at_a_time(pid)

    def failed_at_its_deadline_deletes_its_pods_a_burst_at_a_time(self, pid):
        """The job, once past its deadline, deletes its active pods (over a
        thousand): at most a burst of threads at once. Before, a thread
        each."""
        before = threads(pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], threads(pid))
                except OSError:
                    return
                done.wait(0.02)
        sampler = threading.Thread(target=watch)
        sampler.start()
        try:
            c = self.u.conn()
            try:
                c.request("PATCH", JOBS + "/wide", body=json.dumps({"spec": {"activeDeadlineSeconds": 1}}),
                          headers={"Content-Type": "application/merge-patch+json", "Accept": "application/json"})
                r = c.getresponse()
                self.assertEqual(r.status, 200, r.read())
            finally:
                c.close()

            def emptied():
                if self.u.proc.poll() is not None:
                    raise AssertionError("the process ended: " + self.u.err_tail(1500))
                s, b = self.u.request("GET", "/api/v1/namespaces/default/pods")
                self.assertEqual(s, 200, b)
                return not [p for p in b["items"] if not p["metadata"].get("deletionTimestamp")]
            until("the failed job's pods deleted", emptied, timeout=240, pause=0.5)
        finally:
            done.set()
            sampler.join()
        self.assertLess(peak[0] - before, BURST * 3 // 2, "threads before %d, at most %d" % (before, peak[0]))


if __name__ == "__main__":
    unittest.main()
