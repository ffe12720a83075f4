"""A daemon set naming the longest `minReadySeconds` there is (2^31 - 1),
on the real unicorv binary with its node agent: its pod runs and becomes
ready on the agent's node, the controller asks to look at the set again once
the pod has been ready that long, and the controller manager goes on (a
second daemon set's pod is made after). Before, the time to wait, the
field plus a second, overflowed its 32 bits: the sanitized binary ended
once the pod became ready."""
import unittest

from lib import node
from lib.node import BUSYBOX
from lib.wait import until

SETS = "/apis/extensions/v1beta1/namespaces/default/daemonsets"
PODS = "/api/v1/namespaces/default/pods"


def daemon_set(name, min_ready):
    labels = {"app": name}
    return {"apiVersion": "extensions/v1beta1", "kind": "DaemonSet", "metadata": {"name": name},
            "spec": {"minReadySeconds": min_ready, "selector": {"matchLabels": labels},
                     "template": {"metadata": {"labels": labels},
                                  "spec": {"automountServiceAccountToken": False,
                                           "containers": [{"name": "c", "image": BUSYBOX,
                                                           "imagePullPolicy": "IfNotPresent",
                                                           "command": ["sleep", "3600"]}]}}}}


class LongReadyTimesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = node.start(node.agent())

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def pods(self, app):
        if self.u.proc.poll() is not None:
            raise AssertionError("the process ended: " + self.u.err_tail(1500))
        s, b = self.u.request("GET", PODS + "?labelSelector=app%3D" + app)
        self.assertEqual(s, 200, b)
        return b["items"]

    def ready(self, app):
        return any(c.get("type") == "Ready" and c.get("status") == "True"
                   for p in self.pods(app) for c in p.get("status", {}).get("conditions") or [])

    def test_a_daemon_set_with_the_longest_ready_time_runs_its_pod(self):
        s, b = self.u.request("POST", SETS, daemon_set("slow", 2 ** 31 - 1))
        self.assertEqual(s, 201, b)
        until("the slow set's pod ready", lambda: self.ready("slow"), timeout=180)
        s, b = self.u.request("POST", SETS, daemon_set("after", 0))
        self.assertEqual(s, 201, b)
        until("the next set's pod ready", lambda: self.ready("after"), timeout=180)
        self.assertTrue(self.ready("slow"))


if __name__ == "__main__":
    unittest.main()
