"""The replica controllers of the real unicorv binary, driven over its API
with Python's standard library: deployments, replica sets and replication
controllers get their pods (stored and waiting for a node: nothing
schedules them yet); the controller manager's /metrics carries their queues
and their API clients' rate limiters; its health and configuration are
served on its own port."""
import json
import re
import socket
import time
import unittest
import urllib.request

from lib.apiproc import Unicorv

EXT = "/apis/extensions/v1beta1/namespaces/"


def template(app, image="busybox"):
    return {"metadata": {"labels": {"app": app}},
            "spec": {"automountServiceAccountToken": False,
                     "containers": [{"name": "c", "image": image}]}}


def owned_by(obj, owner):
    return any(r.get("uid") == owner["metadata"]["uid"] and r.get("controller")
               for r in obj["metadata"].get("ownerReferences", []))


class ControllersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start(ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def namespace(self, name):
        """A namespace once its default service account exists (the service
        accounts controller makes it)."""
        u = self.u
        s, b = u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                          "metadata": {"name": name}})
        self.assertEqual(s, 201, b)
        u.wait_for("/api/v1/namespaces/%s/serviceaccounts/default" % name)
        return name

    def create(self, path, obj):
        s, b = self.u.request("POST", path, obj)
        self.assertEqual(s, 201, b)
        return b

    def update(self, path, change):
        """Read, change, write back; a conflict with a controller's write is tried again."""
        deadline = time.time() + 30
        while True:
            s, obj = self.u.request("GET", path)
            self.assertEqual(s, 200, obj)
            change(obj)
            s, b = self.u.request("PUT", path, obj)
            if s == 200:
                return b
            self.assertEqual(s, 409, b)
            self.assertLess(time.time(), deadline, b)

    def live_pods(self, ns, owner=None):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods" % ns)
        self.assertEqual(s, 200, b)
        return [p for p in b["items"] if "deletionTimestamp" not in p["metadata"]
                and (owner is None or owned_by(p, owner))]

    def eventually(self, what, fn, timeout=60):
        """Polls fn until it answers something true; fails with `what` at the deadline."""
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def replica_sets(self, ns, deployment):
        s, b = self.u.request("GET", EXT + ns + "/replicasets")
        self.assertEqual(s, 200, b)
        return [rs for rs in b["items"] if owned_by(rs, deployment)]

    def test_deployment_scales_and_rolls_out(self):
        ns = self.namespace("deploy")
        path = EXT + ns + "/deployments/web"
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "web"},
            "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "web"}}, "template": template("web")}})

        def pods_of_one_set(n):
            sets = self.replica_sets(ns, d)
            if len(sets) != 1:
                return None
            pods = self.live_pods(ns, sets[0])
            return (sets[0], pods) if len(pods) == n else None

        first, pods = self.eventually("a replica set with 2 pods", lambda: pods_of_one_set(2))
        self.assertEqual(first["spec"]["replicas"], 2)
        for p in pods:
            self.assertEqual(p["spec"].get("nodeName", ""), "")  # waiting for a node
            self.assertEqual(p["metadata"]["labels"]["app"], "web")
        s, stored = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, pods[0]["metadata"]["name"]))
        self.assertEqual(s, 200, stored)

        def scale(obj):
            obj["spec"]["replicas"] = 3
        self.update(path, scale)
        self.eventually("a third pod in the same replica set", lambda: pods_of_one_set(3))
        self.assertEqual([rs["metadata"]["name"] for rs in self.replica_sets(ns, d)], [first["metadata"]["name"]])

        def new_image(obj):
            obj["spec"]["template"]["spec"]["containers"][0]["image"] = "busybox:2"
        self.update(path, new_image)

        def second_set():
            sets = [rs for rs in self.replica_sets(ns, d) if rs["metadata"]["uid"] != first["metadata"]["uid"]]
            if len(sets) != 1 or not self.live_pods(ns, sets[0]):
                return None
            return sets[0]
        second = self.eventually("a second replica set with pods", second_set)
        self.assertEqual(second["spec"]["template"]["spec"]["containers"][0]["image"], "busybox:2")
        self.assertNotEqual(second["metadata"]["labels"]["pod-template-hash"],
                            first["metadata"]["labels"]["pod-template-hash"])
        # No pod becomes available (none has a node): the sets together stay
        # within desired + surge (3 + 1), and the old one keeps at least
        # desired - unavailable (3 - 1).
        sets = self.replica_sets(ns, d)
        self.assertLessEqual(sum(rs["spec"]["replicas"] for rs in sets), 4)
        self.assertLessEqual(len(self.live_pods(ns)), 4)
        old = [rs for rs in sets if rs["metadata"]["uid"] == first["metadata"]["uid"]]
        self.assertGreaterEqual(old[0]["spec"]["replicas"], 2)

    def test_paused_deployment_reports_the_pause_and_holds_its_template(self):
        ns = self.namespace("paused")
        path = EXT + ns + "/deployments/held"
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "held"},
            "spec": {"replicas": 2, "progressDeadlineSeconds": 600,
                     "selector": {"matchLabels": {"app": "held"}}, "template": template("held")}})
        revision = "deployment.corvane.internal/revision"

        def deployment():
            s, b = self.u.request("GET", path)
            self.assertEqual(s, 200, b)
            return b

        def progressing(obj):
            for c in obj.get("status", {}).get("conditions", []):
                if c["type"] == "Progressing":
                    return c
            return None

        first = self.eventually("the first replica set", lambda: (lambda sets: sets[0] if len(sets) == 1 else None)(
            self.replica_sets(ns, d)))
        self.eventually("revision 1 and a progress condition", lambda: (lambda o: o["metadata"].get(
            "annotations", {}).get(revision) == "1" and progressing(o))(deployment()))

        self.update(path, lambda o: o["spec"].__setitem__("paused", True))
        cond = self.eventually("the pause reported", lambda: (lambda c: c if c and c["reason"] == "DeploymentPaused"
                                                              else None)(progressing(deployment())))
        self.assertEqual((cond["status"], cond["message"]), ("Unknown", "Deployment is paused"))

        # While paused a new template starts no rollout, but a new size goes
        # to the replica set the deployment has.
        def change(o):
            o["spec"]["replicas"] = 3
            o["spec"]["template"]["spec"]["containers"][0]["image"] = "busybox:2"
        self.update(path, change)
        self.eventually("the change seen", lambda: (lambda o: o["status"].get("observedGeneration") == o[
            "metadata"]["generation"] and o["status"].get("replicas") == 3)(deployment()))
        sets = self.replica_sets(ns, d)
        self.assertEqual([rs["metadata"]["uid"] for rs in sets], [first["metadata"]["uid"]])
        self.assertEqual(sets[0]["spec"]["replicas"], 3)
        self.assertEqual(sets[0]["spec"]["template"]["spec"]["containers"][0]["image"], "busybox")
        self.assertEqual(deployment()["metadata"]["annotations"][revision], "1")

        self.update(path, lambda o: o["spec"].__setitem__("paused", False))
        second = self.eventually("the rollout resumed with a second replica set", lambda: (lambda sets: sets[0] if len(
            sets) == 1 else None)([rs for rs in self.replica_sets(ns, d) if rs["metadata"]["uid"] != first[
                "metadata"]["uid"]]))
        self.assertEqual(second["spec"]["template"]["spec"]["containers"][0]["image"], "busybox:2")
        self.eventually("revision 2, no longer paused", lambda: (lambda o: o["metadata"]["annotations"].get(
            revision) == "2" and progressing(o)["reason"] != "DeploymentPaused")(deployment()))

    def test_rollback_brings_an_earlier_template_back_as_the_newest_revision(self):
        ns = self.namespace("rollback")
        path = EXT + ns + "/deployments/back"
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "back"},
            "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "back"}}, "template": template("back")}})
        revision = "deployment.corvane.internal/revision"

        def deployment():
            s, b = self.u.request("GET", path)
            self.assertEqual(s, 200, b)
            return b

        def at_revision(n):
            return lambda: (lambda o: o if o["metadata"].get("annotations", {}).get(revision) == n else None)(
                deployment())

        def image(obj):
            return obj["spec"]["template"]["spec"]["containers"][0]["image"]

        def events(reason):
            s, b = self.u.request("GET", "/api/v1/namespaces/%s/events" % ns)
            self.assertEqual(s, 200, b)
            return [e["message"] for e in b["items"] if e["reason"] == reason
                    and e["involvedObject"]["name"] == "back"]

        def rollback(to):
            s, b = self.u.request("POST", path + "/rollback", {
                "kind": "DeploymentRollback", "apiVersion": "extensions/v1beta1", "name": "back",
                "rollbackTo": {"revision": to}})
            self.assertEqual(s, 200, b)

        self.eventually("revision 1", at_revision("1"))
        self.update(path, lambda o: o["spec"]["template"]["spec"]["containers"][0].__setitem__("image", "busybox:2"))
        self.eventually("revision 2", at_revision("2"))
        first = [rs for rs in self.replica_sets(ns, d) if image(rs) == "busybox"]
        self.assertEqual(len(first), 1)

        rollback(1)
        back = self.eventually("the first template back as revision 3", at_revision("3"))
        self.assertEqual(image(back), "busybox")
        self.assertNotIn("rollbackTo", back["spec"])
        self.eventually("the rollback event", lambda: events("DeploymentRollback") == [
            'Rolled back deployment "back" to revision 1'])
        # The first replica set is the new one again, not a copy of it.
        s, rs = self.u.request("GET", EXT + ns + "/replicasets/" + first[0]["metadata"]["name"])
        self.assertEqual(s, 200, rs)
        self.assertEqual(rs["metadata"]["annotations"][revision], "3")
        self.assertEqual(len(self.replica_sets(ns, d)), 2)

        rollback(9)
        self.eventually("the missing revision reported", lambda: events("DeploymentRollbackRevisionNotFound") == [
            "Unable to find the revision to rollback to."])
        self.eventually("the request cleared", lambda: "rollbackTo" not in deployment()["spec"])
        self.assertEqual(image(deployment()), "busybox")

    def test_deployment_without_progress_past_its_deadline_says_so(self):
        ns = self.namespace("deadline")
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "stuck"},
            "spec": {"replicas": 1, "progressDeadlineSeconds": 1,
                     "selector": {"matchLabels": {"app": "stuck"}}, "template": template("stuck")}})
        rs = self.eventually("its replica set", lambda: (lambda sets: sets[0] if len(sets) == 1 else None)(
            self.replica_sets(ns, d)))

        def timed_out():
            s, b = self.u.request("GET", EXT + ns + "/deployments/stuck")
            self.assertEqual(s, 200, b)
            for c in b.get("status", {}).get("conditions", []):
                if c["type"] == "Progressing" and c["reason"] == "ProgressDeadlineExceeded":
                    return c
            return None
        # Its pod never runs (nothing places it), so the deadline passes.
        cond = self.eventually("the deadline reported", timed_out)
        self.assertEqual(cond["status"], "False")
        self.assertEqual(cond["message"], 'ReplicaSet "%s" has timed out progressing.' % rs["metadata"]["name"])

    def test_pods_refused_by_quota_show_as_replica_failure_until_allowed(self):
        ns = self.namespace("refused")
        quota = "/api/v1/namespaces/%s/resourcequotas/pods" % ns
        self.create("/api/v1/namespaces/%s/resourcequotas" % ns, {
            "apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "pods"},
            "spec": {"hard": {"pods": "0"}}})
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "capped"},
            "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "capped"}}, "template": template("capped")}})

        def failure(path):
            s, b = self.u.request("GET", path)
            self.assertEqual(s, 200, b)
            return next((c for c in b.get("status", {}).get("conditions", []) if c["type"] == "ReplicaFailure"), None)

        rs = self.eventually("its replica set", lambda: (lambda sets: sets[0] if len(sets) == 1 else None)(
            self.replica_sets(ns, d)))
        rs_path = EXT + ns + "/replicasets/" + rs["metadata"]["name"]
        cond = self.eventually("the set's failure", lambda: failure(rs_path))
        self.assertEqual((cond["status"], cond["reason"]), ("True", "FailedCreate"))
        self.assertIn("quota", cond["message"])
        promoted = self.eventually("the failure promoted to the deployment",
                                   lambda: failure(EXT + ns + "/deployments/capped"))
        self.assertEqual((promoted["status"], promoted["reason"], promoted["message"]),
                         ("True", "FailedCreate", cond["message"]))
        self.assertEqual(self.live_pods(ns), [])

        self.update(quota, lambda q: q["spec"]["hard"].__setitem__("pods", "1"))
        self.eventually("the pod made once allowed", lambda: len(self.live_pods(ns, rs)) == 1, timeout=120)
        self.eventually("the set's failure gone", lambda: failure(rs_path) is None)
        self.eventually("the deployment's failure gone", lambda: failure(EXT + ns + "/deployments/capped") is None)

    def test_recreate_rollouts_keep_only_the_history_limit(self):
        ns = self.namespace("history")
        path = EXT + ns + "/deployments/kept"
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "kept"},
            "spec": {"replicas": 1, "revisionHistoryLimit": 1, "strategy": {"type": "Recreate"},
                     "selector": {"matchLabels": {"app": "kept"}}, "template": template("kept", "busybox:1")}})

        def image(obj):
            return obj["spec"]["template"]["spec"]["containers"][0]["image"]

        def sets_by_image():
            return {image(rs): rs for rs in self.replica_sets(ns, d)}

        def rolled_out_to(tag):
            # The new set has its pod and every old one is scaled to 0.
            sets = sets_by_image()
            new = sets.get(tag)
            if not new or new["spec"]["replicas"] != 1 or len(self.live_pods(ns, new)) != 1:
                return None
            return sets if all(rs["spec"]["replicas"] == 0 for t, rs in sets.items() if t != tag) else None

        self.eventually("busybox:1 rolled out", lambda: rolled_out_to("busybox:1"))
        for tag in ("busybox:2", "busybox:3"):
            self.update(path, lambda o: o["spec"]["template"]["spec"]["containers"][0].__setitem__("image", tag))
            self.eventually(tag + " rolled out", lambda: rolled_out_to(tag))
        # Of the two old sets, scaled to 0, only the newer stays.
        kept = self.eventually("the oldest set removed", lambda: (lambda sets: sets if len(sets) == 2 else None)(
            sets_by_image()))
        self.assertEqual(set(kept), {"busybox:2", "busybox:3"})

    def test_controller_queues_export_their_metrics(self):
        ns = self.namespace("queues")
        self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "counted"},
            "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "counted"}}, "template": template("counted")}})

        def metrics():
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.u.cm_port, timeout=30) as r:
                text = r.read().decode()
            # An item's work duration is recorded once its sync has finished.
            done = re.search(r"^deployment_work_duration_count (\d+)", text, re.M)
            return text if done and int(done.group(1)) > 0 else None
        text = self.eventually("the deployment queue's finished work", metrics)
        for queue in ("deployment", "replicaset", "replicationmanager", "endpoint", "serviceaccount"):
            self.assertIn("# TYPE %s_depth gauge\n" % queue, text)
            self.assertIn("# TYPE %s_adds counter\n" % queue, text)
            self.assertIn("# TYPE %s_queue_latency summary\n" % queue, text)
            self.assertIn("# TYPE %s_work_duration summary\n" % queue, text)
            self.assertIn("# TYPE %s_retries counter\n" % queue, text)
        self.assertRegex(text, r"(?m)^deployment_adds [1-9]")
        # Each controller's API client reports how saturated its rate limiter is.
        for owner in ("replication_controller", "replicaset_controller", "deployment_controller", "daemon_controller",
                      "job_controller", "endpoint_controller", "namespace_controller", "serviceaccount_controller",
                      "resource_quota_controller", "node_controller", "gc_controller", "service_controller"):
            self.assertRegex(text, r"(?m)^# TYPE %s_rate_limiter_use gauge\n%s_rate_limiter_use " % (owner, owner))

    def test_controller_manager_serves_health_and_its_configuration(self):
        base = "http://127.0.0.1:%d" % self.u.cm_port
        for path in ("/healthz", "/healthz/ping"):
            with urllib.request.urlopen(base + path, timeout=10) as r:
                self.assertEqual((r.status, r.read()), (200, b"ok"))
        with urllib.request.urlopen(base + "/configz", timeout=10) as r:
            config = json.loads(r.read().decode())["componentconfig"]
        # The record by its field names, durations as text, no type metadata.
        self.assertEqual(config["Controllers"], ["*"])
        self.assertEqual(config["Port"], self.u.cm_port)
        self.assertEqual(config["PVClaimBinderSyncPeriod"], "15s")
        self.assertEqual(config["MinResyncPeriod"], "12h0m0s")
        self.assertEqual(config["NodeEvictionRate"], 0.1)
        self.assertTrue(config["EnableProfiling"])
        self.assertTrue(config["VolumeConfiguration"]["EnableHostPathProvisioning"])
        self.assertNotIn("Kind", config)
        self.assertNotIn("kind", config)

    def test_controller_manager_leads_on_its_lock_object(self):
        """The lease sits in the Endpoints object corv-system/corv-controller-manager,
        held under this host's name, and taking it is an event on that object."""
        u = self.u
        lock = u.wait_for("/api/v1/namespaces/corv-system/endpoints/corv-controller-manager")
        record = json.loads(lock["metadata"]["annotations"]["control-plane.alpha.corvane.internal/leader"])
        self.assertTrue(record["holderIdentity"].startswith(socket.gethostname() + "_"), record)
        self.assertEqual(record["leaseDurationSeconds"], 15)
        self.assertEqual(record["acquireTime"][-1], "Z")

        def became_leader():
            s, b = u.request("GET", "/api/v1/namespaces/corv-system/events")
            self.assertEqual(s, 200, b)
            return [e for e in b["items"] if e["reason"] == "LeaderElection"
                    and e["involvedObject"].get("name") == "corv-controller-manager"
                    and e["involvedObject"].get("kind") == "Endpoints"
                    and e["message"] == record["holderIdentity"] + " became leader"]
        self.eventually("the controller manager's LeaderElection event", became_leader)

    def test_replica_set_adopts_a_matching_orphan_and_releases_a_relabelled_pod(self):
        ns = self.namespace("adoption")
        pods = "/api/v1/namespaces/%s/pods" % ns
        orphan = self.create(pods, dict(template("adopted"), apiVersion="v1", kind="Pod",
                                        metadata={"name": "orphan", "labels": {"app": "adopted"}}))
        rs = self.create(EXT + ns + "/replicasets", {
            "apiVersion": "extensions/v1beta1", "kind": "ReplicaSet", "metadata": {"name": "adopter"},
            "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "adopted"}}, "template": template("adopted")}})
        adopted = self.eventually("the orphan adopted", lambda: (lambda p: p if owned_by(p, rs) else None)(
            self.u.request("GET", pods + "/orphan")[1]))
        ref = adopted["metadata"]["ownerReferences"][0]
        self.assertEqual((ref["apiVersion"], ref["kind"], ref["name"], ref["blockOwnerDeletion"]),
                         ("extensions/v1beta1", "ReplicaSet", "adopter", True))
        self.assertEqual(adopted["metadata"]["uid"], orphan["metadata"]["uid"])
        self.eventually("the set's status counting the orphan", lambda: self.u.request(
            "GET", EXT + ns + "/replicasets/adopter")[1].get("status", {}).get("replicas") == 1)
        self.assertEqual([p["metadata"]["name"] for p in self.live_pods(ns, rs)], ["orphan"])

        self.update(pods + "/orphan", lambda p: p["metadata"].__setitem__("labels", {"app": "elsewhere"}))
        self.eventually("the relabelled pod released", lambda: not self.u.request(
            "GET", pods + "/orphan")[1]["metadata"].get("ownerReferences"))
        replaced = self.eventually("a pod in its place", lambda: (lambda ps: ps if len(ps) == 1 and ps[0][
            "metadata"]["name"] != "orphan" else None)(self.live_pods(ns, rs)))
        self.assertTrue(replaced[0]["metadata"]["name"].startswith("adopter-"))

    def test_replication_controller_gets_its_pods(self):
        ns = self.namespace("rc")
        rc = self.create("/api/v1/namespaces/%s/replicationcontrollers" % ns, {
            "apiVersion": "v1", "kind": "ReplicationController", "metadata": {"name": "legacy"},
            "spec": {"replicas": 2, "selector": {"app": "legacy"}, "template": template("legacy")}})
        self.eventually("2 pods of the controller", lambda: len(self.live_pods(ns, rc)) == 2)
        self.eventually("the controller's status", lambda: self.u.request(
            "GET", "/api/v1/namespaces/%s/replicationcontrollers/legacy" % ns)[1]["status"].get("replicas") == 2)

    def test_scaling_down_keeps_the_pod_that_runs_and_is_ready(self):
        ns = self.namespace("scaledown")
        # A node for two of the pods, so the pod collector keeps them; no
        # other pod is placed there.
        self.create("/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "order-node"},
                                      "spec": {"unschedulable": True}})
        self.addCleanup(self.u.request, "DELETE", "/api/v1/nodes/order-node")
        rc_path = "/api/v1/namespaces/%s/replicationcontrollers/order" % ns
        rc = self.create("/api/v1/namespaces/%s/replicationcontrollers" % ns, {
            "apiVersion": "v1", "kind": "ReplicationController", "metadata": {"name": "order"},
            "spec": {"replicas": 3, "selector": {"app": "order"}, "template": template("order")}})
        pods = self.eventually("3 pods", lambda: (lambda p: p if len(p) == 3 else None)(self.live_pods(ns, rc)))
        ready, bound, _ = [p["metadata"]["name"] for p in pods]

        def bind(name):
            s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods/%s/binding" % (ns, name), {
                "apiVersion": "v1", "kind": "Binding", "metadata": {"name": name},
                "target": {"kind": "Node", "name": "order-node"}})
            self.assertEqual(s, 201, b)
        bind(ready)
        bind(bound)

        def running_and_ready(p):
            p["status"]["phase"] = "Running"
            p["status"]["conditions"] = [{"type": "Ready", "status": "True"}]
        self.update("/api/v1/namespaces/%s/pods/%s/status" % (ns, ready), running_and_ready)
        self.eventually("the controller counting the ready pod", lambda: self.u.request(
            "GET", rc_path)[1].get("status", {}).get("readyReplicas") == 1)

        self.update(rc_path, lambda o: o["spec"].__setitem__("replicas", 1))
        # Unbound goes before bound, pending before running, not ready before ready.
        left = self.eventually("one pod left", lambda: (lambda p: p if len(p) == 1 else None)(self.live_pods(ns, rc)))
        self.assertEqual(left[0]["metadata"]["name"], ready)

    def test_deleted_pod_of_a_replica_set_is_replaced(self):
        ns = self.namespace("rs")
        rs = self.create(EXT + ns + "/replicasets", {
            "apiVersion": "extensions/v1beta1", "kind": "ReplicaSet", "metadata": {"name": "front"},
            "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "front"}}, "template": template("front")}})
        pods = self.eventually("2 pods of the set", lambda: (lambda p: p if len(p) == 2 else None)(
            self.live_pods(ns, rs)))
        gone = pods[0]["metadata"]["name"]
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/%s" % (ns, gone))
        self.assertEqual(s, 200, b)

        def replaced():
            names = {p["metadata"]["name"] for p in self.live_pods(ns, rs)}
            return len(names) == 2 and gone not in names
        self.eventually("a replacement for " + gone, replaced)


if __name__ == "__main__":
    unittest.main()
