"""Daemon sets, disruption budgets and the horizontal pod autoscaler of the
real unicorv binary, driven over its API with Python's standard library. No
node agent runs: the test makes the Node objects itself and marks pods ready
through pods/status. The monitoring service the autoscaler asks is a small
HTTP server of the test's own, reached through the API server's service
proxy (a Service and its Endpoints made by hand)."""
import http.server
import json
import socket
import threading
import time
import unittest
import urllib.parse

from lib.apiproc import Unicorv

EXT = "/apis/extensions/v1beta1/namespaces/"
POLICY = "/apis/policy/v1beta1/namespaces/"


def host_address():
    """This host's own non-loopback IPv4 address (endpoints may not name the
    loopback range), or None. A UDP connect sends nothing."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            ip = s.getsockname()[0]
    except OSError:
        return None
    return None if ip.startswith("127.") else ip


def template(app):
    return {"metadata": {"labels": {"app": app}},
            "spec": {"automountServiceAccountToken": False,
                     "containers": [{"name": "c", "image": "busybox"}]}}


class DaemonHpaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            # Autoscalers are handled one sync period after each change.
            cls.u.start("--extra-config", "controller-manager.HorizontalPodAutoscalerSyncPeriod.Duration=1s",
                        ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def namespace(self, name):
        return self.u.namespace(name)

    def create(self, path, obj):
        # The service account admission reads accounts through an informer:
        # a pod made right after its namespace's account is refused until the
        # account arrives there, as the refusal says. A refused pod is not
        # stored, so it is asked for again.
        deadline = time.time() + 60
        while True:
            s, b = self.u.request("POST", path, obj)
            if s != 403 or "retry after the service account is created" not in str(b) or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(s, 201, b)
        return b

    def node(self, name, labels=None, taints=None):
        """A node with room for pods, as a node agent would register it."""
        status = {"capacity": {"pods": "110", "cpu": "4", "memory": "8Gi"},
                  "allocatable": {"pods": "110", "cpu": "4", "memory": "8Gi"},
                  "conditions": [{"type": "Ready", "status": "True"}]}
        body = {"apiVersion": "v1", "kind": "Node", "metadata": {"name": name, "labels": labels or {}},
                "spec": {"taints": taints or []}, "status": status}
        n = self.create("/api/v1/nodes", body)
        if not n.get("status", {}).get("allocatable"):
            n["status"] = status
            s, n = self.u.request("PUT", "/api/v1/nodes/%s/status" % name, n)
            self.assertEqual(s, 200, n)
        return n

    def live_pods(self, ns, selector):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods?labelSelector=%s" % (ns, selector))
        self.assertEqual(s, 200, b)
        return [p for p in b["items"] if "deletionTimestamp" not in p["metadata"]]

    def mark_ready(self, ns, pod):
        """Running and ready, as a node agent would report it; a conflict is tried again."""
        path = "/api/v1/namespaces/%s/pods/%s/status" % (ns, pod)
        deadline = time.time() + 30
        while True:
            s, p = self.u.request("GET", path)
            self.assertEqual(s, 200, p)
            p["status"]["phase"] = "Running"
            p["status"]["conditions"] = [{"type": "Ready", "status": "True",
                                          "lastTransitionTime": "2020-01-01T00:00:00Z"}]
            s, b = self.u.request("PUT", path, p)
            if s == 200:
                return b
            self.assertEqual(s, 409, b)
            self.assertLess(time.time(), deadline, b)

    def eventually(self, what, fn, timeout=60):
        """Polls fn until it answers something true; fails with `what` at the deadline."""
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def test_daemon_set_runs_one_pod_per_fitting_node(self):
        ns = self.namespace("daemons")
        self.node("ds-a")
        self.node("ds-b")
        self.node("ds-tainted", taints=[{"key": "dedicated", "value": "db", "effect": "NoSchedule"}])
        ds = self.create(EXT + ns + "/daemonsets", {
            "apiVersion": "extensions/v1beta1", "kind": "DaemonSet", "metadata": {"name": "agent"},
            "spec": {"selector": {"matchLabels": {"app": "agent"}}, "template": template("agent")}})

        def two_pods():
            pods = [p for p in self.live_pods(ns, "app=agent") if p["spec"].get("nodeName", "").startswith("ds-")]
            return pods if len(pods) == 2 else None
        pods = self.eventually("a daemon pod on each untainted node", two_pods)
        self.assertEqual(sorted(p["spec"]["nodeName"] for p in pods), ["ds-a", "ds-b"])
        for p in pods:
            refs = p["metadata"]["ownerReferences"]
            self.assertEqual([(r["kind"], r["name"], r["uid"], r.get("controller")) for r in refs],
                             [("DaemonSet", "agent", ds["metadata"]["uid"], True)])
            self.assertEqual(p["metadata"]["labels"]["pod-template-generation"], "1")
            self.assertIn("controller-revision-hash", p["metadata"]["labels"])
            keys = [t.get("key") for t in p["spec"].get("tolerations", [])]
            self.assertIn("node.alpha.corvane.internal/notReady", keys)

        s, revs = self.u.request("GET", "/apis/apps/v1beta1/namespaces/%s/controllerrevisions" % ns)
        self.assertEqual(s, 200, revs)
        self.assertEqual([r["metadata"]["name"] for r in revs["items"]],
                         ["agent-" + pods[0]["metadata"]["labels"]["controller-revision-hash"]])

        for p in pods:
            self.mark_ready(ns, p["metadata"]["name"])

        def counted():
            s, b = self.u.request("GET", EXT + ns + "/daemonsets/agent")
            self.assertEqual(s, 200, b)
            st = b.get("status", {})
            return st if st.get("numberReady") == 2 else None
        st = self.eventually("the status counts both ready pods", counted)
        self.assertEqual(st["desiredNumberScheduled"], 2)
        self.assertEqual(st["currentNumberScheduled"], 2)
        self.assertEqual(st.get("numberMisscheduled", 0), 0)

        # A node that appears later gets its pod too; no pod lands on the tainted one.
        self.node("ds-c")
        self.eventually("a pod on the new node",
                        lambda: any(p["spec"].get("nodeName") == "ds-c" for p in self.live_pods(ns, "app=agent")))
        self.assertFalse(any(p["spec"].get("nodeName") == "ds-tainted" for p in self.live_pods(ns, "app=agent")))

        # A deleted daemon pod is replaced on its node.
        victim = [p for p in self.live_pods(ns, "app=agent") if p["spec"]["nodeName"] == "ds-a"][0]
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/%s" % (ns, victim["metadata"]["name"]))
        self.assertIn(s, (200, 202), b)

        def replaced():
            on_a = [p for p in self.live_pods(ns, "app=agent") if p["spec"]["nodeName"] == "ds-a"]
            return len(on_a) == 1 and on_a[0]["metadata"]["uid"] != victim["metadata"]["uid"]
        self.eventually("a new pod on ds-a", replaced)

    def test_daemon_set_updates_its_pods_one_node_at_a_time(self):
        # Runs after the test above (it counts every node) and takes its
        # nodes away again.
        ns = self.namespace("dsroll")
        for name in ("dsu-a", "dsu-b"):
            self.node(name, labels={"dsu": "yes"})
            self.addCleanup(self.u.request, "DELETE", "/api/v1/nodes/" + name)
        tmpl = template("roller")
        tmpl["spec"].update({"nodeSelector": {"dsu": "yes"}, "terminationGracePeriodSeconds": 0})
        path = EXT + ns + "/daemonsets/roller"
        self.create(EXT + ns + "/daemonsets", {
            "apiVersion": "extensions/v1beta1", "kind": "DaemonSet", "metadata": {"name": "roller"},
            "spec": {"selector": {"matchLabels": {"app": "roller"}}, "template": tmpl,
                     "updateStrategy": {"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": 1}}}})

        def ready(p):
            return any(c["type"] == "Ready" and c["status"] == "True" for c in p["status"].get("conditions", []))

        def pods_of(generation):
            return [p for p in self.live_pods(ns, "app=roller")
                    if p["metadata"]["labels"].get("pod-template-generation") == generation]

        def all_ready(generation):
            pods = pods_of(generation)
            for p in pods:
                if not ready(p):
                    self.mark_ready(ns, p["metadata"]["name"])
            # Never more than one node without a ready pod.
            ready_nodes = {p["spec"]["nodeName"] for p in self.live_pods(ns, "app=roller") if ready(p)}
            self.assertGreaterEqual(len(ready_nodes), 1 if generation == "2" else 0)
            return sorted(p["spec"]["nodeName"] for p in pods if ready(p)) == ["dsu-a", "dsu-b"]

        self.eventually("generation 1 ready on both nodes", lambda: all_ready("1"))
        s, ds = self.u.request("GET", path)
        self.assertEqual(s, 200, ds)
        ds["spec"]["template"]["spec"]["containers"][0]["image"] = "busybox:2"
        s, b = self.u.request("PUT", path, ds)
        self.assertEqual(s, 200, b)
        self.eventually("generation 2 ready on both nodes", lambda: all_ready("2") and not pods_of("1"))
        for p in pods_of("2"):
            self.assertEqual(p["spec"]["containers"][0]["image"], "busybox:2")

    def test_disruption_budget_status_follows_its_pods(self):
        ns = self.namespace("budgets")
        for name in ("web-0", "web-1", "web-2"):
            self.create("/api/v1/namespaces/%s/pods" % ns, {
                "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "labels": {"app": "web"}},
                "spec": {"automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}})
        self.create(POLICY + ns + "/poddisruptionbudgets", {
            "apiVersion": "policy/v1beta1", "kind": "PodDisruptionBudget", "metadata": {"name": "web"},
            "spec": {"minAvailable": 2, "selector": {"matchLabels": {"app": "web"}}}})

        def status(want):
            s, b = self.u.request("GET", POLICY + ns + "/poddisruptionbudgets/web")
            self.assertEqual(s, 200, b)
            st = b.get("status", {})
            got = {k: st.get(k, 0) for k in want}
            return st if got == want and st.get("observedGeneration", 0) >= 1 else None

        self.eventually("three expected, none healthy",
                        lambda: status({"expectedPods": 3, "desiredHealthy": 2, "currentHealthy": 0,
                                        "disruptionsAllowed": 0}))
        self.mark_ready(ns, "web-0")
        self.mark_ready(ns, "web-1")
        self.eventually("two healthy, still none allowed",
                        lambda: status({"currentHealthy": 2, "disruptionsAllowed": 0}))
        self.mark_ready(ns, "web-2")
        self.eventually("three healthy, one allowed",
                        lambda: status({"currentHealthy": 3, "disruptionsAllowed": 1}))
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/web-2" % ns)
        self.assertIn(s, (200, 202), b)
        self.eventually("a deleted pod leaves the count",
                        lambda: status({"expectedPods": 2, "currentHealthy": 2, "disruptionsAllowed": 0}))


    def test_autoscaler_bounds_before_any_metric(self):
        """Targets outside the bounds or switched off need no metrics: above
        the maximum is brought down at once, a target of zero replicas is
        left alone with scaling reported off."""
        ns = self.namespace("bounds")
        hpas = "/apis/autoscaling/v1/namespaces/%s/horizontalpodautoscalers" % ns
        for name, replicas in (("many", 5), ("off", 0)):
            self.create(EXT + ns + "/deployments", {
                "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": name},
                "spec": {"replicas": replicas, "selector": {"matchLabels": {"app": name}}, "template": template(name)}})
            # The autoscaler reads the replicas from the status: one made before
            # the status shows them would find fewer than the minimum.
            self.eventually("the deployment's status", lambda: self.u.request(
                "GET", EXT + ns + "/deployments/" + name)[1].get("status", {}).get("replicas", 0) == replicas)
            self.create(hpas, {
                "apiVersion": "autoscaling/v1", "kind": "HorizontalPodAutoscaler", "metadata": {"name": name},
                "spec": {"scaleTargetRef": {"apiVersion": "extensions/v1beta1", "kind": "Deployment", "name": name},
                         "minReplicas": 1, "maxReplicas": 3, "targetCPUUtilizationPercentage": 50}})

        def conditions(name):
            s, h = self.u.request("GET", hpas + "/" + name)
            self.assertEqual(s, 200, h)
            text = (h["metadata"].get("annotations") or {}).get("autoscaling.alpha.corvane.internal/conditions")
            return h, {c["type"]: c for c in json.loads(text or "[]")}

        self.eventually("the deployment brought down to the maximum", lambda: self.u.request(
            "GET", EXT + ns + "/deployments/many")[1]["spec"]["replicas"] == 3, timeout=90)
        h, _ = self.eventually("the autoscaler's status", lambda: (lambda got: got if got[0].get(
            "status", {}).get("lastScaleTime") else None)(conditions("many")))
        self.assertEqual(h["status"]["desiredReplicas"], 3)
        events = self.u.request("GET", "/api/v1/namespaces/%s/events" % ns)[1]["items"]
        self.assertIn("New size: 3; reason: Current number of replicas above Spec.MaxReplicas",
                      [e["message"] for e in events if e["reason"] == "SuccessfulRescale"])

        h, c = self.eventually("scaling reported off", lambda: (lambda got: got if "ScalingActive" in got[1] else None)(
            conditions("off")))
        self.assertEqual((c["ScalingActive"]["status"], c["ScalingActive"]["reason"]), ("False", "ScalingDisabled"))
        self.assertEqual(h["status"].get("desiredReplicas", 0), 0)
        self.assertNotIn("lastScaleTime", h["status"])
        self.assertEqual(self.u.request("GET", EXT + ns + "/deployments/off")[1]["spec"]["replicas"], 0)

    def test_autoscaler_scales_a_deployment_from_the_monitoring_service(self):
        ns = self.namespace("scaled")
        u = self.u
        usage = {"cpu": "200m"}  # per pod; each requests 100m

        class Monitoring(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                selector = urllib.parse.parse_qs(url.query).get("labelSelector", [""])[0]
                s, pods = u.request("GET", "/api/v1/namespaces/%s/pods?labelSelector=%s" %
                                    (ns, urllib.parse.quote(selector)))
                items = [{"metadata": {"name": p["metadata"]["name"], "namespace": ns},
                          "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                          "containers": [{"name": "c", "usage": usage}]}
                         for p in pods.get("items", [])]
                body = json.dumps({"kind": "PodMetricsList", "apiVersion": "metrics/v1alpha1",
                                   "items": items}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        ip = host_address()
        if ip is None:
            self.skipTest("no non-loopback address for the monitoring service's endpoints")
        monitoring = http.server.ThreadingHTTPServer((ip, 0), Monitoring)
        threading.Thread(target=monitoring.serve_forever, daemon=True).start()
        self.addCleanup(monitoring.server_close)
        self.addCleanup(monitoring.shutdown)
        port = monitoring.server_address[1]

        s, b = u.request("GET", "/api/v1/namespaces/corv-system")
        if s == 404:
            self.create("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                "metadata": {"name": "corv-system"}})
        self.create("/api/v1/namespaces/corv-system/services", {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "gaugery"},
            "spec": {"ports": [{"port": 80, "targetPort": port}]}})
        self.create("/api/v1/namespaces/corv-system/endpoints", {
            "apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "gaugery"},
            "subsets": [{"addresses": [{"ip": ip}], "ports": [{"port": port}]}]})

        tmpl = template("scaled")
        tmpl["spec"]["containers"][0]["resources"] = {"requests": {"cpu": "100m"}}
        self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "web"},
            "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "scaled"}}, "template": tmpl}})

        def ready_pods(n):
            pods = self.live_pods(ns, "app=scaled")
            for p in pods:
                if not any(c.get("type") == "Ready" and c.get("status") == "True"
                           for c in p.get("status", {}).get("conditions", [])):
                    self.mark_ready(ns, p["metadata"]["name"])
            return len(pods) == n
        self.eventually("one ready pod", lambda: ready_pods(1))

        self.create("/apis/autoscaling/v1/namespaces/%s/horizontalpodautoscalers" % ns, {
            "apiVersion": "autoscaling/v1", "kind": "HorizontalPodAutoscaler", "metadata": {"name": "web"},
            "spec": {"scaleTargetRef": {"apiVersion": "extensions/v1beta1", "kind": "Deployment", "name": "web"},
                     "minReplicas": 1, "maxReplicas": 3, "targetCPUUtilizationPercentage": 50}})

        # 200% of the request against a target of 50% asks for 4 pods; the
        # scale-up rate would allow 4, the maximum allows 3.
        def replicas():
            s, d = u.request("GET", EXT + ns + "/deployments/web")
            self.assertEqual(s, 200, d)
            return d["spec"]["replicas"] == 3
        self.eventually("the deployment scaled to the maximum", replicas, timeout=90)

        def status():
            s, h = u.request("GET", "/apis/autoscaling/v1/namespaces/%s/horizontalpodautoscalers/web" % ns)
            self.assertEqual(s, 200, h)
            st = h.get("status", {})
            return st if st.get("desiredReplicas") == 3 and st.get("lastScaleTime") else None
        st = self.eventually("the autoscaler's status", status)
        self.assertEqual(st.get("currentCPUUtilizationPercentage"), 200)


if __name__ == "__main__":
    unittest.main()
