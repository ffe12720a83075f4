"""Jobs naming the longest active deadlines there are, on the real unicorv
binary: `activeDeadlineSeconds` of 2^63 - 1 and of 10^10 (past what the
clock's nanoseconds hold). The job controller starts each (its start time
recorded), and a job with a deadline of one second made after them is
still failed "DeadlineExceeded": the controller manager goes on. Before,
the controller turned the deadline into nanoseconds, an overflow: the
sanitized binary ended once it synced the first such job."""
import unittest

from lib.apiproc import ServerCase
from lib.wait import until

JOBS = "/apis/batch/v1/namespaces/default/jobs"


def job(name, deadline):
    return {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
            "spec": {"activeDeadlineSeconds": deadline,
                     "template": {"spec": {"restartPolicy": "Never", "automountServiceAccountToken": False,
                                           "containers": [{"name": "c", "image": "none"}]}}}}


class LongDeadlinesTest(ServerCase):
    def status(self, name):
        if self.u.proc.poll() is not None:
            raise AssertionError("the process ended: " + self.u.err_tail(1500))
        s, b = self.u.request("GET", "%s/%s" % (JOBS, name))
        self.assertEqual(s, 200, b)
        return b.get("status", {})

    def test_jobs_with_the_longest_deadlines_are_started(self):
        for name, deadline in (("longest", 2 ** 63 - 1), ("past-nanoseconds", 10 ** 10)):
            s, b = self.u.request("POST", JOBS, job(name, deadline))
            self.assertEqual(s, 201, b)
            until(name + " started", lambda name=name: "startTime" in self.status(name))
        s, b = self.u.request("POST", JOBS, job("short", 1))
        self.assertEqual(s, 201, b)
        until("the short job failed at its deadline", lambda: any(
            c.get("reason") == "DeadlineExceeded" for c in self.status("short").get("conditions") or []))
        for name in ("longest", "past-nanoseconds"):
            self.assertFalse(self.status(name).get("conditions"), name)


if __name__ == "__main__":
    unittest.main()
