"""The scheduler of the real unicorv binary schedules only while it holds
its lease: when another holder takes the lock object, the scheduler run
ends with "lost master" and its restart loop waits for the lock; once the
lock is free again, pods are bound."""
import json
import queue
import threading
import time
import unittest

import scheduler_test  # noqa: E402

LOCK = "/api/v1/namespaces/corv-system/endpoints/corv-scheduler"
LEADER = "control-plane.alpha.corvane.internal/leader"


class LeaseTest(unittest.TestCase):
    node = scheduler_test.SchedulerTest.node
    pod = scheduler_test.SchedulerTest.pod
    get_pod = scheduler_test.SchedulerTest.get_pod
    bound_node = scheduler_test.SchedulerTest.bound_node
    eventually = scheduler_test.SchedulerTest.eventually

    @classmethod
    def setUpClass(cls):
        cls.u = scheduler_test.Unicorv()
        try:
            cls.u.start(ready="scheduler is ready!\n")
        except Exception:
            cls.u.close()
            raise
        cls.ns = scheduler_test.SchedulerTest.namespace.__func__(cls, "lease")
        # The process's later output, line by line.
        cls.lines = queue.Queue()

        def pump():
            for line in cls.u.proc.stdout:
                cls.lines.put(line)
        threading.Thread(target=pump, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def wait_line(self, text, timeout=90):
        deadline = time.time() + timeout
        seen = []
        while True:
            left = deadline - time.time()
            self.assertGreater(left, 0, "never printed %r; got %r" % (text, seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            seen.append(line)
            if text in line:
                return line

    def test_lost_lease_stops_scheduling_until_the_lock_is_free(self):
        u = self.u
        # The scheduler renews the lock meanwhile: a write that meets its
        # renewal (409) is made again on the lock as it is then.
        deadline = time.time() + 60
        while True:
            lock = u.wait_for(LOCK, lambda s, b: s == 200 and LEADER in b["metadata"].get("annotations", {}))
            now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            lock["metadata"]["annotations"][LEADER] = json.dumps(
                {"holderIdentity": "someone-else", "leaseDurationSeconds": 3600, "acquireTime": now,
                 "renewTime": now, "leaderTransitions": 1})
            s, b = u.request("PUT", LOCK, lock)
            if s != 409 or time.time() > deadline:
                break
        self.assertEqual(s, 200, b)
        self.wait_line("scheduler: Exit with error: lost master")

        self.node("lease-node", "lease")
        self.pod("after-loss", "lease")
        self.assertEqual(self.get_pod("after-loss")["spec"].get("nodeName", ""), "")
        s, b = u.request("DELETE", LOCK)
        self.assertEqual(s, 200, b)
        self.assertEqual(self.bound_node("after-loss", timeout=90), "lease-node")


if __name__ == "__main__":
    unittest.main()
