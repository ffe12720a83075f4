"""A node tainted NoExecute with many pods on it, on the real unicorv
binary: half the pods tolerate the taint for 3 s, half not at all, so the
taint manager evicts the ones at once and the others when their tolerations
end together. Each eviction is work for the node controller's pool of
timed work, so while they run the process's threads stay near what they
were before, and every pod is still deleted. Before, each eviction started
a thread of its own."""
import os
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

from lib.apiproc import ServerCase
from lib.wait import until

PODS = 1200
TAINT = {"key": "example.test/evict", "value": "now", "effect": "NoExecute"}
NS = "crowd"


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class TaintEvictionsTest(ServerCase):
    ARGS = ("--extra-config", "controller-manager.NodeMonitorGracePeriod.Duration=1h")

    def pod(self, i):
        tolerations = []
        if i % 2:
            tolerations = [dict(TAINT, operator="Equal", tolerationSeconds=3)]
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % NS, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p%d" % i},
            "spec": {"nodeName": "crowded", "automountServiceAccountToken": False,
                     "terminationGracePeriodSeconds": 0, "tolerations": tolerations,
                     "containers": [{"name": "c", "image": "none"}]}})
        self.assertEqual(s, 201, b)

    def left(self):
        if self.u.proc.poll() is not None:
            raise AssertionError("the process ended: " + self.u.err_tail(1500))
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods" % NS)
        self.assertEqual(s, 200, b)
        return [p["metadata"]["name"] for p in b["items"] if "deletionTimestamp" not in p["metadata"]]

    def test_a_crowded_node_tainted_evicts_its_pods_without_a_thread_each(self):
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                                         "metadata": {"name": "crowded"}})
        self.assertEqual(s, 201, b)
        self.u.namespace(NS)
        with ThreadPoolExecutor(8) as ex:
            list(ex.map(self.pod, range(PODS)))
        self.assertEqual(len(self.left()), PODS)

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
                done.wait(0.01)
        sampler = threading.Thread(target=watch)
        sampler.start()
        try:
            s, node = self.u.request("GET", "/api/v1/nodes/crowded")
            self.assertEqual(s, 200, node)
            node["spec"]["taints"] = [TAINT]
            s, b = self.u.request("PUT", "/api/v1/nodes/crowded", node)
            self.assertEqual(s, 200, b)
            until("every pod evicted", lambda: not self.left(), timeout=240, pause=0.5)
        finally:
            done.set()
            sampler.join()
        self.assertLess(peak[0] - before, 100, "threads before %d, at most %d" % (before, peak[0]))


if __name__ == "__main__":
    unittest.main()
