"""The node lifecycle controllers of the real unicorv binary, driven over its
API with Python's standard library. No node agent runs: the test creates
Node objects and posts their status itself, and stops posting for the node
that is to fail."""
import datetime
import os
import threading
import time
import unittest
import urllib.request

from lib.apiproc import Unicorv

UNREACHABLE = "node.alpha.corvane.internal/unreachable"
GRACE = 8  # seconds of silence before a node is Unknown (heartbeats come every second)


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Cluster(unittest.TestCase):
    """A running binary with short grace periods, and nodes whose status the
    test posts every second while they are "beating"."""
    EXTRA = ()

    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.stop = threading.Event()
        cls.beating = set()
        cls.lock = threading.Lock()
        try:
            cls.u.start("--extra-config", "controller-manager.NodeMonitorGracePeriod.Duration=%ds" % GRACE,
                        "--extra-config", "controller-manager.NodeMonitorPeriod.Duration=500ms",
                        "--extra-config", "controller-manager.NodeStartupGracePeriod.Duration=%ds" % GRACE,
                        *cls.EXTRA, ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise
        cls.heart = threading.Thread(target=cls.heartbeats, daemon=True)
        cls.heart.start()

    @classmethod
    def tearDownClass(cls):
        cls.stop.set()
        cls.heart.join(timeout=30)
        cls.u.close()

    @classmethod
    def post_status(cls, name):
        """Posts a Ready node status, as a node agent would."""
        for _ in range(5):
            s, node = cls.u.request("GET", "/api/v1/nodes/" + name)
            if s != 200:
                return
            t = now()
            node["status"] = {"conditions": [{"type": "Ready", "status": "True", "reason": "AgentReady",
                                              "lastHeartbeatTime": t, "lastTransitionTime": t}],
                              "nodeInfo": {"corvletVersion": "v1.7.0"}}
            s, _ = cls.u.request("PUT", "/api/v1/nodes/%s/status" % name, node)
            if s == 200:
                return

    @classmethod
    def heartbeats(cls):
        while not cls.stop.wait(1.0):
            with cls.lock:
                names = list(cls.beating)
            for n in names:
                cls.post_status(n)

    def node(self, name, beating):
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                                          "metadata": {"name": name}})
        self.assertEqual(s, 201, b)
        self.post_status(name)
        if beating:
            with self.lock:
                self.beating.add(name)

    def namespace(self, name):
        return self.u.namespace(name)

    def pod(self, ns, name, node, tolerations=()):
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
            "spec": {"nodeName": node, "automountServiceAccountToken": False,
                     "terminationGracePeriodSeconds": 0, "tolerations": list(tolerations),
                     "containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(s, 201, b)
        return b

    def gone(self, ns, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        return s == 404 or (s == 200 and "deletionTimestamp" in b["metadata"])

    def eventually(self, what, fn, timeout=90):
        """Polls fn until it answers something true; fails with `what` at the deadline."""
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def event_messages(self, ns, reason):
        s, events = self.u.request("GET", "/api/v1/namespaces/%s/events" % ns)
        self.assertEqual(s, 200, events)
        return [e["message"] for e in events["items"] if e["reason"] == reason]

    def ready_condition(self, name):
        s, b = self.u.request("GET", "/api/v1/nodes/" + name)
        self.assertEqual(s, 200, b)
        for c in b.get("status", {}).get("conditions", []):
            if c["type"] == "Ready":
                return c
        return None

    def taints(self, name):
        s, b = self.u.request("GET", "/api/v1/nodes/" + name)
        self.assertEqual(s, 200, b)
        return b["spec"].get("taints", [])

    def unknown(self, name):
        cond = self.eventually(name + " Unknown", lambda: (lambda c: c if c and c["status"] == "Unknown" else None)(
            self.ready_condition(name)))
        self.assertEqual(cond["reason"], "NodeStatusUnknown")
        self.assertEqual(cond["message"], "Corvlet stopped posting node status.")
        return cond


class NodeLifecycleTest(Cluster):
    """The taint-based mode: the node is tainted, the taint manager evicts."""
    EXTRA = ("--feature-gates", "TaintBasedEvictions=true",
             "--extra-config", "controller-manager.TerminatedPodGCThreshold=2")

    def test_silent_node_goes_unknown_is_tainted_and_its_pods_evicted(self):
        # Two nodes in one zone, so that one silent node is not a disruption
        # of the whole cluster (which would stop all evictions).
        self.node("steady", beating=True)
        self.node("silent", beating=False)
        ns = self.namespace("lifecycle")
        tolerate = {"key": UNREACHABLE, "operator": "Exists", "effect": "NoExecute"}
        self.pod(ns, "short", "silent", [dict(tolerate, tolerationSeconds=3)])
        self.pod(ns, "forever", "silent", [tolerate])
        # The largest toleration time a pod can ask for: far away, not wrapped.
        self.pod(ns, "far", "silent", [dict(tolerate, tolerationSeconds=(1 << 63) - 1)])
        self.pod(ns, "safe", "steady")

        self.unknown("silent")
        self.assertEqual(self.ready_condition("steady")["status"], "True")

        taint = self.eventually("the unreachable taint",
                                lambda: [t for t in self.taints("silent") if t["key"] == UNREACHABLE])[0]
        self.assertEqual(taint["effect"], "NoExecute")
        self.assertIn("timeAdded", taint)
        self.assertEqual(self.taints("steady"), [])

        self.eventually("the pod tolerating 3 s evicted", lambda: self.gone(ns, "short"))
        # Events are written apart from the deletion: wait for it.
        self.eventually("the eviction event", lambda: "Marking for deletion Pod %s/short" % ns in self.event_messages(
            ns, "TaintManagerEviction"))
        # The pods tolerating for ever or for centuries and the pod of the
        # healthy node stay.
        for name in ("forever", "far", "safe"):
            self.assertFalse(self.gone(ns, name), name)

        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.u.cm_port, timeout=30) as r:
            metrics = r.read().decode()
        # Other tests' nodes share the zone; only the silent one is unhealthy.
        for line in ('node_collector_zone_size{zone=""}', 'node_collector_unhealty_nodes_in_zone{zone=""} 1',
                     'node_collector_evictions_number{zone=""}'):
            self.assertTrue(line in metrics, line)

    def test_pod_of_missing_node_is_collected(self):
        ns = self.namespace("podgc")
        self.pod(ns, "orphan", "no-such-node")
        self.eventually("the orphaned pod deleted", lambda: self.gone(ns, "orphan"))

    def finish(self, ns, name, phase):
        s, pod = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        self.assertEqual(s, 200, pod)
        pod["status"] = {"phase": phase}
        s, b = self.u.request("PUT", "/api/v1/namespaces/%s/pods/%s/status" % (ns, name), pod)
        self.assertEqual(s, 200, b)

    def test_terminated_pods_over_the_threshold_are_collected_oldest_first(self):
        # Threshold 2: of three terminated pods the oldest goes; a pod in
        # phase Unknown is not terminated, though it is older still.
        self.node("finisher", beating=True)
        ns = self.namespace("podgc-terminated")
        for name in ("a-unknown", "b-first", "c-second", "d-third"):
            self.pod(ns, name, "finisher")
        self.finish(ns, "a-unknown", "Unknown")
        for name, phase in (("b-first", "Succeeded"), ("c-second", "Failed"), ("d-third", "Succeeded")):
            self.finish(ns, name, phase)
        self.eventually("the oldest terminated pod deleted", lambda: self.gone(ns, "b-first"))
        for name in ("a-unknown", "c-second", "d-third"):
            self.assertFalse(self.gone(ns, name), name)

    def test_nodes_get_their_cache_lifetime(self):
        self.node("annotated", beating=True)
        self.eventually("the ttl annotation", lambda: self.u.request("GET", "/api/v1/nodes/annotated")[1]
                        ["metadata"].get("annotations", {}).get("node.alpha.corvane.internal/ttl") == "0")
        # A value that is not an integer is overwritten.
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {
            "name": "garbled", "annotations": {"node.alpha.corvane.internal/ttl": "--0"}}})
        self.assertEqual(s, 201, b)
        self.post_status("garbled")
        with self.lock:
            self.beating.add("garbled")
        self.eventually("the garbled ttl annotation mended", lambda: self.u.request("GET", "/api/v1/nodes/garbled")[1]
                        ["metadata"].get("annotations", {}).get("node.alpha.corvane.internal/ttl") == "0")


class EvictionModeTest(Cluster):
    """The default mode: past the eviction timeout the controller stamps the
    pods of the silent node "NodeLost" and deletes them itself."""
    EXTRA = ("--extra-config", "controller-manager.PodEvictionTimeout.Duration=2s")

    def test_node_that_never_posts_a_status_goes_unknown(self):
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                                         "metadata": {"name": "mute"}})
        self.assertEqual(s, 201, b)

        def conditions():
            s, node = self.u.request("GET", "/api/v1/nodes/mute")
            conds = {c["type"]: c for c in node.get("status", {}).get("conditions", [])}
            return conds if len(conds) == 4 else None
        conds = self.eventually("the conditions of a node that never posted", conditions)
        for kind in ("Ready", "OutOfDisk", "MemoryPressure", "DiskPressure"):
            self.assertEqual((conds[kind]["status"], conds[kind]["reason"], conds[kind]["message"]),
                             ("Unknown", "NodeStatusNeverUpdated", "Corvlet never posted node status."), kind)
        self.assertEqual(conds["Ready"]["lastHeartbeatTime"], b["metadata"]["creationTimestamp"])

    def test_pods_of_unresponsive_node_are_deleted(self):
        self.node("alive", beating=True)
        self.node("dead", beating=False)
        ns = self.namespace("eviction")
        self.pod(ns, "victim", "dead")
        self.pod(ns, "bystander", "alive")
        # A pod already terminating (no agent ends it) is stamped, not deleted again.
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "lingering"},
            "spec": {"nodeName": "dead", "automountServiceAccountToken": False,
                     "terminationGracePeriodSeconds": 600, "containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(s, 201, b)
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/lingering" % ns)
        self.assertEqual(s, 200, b)
        self.unknown("dead")
        self.eventually("the pod of the dead node deleted", lambda: self.gone(ns, "victim"))
        lingering = self.eventually("the terminating pod stamped", lambda: (lambda s, p: p if s == 200 and p[
            "status"].get("reason") == "NodeLost" else None)(*self.u.request(
                "GET", "/api/v1/namespaces/%s/pods/lingering" % ns)))
        self.assertIn("deletionTimestamp", lingering["metadata"])
        self.assertEqual(lingering["status"].get("message"), "Node dead which was running pod lingering is unresponsive")
        self.assertFalse(self.gone(ns, "bystander"))
        self.assertEqual(self.taints("dead"), [])  # no taints in this mode
        self.eventually("the eviction event", lambda: "Marking for deletion Pod victim from Node dead" in
                        self.event_messages(ns, "NodeControllerEviction"))


class BadOptionsTest(unittest.TestCase):
    """Address-range allocation asked for without a cluster range: the node
    controller cannot be built, says so and tries again later, while the
    controller manager and its other controllers keep running."""

    def test_node_controller_error_does_not_end_the_controller_manager(self):
        u = Unicorv()
        try:
            u.start("--extra-config", "controller-manager.AllocateNodeCIDRs=true",
                    ready="controller-manager is ready!\n")
            s, b = u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                                         "metadata": {"name": "n"}})
            self.assertEqual(s, 201, b)
            u.wait_for("/api/v1/nodes/n", lambda s, b: s == 200 and b["metadata"].get("annotations", {}).get(
                "node.alpha.corvane.internal/ttl") == "0", timeout=90)
            log = os.path.join(u.state, "stderr.log")
            deadline = time.time() + 60
            while True:
                with open(log, errors="replace") as f:
                    text = f.read()
                if text.count('Error starting "node"') >= 2:
                    break
                self.assertLess(time.time(), deadline, "no retried start in the log")
                time.sleep(0.2)
            self.assertIn("Must specify clusterCIDR if allocateNodeCIDRs == true.", text)
            self.assertIsNone(u.proc.poll())
        finally:
            u.close()


if __name__ == "__main__":
    unittest.main()
