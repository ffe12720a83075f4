"""Pods asking for the most there is, on the real unicorv binary: two pods
bound to a node, each requesting 9 * 10^15 cores (9 * 10^18 thousandths,
near the top of 64 bits) and 9 EB of memory, and a third such pod left to
the scheduler. The scheduler finds no room for the third (its sums of what
the node's pods ask are held at the top of the range) and goes on: a small
pod made after is placed on the other node. Before, the sum of the requests
overflowed: the sanitized binary ended once the scheduler weighed the
third pod."""
import unittest

from lib.apiproc import ServerCase
from lib.wait import until

PODS = "/api/v1/namespaces/default/pods"
HUGE = {"cpu": "9000000000000000", "memory": "9E"}


def pod(name, requests=None, node=None):
    c = {"name": "c", "image": "none"}
    if requests:
        c["resources"] = {"requests": requests, "limits": requests}
    spec = {"automountServiceAccountToken": False, "containers": [c]}
    if node:
        spec["nodeName"] = node
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name}, "spec": spec}


class LargestRequestsTest(ServerCase):
    @classmethod
    def prepare(cls, u):
        u.wait_for("/api/v1/namespaces/default/serviceaccounts/default")

    def get(self, name):
        if self.u.proc.poll() is not None:
            raise AssertionError("the process ended: " + self.u.err_tail(1500))
        s, b = self.u.request("GET", PODS + "/" + name)
        self.assertEqual(s, 200, b)
        return b

    def test_pods_asking_for_the_most_leave_the_scheduler_running(self):
        room = {"cpu": "4", "memory": "8Gi", "pods": "110"}
        for node in ("n1", "n2"):
            s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                                            "metadata": {"name": node},
                                                            "status": {"capacity": room, "allocatable": room}})
            self.assertEqual(s, 201, b)
        for name, node in (("huge-1", "n1"), ("huge-2", "n1"), ("huge-3", None)):
            s, b = self.u.request("POST", PODS, pod(name, HUGE, node))
            self.assertEqual(s, 201, b)
        until("the third pod found unschedulable", lambda: any(
            c.get("reason") == "Unschedulable" for c in self.get("huge-3").get("status", {}).get("conditions") or []))
        s, b = self.u.request("POST", PODS, pod("small", {"cpu": "100m", "memory": "1Mi"}))
        self.assertEqual(s, 201, b)
        until("the small pod placed", lambda: self.get("small")["spec"].get("nodeName") == "n2")
        self.assertFalse(self.get("huge-3")["spec"].get("nodeName"))


if __name__ == "__main__":
    unittest.main()
