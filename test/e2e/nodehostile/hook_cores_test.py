"""Five namespaces' pods whose pre-stop hooks hang, on the real unicorv
binary run on four cores, with the pods on the test bed's private engine.
The node agent's hook pool has a thread per core and eight at least, shared
out by the pod's namespace (one a namespace here, a quarter kept for the
cluster's own pods): so once the five pods are deleted, each namespace's
hook runs on a thread of the pool (five "hooks" threads, counted from
/proc), the pods waiting out their grace periods. Before, four cores gave
the pool four threads, three of them shared: three namespaces filled it
and the fourth's and fifth's hooks ran on the threads that stop their
containers, which then waited for the hooks rather than the grace period."""
import os
import unittest

from lib import node, threads
from lib.wait import until

from hook_shares_test import Silent, container

NAMESPACES = ["cores-%d" % i for i in range(5)]
# Past each namespace's share of the pool.
PER_NAMESPACE = 2
HANG_GRACE = 600
CORES = 4


class HookCoresTest(node.BedCase):
    @classmethod
    def setUpClass(cls):
        # The process's threads keep the cores it starts on.
        mine = sorted(os.sched_getaffinity(0))
        if len(mine) < CORES:
            raise unittest.SkipTest("fewer than %d cores to run on" % CORES)
        os.sched_setaffinity(0, mine[:CORES])
        try:
            super().setUpClass()
        finally:
            os.sched_setaffinity(0, mine)

    @classmethod
    def prepare(cls):
        cls.silent = Silent()
        for ns in NAMESPACES:
            s, b = cls.u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                                "metadata": {"name": ns}})
            if s != 201:
                raise AssertionError("namespace %s: %s %r" % (ns, s, b))

    @classmethod
    def tearDownClass(cls):
        # The hooks' connections end first, so the pods' stops do not wait.
        cls.silent.close()
        super().tearDownClass()

    def running(self, ns, name, n):
        s, p = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        statuses = (p.get("status", {}).get("containerStatuses") or []) if s == 200 else []
        return len(statuses) == n and all("running" in c["state"] for c in statuses)

    def test_five_namespaces_hanging_hooks_each_have_a_hook_thread_on_four_cores(self):
        pid = self.u.proc.pid
        self.assertEqual(len(os.sched_getaffinity(pid)), CORES)
        for ns in NAMESPACES:
            body = node.pod_body("hang", [container("c%d" % i, self.silent.port, "/%s/c%d" % (ns, i))
                                          for i in range(PER_NAMESPACE)])
            body["spec"]["terminationGracePeriodSeconds"] = HANG_GRACE
            node.post(self.u, "/api/v1/namespaces/%s/pods" % ns, body)
        for ns in NAMESPACES:
            until(ns + "'s containers running", lambda ns=ns: self.running(ns, "hang", PER_NAMESPACE), timeout=180)
        for ns in NAMESPACES:
            s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/hang" % ns)
            self.assertEqual(s, 200, b)
        until("every namespace's hooks under way", lambda: self.silent.count() >= len(NAMESPACES), timeout=60)
        counts = []

        def placed():
            counts.append(threads.named(pid, "hooks"))
            return counts[-1] >= len(NAMESPACES)
        try:
            until("a hook thread for each namespace", placed, timeout=60, pause=0.5)
        except AssertionError as e:
            raise AssertionError("%s: %r" % (e, counts[-6:])) from None
        for ns in NAMESPACES:
            s, _ = self.u.request("GET", "/api/v1/namespaces/%s/pods/hang" % ns)
            self.assertEqual(s, 200, ns + "'s pod went before its hooks' grace period")
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
