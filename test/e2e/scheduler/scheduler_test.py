"""The scheduler of the real unicorv binary, driven over its API with
Python's standard library. No node agent runs: the tests create Node objects
and write their status (capacity, allocatable, a Ready condition) as one
would. Each test confines its pods to its own nodes with a label, so the
tests do not see each other's nodes."""
import json
import time
import unittest
import urllib.request

from lib.apiproc import Unicorv

HOSTNAME = "corvane.internal/hostname"


class SchedulerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start(ready="scheduler is ready!\n")
        except Exception:
            cls.u.close()
            raise
        cls.ns = cls.namespace("sched")

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    @classmethod
    def namespace(cls, name):
        return cls.u.namespace(name)

    def eventually(self, what, fn, timeout=60):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def node(self, name, suite, cpu="4", memory="8Gi", labels=None, taints=None, ready="True"):
        """A node as its agent would register it: labels, then the status."""
        meta_labels = {"suite": suite, HOSTNAME: name}
        meta_labels.update(labels or {})
        spec = {"taints": taints} if taints else {}
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node",
                                                         "metadata": {"name": name, "labels": meta_labels},
                                                         "spec": spec})
        self.assertEqual(s, 201, b)
        amounts = {"cpu": cpu, "memory": memory, "pods": "110"}
        deadline = time.time() + 30
        while True:
            b["status"] = {"capacity": amounts, "allocatable": amounts,
                           "conditions": [{"type": "Ready", "status": ready, "reason": "CorvletReady"},
                                          {"type": "OutOfDisk", "status": "False"}]}
            s, b = self.u.request("PUT", "/api/v1/nodes/%s/status" % name, b)
            if s == 200:
                return b
            # The node controllers write the new node too (annotations, taints).
            self.assertEqual(s, 409, b)
            self.assertLess(time.time(), deadline, b)
            s, b = self.u.request("GET", "/api/v1/nodes/%s" % name)
            self.assertEqual(s, 200, b)

    def pod(self, name, suite, cpu=None, host_port=None, labels=None, affinity=None, tolerations=None,
            node_selector=None):
        container = {"name": "c", "image": "busybox"}
        if cpu:
            container["resources"] = {"requests": {"cpu": cpu, "memory": "64Mi"}}
        if host_port:
            container["ports"] = [{"containerPort": 80, "hostPort": host_port}]
        selector = {"suite": suite}
        selector.update(node_selector or {})
        spec = {"automountServiceAccountToken": False, "containers": [container], "nodeSelector": selector}
        if affinity:
            spec["affinity"] = affinity
        if tolerations:
            spec["tolerations"] = tolerations
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % self.ns,
                              {"apiVersion": "v1", "kind": "Pod",
                               "metadata": {"name": name, "labels": labels or {}}, "spec": spec})
        self.assertEqual(s, 201, b)
        return b

    def get_pod(self, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (self.ns, name))
        self.assertEqual(s, 200, b)
        return b

    def bound_node(self, name, timeout=60):
        return self.eventually("pod %s bound" % name,
                               lambda: self.get_pod(name)["spec"].get("nodeName", ""), timeout)

    def events_for(self, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/events" % self.ns)
        self.assertEqual(s, 200, b)
        return [e for e in b["items"] if e["involvedObject"].get("name") == name]

    def test_fit_by_resources_selector_and_taints(self):
        self.node("fit-small", "fit", cpu="1")
        self.node("fit-big", "fit", cpu="8", labels={"disk": "ssd"})
        self.node("fit-tainted", "fit", cpu="16", labels={"disk": "ssd"},
                  taints=[{"key": "dedicated", "value": "gpu", "effect": "NoSchedule"}])
        cases = [
            # name, kwargs, the node it must land on
            ("needs-two-cpus", {"cpu": "2"}, "fit-big"),
            ("wants-ssd", {"node_selector": {"disk": "ssd"}}, "fit-big"),
            ("tolerates-gpu", {"cpu": "12", "tolerations": [{"key": "dedicated", "operator": "Equal",
                                                            "value": "gpu", "effect": "NoSchedule"}]},
             "fit-tainted"),
        ]
        for name, kwargs, want in cases:
            with self.subTest(name):
                self.pod(name, "fit", **kwargs)
                self.assertEqual(self.bound_node(name), want)
        # What the scheduler says about a bound pod.
        events = self.eventually("a Scheduled event",
                                 lambda: [e for e in self.events_for("needs-two-cpus") if e["reason"] == "Scheduled"])
        self.assertEqual(events[0]["message"], "Successfully assigned needs-two-cpus to fit-big")
        self.assertEqual(events[0]["source"]["component"], "default-scheduler")

    def test_the_less_loaded_node_is_preferred(self):
        # Two equal nodes; one already runs a pod asking for three of its
        # four cpus (placed by name, so the scheduler only counts it).
        self.node("load-busy", "load")
        self.node("load-idle", "load")
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % self.ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "heavy"},
            "spec": {"nodeName": "load-busy", "automountServiceAccountToken": False,
                     "containers": [{"name": "c", "image": "busybox",
                                     "resources": {"requests": {"cpu": "3", "memory": "64Mi"}}}]}})
        self.assertEqual(s, 201, b)
        for name in ("light-1", "light-2"):
            with self.subTest(name):
                self.pod(name, "load", cpu="500m")
                self.assertEqual(self.bound_node(name), "load-idle")

    def test_soft_taints_and_preferred_affinity_steer_placement(self):
        # Equal nodes: one with a soft taint, one labelled, one plain. Only
        # the soft taint and node-affinity priorities tell them apart.
        self.node("soft-taint", "soft", taints=[{"key": "spare", "value": "yes", "effect": "PreferNoSchedule"}])
        self.node("soft-left", "soft", labels={"side": "left"})
        self.node("soft-plain", "soft")
        self.pod("shy", "soft")
        self.assertIn(self.bound_node("shy"), {"soft-left", "soft-plain"})
        prefers_left = {"nodeAffinity": {"preferredDuringSchedulingIgnoredDuringExecution": [
            {"weight": 5, "preference": {"matchExpressions": [{"key": "side", "operator": "In",
                                                                "values": ["left"]}]}}]}}
        self.pod("lefty", "soft", affinity=prefers_left)
        self.assertEqual(self.bound_node("lefty"), "soft-left")

    def test_preferred_pod_affinity_draws_a_pod_to_its_peer(self):
        # The peer sits on one of two equal nodes (placed by name); nothing
        # but the inter-pod affinity priority tells the nodes apart then.
        self.node("peer-a", "peer")
        self.node("peer-b", "peer")
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % self.ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "peer", "labels": {"role": "peer"}},
            "spec": {"nodeName": "peer-a", "automountServiceAccountToken": False,
                     "containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(s, 201, b)
        near = {"podAffinity": {"preferredDuringSchedulingIgnoredDuringExecution": [
            {"weight": 10, "podAffinityTerm": {"labelSelector": {"matchLabels": {"role": "peer"}},
                                               "topologyKey": HOSTNAME}}]}}
        self.pod("follower", "peer", affinity=near)
        self.assertEqual(self.bound_node("follower"), "peer-a")

    def test_host_ports_are_never_shared(self):
        self.node("ports-a", "ports")
        self.node("ports-b", "ports")
        self.pod("port-1", "ports", host_port=9000)
        first = self.bound_node("port-1")
        self.pod("port-2", "ports", host_port=9000)
        second = self.bound_node("port-2")
        self.assertEqual({first, second}, {"ports-a", "ports-b"})

    def test_pod_affinity_and_anti_affinity(self):
        self.node("aff-a", "aff")
        self.node("aff-b", "aff")
        self.node("aff-c", "aff")
        self.pod("db", "aff", labels={"app": "db"})
        db_node = self.bound_node("db")
        term = {"labelSelector": {"matchLabels": {"app": "db"}}, "topologyKey": HOSTNAME}
        self.pod("near-db", "aff", affinity={"podAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": [term]}})
        self.assertEqual(self.bound_node("near-db"), db_node)
        self.pod("away-from-db", "aff",
                 affinity={"podAntiAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": [term]}})
        self.assertNotEqual(self.bound_node("away-from-db"), db_node)

    def test_unschedulable_pod_waits_then_binds_when_a_node_fits(self):
        self.pod("late", "late")

        def unschedulable():
            conds = self.get_pod("late")["status"].get("conditions", [])
            return [c for c in conds if c["type"] == "PodScheduled" and c["status"] == "False"]
        cond = self.eventually("PodScheduled=False", unschedulable)[0]
        self.assertEqual(cond["reason"], "Unschedulable")
        self.assertIn("No nodes are available that match all of the following predicates", cond["message"])
        failed = self.eventually("a FailedScheduling event",
                                 lambda: [e for e in self.events_for("late") if e["reason"] == "FailedScheduling"])
        self.assertEqual(failed[0]["type"], "Warning")
        self.assertIn("MatchNodeSelector", failed[0]["message"])
        self.assertEqual(self.get_pod("late")["spec"].get("nodeName", ""), "")

        # A node that is not ready does not take it; a ready one does, at a
        # later retry.
        self.node("late-not-ready", "late", ready="False")
        self.node("late-node", "late")
        self.assertEqual(self.bound_node("late", timeout=120), "late-node")

    def test_pods_of_another_scheduler_or_being_deleted_are_left_alone(self):
        self.node("left-node", "left")
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % self.ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "elsewhere"},
            "spec": {"schedulerName": "another-scheduler", "automountServiceAccountToken": False,
                     "nodeSelector": {"suite": "left"}, "containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(s, 201, b)
        # A pod held by a finalizer and deleted before any node fits it.
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % self.ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "dying", "finalizers": ["example.org/hold"]},
            "spec": {"automountServiceAccountToken": False, "nodeSelector": {"suite": "nowhere"},
                     "containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(s, 201, b)
        self.eventually("dying found unschedulable", lambda: [
            e for e in self.events_for("dying") if e["reason"] == "FailedScheduling"])
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/dying" % self.ns)
        self.assertEqual(s, 200, b)
        self.addCleanup(self.release, "dying")
        self.node("nowhere-node", "nowhere")
        skipped = self.eventually("the skip event", lambda: [
            e for e in self.events_for("dying") if e["message"] == "skip schedule deleting pod: %s/dying" % self.ns])
        self.assertEqual((skipped[0]["type"], skipped[0]["reason"]), ("Warning", "FailedScheduling"))
        # A pod this scheduler does bind, made after them, shows they were
        # passed over rather than not yet reached.
        self.pod("witness", "left")
        self.assertEqual(self.bound_node("witness"), "left-node")
        for name in ("elsewhere", "dying"):
            self.assertEqual(self.get_pod(name)["spec"].get("nodeName", ""), "", name)
        self.assertEqual(self.events_for("elsewhere"), [])

    def release(self, name):
        path = "/api/v1/namespaces/%s/pods/%s" % (self.ns, name)
        for _ in range(50):
            s, b = self.u.request("GET", path)
            if s == 404:
                return
            b["metadata"]["finalizers"] = []
            if self.u.request("PUT", path, b)[0] == 200:
                return

    def test_health_and_metrics_on_the_scheduler_port(self):
        base = "http://127.0.0.1:%d" % self.u.sched_port
        with urllib.request.urlopen(base + "/healthz", timeout=10) as r:
            self.assertEqual(r.read().decode(), "ok")
        # Wait until at least one pod was scheduled by some test.
        self.node("metrics-node", "metrics")
        self.pod("metrics-pod", "metrics")
        self.bound_node("metrics-pod")
        with urllib.request.urlopen(base + "/metrics", timeout=10) as r:
            text = r.read().decode()
        for name in ("scheduler_e2e_scheduling_latency_microseconds",
                     "scheduler_scheduling_algorithm_latency_microseconds",
                     "scheduler_binding_latency_microseconds"):
            self.assertIn(name + "_bucket", text)
        with urllib.request.urlopen(base + "/configz", timeout=10) as r:
            config = json.loads(r.read().decode())
        self.assertEqual(config["componentconfig"]["schedulerName"], "default-scheduler")
        # The launcher turns profiling on; the scheduler serves it on its
        # loopback address only.
        with urllib.request.urlopen(base + "/debug/pprof/", timeout=10) as r:
            self.assertEqual(r.status, 200)


if __name__ == "__main__":
    unittest.main()
