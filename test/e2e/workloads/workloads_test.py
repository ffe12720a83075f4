"""Stateful sets, jobs and cron jobs of the real unicorv binary, driven over
its API with Python's standard library. No node agent runs: the test plays
its part by writing pod phases and readiness through pods/status."""
import json
import time
import unittest

from lib.apiproc import Unicorv

APPS = "/apis/apps/v1beta1/namespaces/"
BATCH = "/apis/batch/v1/namespaces/"
CRON = "/apis/batch/v2alpha1/namespaces/"
EXT = "/apis/extensions/v1beta1/namespaces/"


def pod_spec(restart="Always"):
    return {"automountServiceAccountToken": False, "restartPolicy": restart,
            "containers": [{"name": "c", "image": "busybox"}]}


def owned_by(obj, owner):
    return any(r.get("uid") == owner["metadata"]["uid"] and r.get("controller")
               for r in obj["metadata"].get("ownerReferences", []))


def condition(obj, kind):
    for c in obj.get("status", {}).get("conditions", []) or []:
        if c["type"] == kind and c["status"] == "True":
            return c
    return None


class WorkloadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start("--runtime-config", "batch/v2alpha1=true", ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def namespace(self, name):
        return self.u.namespace(name)

    def create(self, path, obj):
        s, b = self.u.request("POST", path, obj)
        self.assertEqual(s, 201, b)
        return b

    def get(self, path):
        s, b = self.u.request("GET", path)
        self.assertEqual(s, 200, b)
        return b

    def update(self, path, change):
        """Read, change, write back; a conflict with a controller's write is tried again."""
        deadline = time.time() + 30
        while True:
            obj = self.get(path)
            change(obj)
            s, b = self.u.request("PUT", path, obj)
            if s == 200:
                return b
            self.assertEqual(s, 409, b)
            self.assertLess(time.time(), deadline, b)

    def eventually(self, what, fn, timeout=60):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def deletion_order(self, ns, rv, names):
        """The order in which the named pods are marked for deletion or
        deleted, from a watch that starts at `rv`."""
        c = self.u.conn(timeout=90)
        try:
            c.request("GET", "/api/v1/namespaces/%s/pods?watch=1&timeoutSeconds=60&resourceVersion=%s" % (ns, rv),
                      headers={"Accept": "application/json"})
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            order = []
            while len(order) < len(names):
                line = r.readline()
                self.assertTrue(line, "the watch ended before %s were deleted: %s" % (sorted(names), order))
                if not line.strip():
                    continue
                ev = json.loads(line)
                meta = ev["object"]["metadata"]
                gone = ev["type"] == "DELETED" or "deletionTimestamp" in meta
                if gone and meta["name"] in names and meta["name"] not in order:
                    order.append(meta["name"])
            return order
        finally:
            c.close()

    def live_pods(self, ns, owner=None):
        b = self.get("/api/v1/namespaces/%s/pods" % ns)
        return [p for p in b["items"] if "deletionTimestamp" not in p["metadata"]
                and (owner is None or owned_by(p, owner))]

    def set_phase(self, ns, name, phase, ready=False):
        """What a node agent would report for the pod."""
        def change(pod):
            pod["status"]["phase"] = phase
            pod["status"]["conditions"] = [{"type": "Ready", "status": "True" if ready else "False"}]
        self.update("/api/v1/namespaces/%s/pods/%s/status" % (ns, name), change)

    def test_stateful_set_makes_and_removes_pods_in_order(self):
        ns = self.namespace("stateful")
        ss = self.create(APPS + ns + "/statefulsets", {
            "apiVersion": "apps/v1beta1", "kind": "StatefulSet", "metadata": {"name": "web"},
            "spec": {"replicas": 3, "serviceName": "web", "selector": {"matchLabels": {"app": "web"}},
                     "template": {"metadata": {"labels": {"app": "web"}}, "spec": pod_spec()},
                     "volumeClaimTemplates": [{"metadata": {"name": "data"},
                                               "spec": {"accessModes": ["ReadWriteOnce"],
                                                        "resources": {"requests": {"storage": "1Gi"}}}}]}})

        def names():
            return sorted(p["metadata"]["name"] for p in self.live_pods(ns, ss))
        for n in range(3):
            want = ["web-%d" % i for i in range(n + 1)]
            # Exactly these: the next ordinal waits for this one to be running and ready.
            self.eventually("pods %s" % want, lambda: names() == want)
            pod = self.get("/api/v1/namespaces/%s/pods/web-%d" % (ns, n))
            self.assertEqual(pod["spec"]["hostname"], "web-%d" % n)
            self.assertEqual(pod["spec"]["subdomain"], "web")
            self.assertIn("controller-revision-hash", pod["metadata"]["labels"])
            vols = {v["name"]: v for v in pod["spec"].get("volumes", [])}
            self.assertEqual(vols["data"]["persistentVolumeClaim"]["claimName"], "data-web-%d" % n)
            claim = self.get("/api/v1/namespaces/%s/persistentvolumeclaims/data-web-%d" % (ns, n))
            self.assertEqual(claim["metadata"]["labels"], {"app": "web"})
            self.set_phase(ns, "web-%d" % n, "Running", ready=True)
        self.eventually("status of 3 ready replicas",
                        lambda: self.get(APPS + ns + "/statefulsets/web")["status"].get("readyReplicas") == 3)
        # One template, one revision, whatever the number of syncs.
        revs = [r for r in self.get(APPS + ns + "/controllerrevisions")["items"] if owned_by(r, ss)]
        self.assertEqual(len(revs), 1, revs)
        status = self.get(APPS + ns + "/statefulsets/web")["status"]
        self.assertEqual(status["currentRevision"], revs[0]["metadata"]["name"])

        def scale(obj):
            obj["spec"]["replicas"] = 1
        rv = self.get("/api/v1/namespaces/%s/pods" % ns)["metadata"]["resourceVersion"]
        self.update(APPS + ns + "/statefulsets/web", scale)
        # The highest ordinal goes first; web-1 stays until web-2 is gone.
        # Unbound pods go at once, so the state between is seen on a watch
        # only: polling may miss it.
        self.assertEqual(self.deletion_order(ns, rv, {"web-1", "web-2"}), ["web-2", "web-1"])
        self.eventually("then web-1", lambda: names() == ["web-0"])
        # Claims outlive their pods.
        self.get("/api/v1/namespaces/%s/persistentvolumeclaims/data-web-2" % ns)

    def test_stateful_set_containers_mount_their_claim_templates(self):
        ns = self.namespace("ssclaims")

        def body(name, mount):
            spec = pod_spec()
            spec["containers"][0]["volumeMounts"] = [{"name": mount, "mountPath": "/data"}]
            return {"apiVersion": "apps/v1beta1", "kind": "StatefulSet", "metadata": {"name": name},
                    "spec": {"replicas": 1, "serviceName": name, "selector": {"matchLabels": {"app": name}},
                             "template": {"metadata": {"labels": {"app": name}}, "spec": spec},
                             "volumeClaimTemplates": [{"metadata": {"name": "data"},
                                                       "spec": {"accessModes": ["ReadWriteOnce"],
                                                                "resources": {"requests": {"storage": "1Gi"}}}}]}}
        self.create(APPS + ns + "/statefulsets", body("db", "data"))
        pod = self.eventually("db-0", lambda: (lambda p: p[0] if p else None)(self.live_pods(ns)))
        self.assertEqual(pod["spec"]["containers"][0]["volumeMounts"][0]["name"], "data")
        self.assertEqual({v["name"]: v for v in pod["spec"]["volumes"]}["data"]["persistentVolumeClaim"]["claimName"],
                         "data-db-0")
        # An update is checked the same way.
        self.update(APPS + ns + "/statefulsets/db", lambda o: o["spec"].__setitem__("replicas", 2))
        s, b = self.u.request("POST", APPS + ns + "/statefulsets", body("typo", "date"))
        self.assertEqual(s, 422, b)
        self.assertIn('spec.template.spec.containers[0].volumeMounts[0].name: Not found: "date"', b["message"])

    def test_stateful_set_rolls_out_from_the_highest_ordinal_down_to_its_partition(self):
        ns = self.namespace("ssroll")
        path = APPS + ns + "/statefulsets/roll"
        ss = self.create(APPS + ns + "/statefulsets", {
            "apiVersion": "apps/v1beta1", "kind": "StatefulSet", "metadata": {"name": "roll"},
            "spec": {"replicas": 3, "serviceName": "roll", "selector": {"matchLabels": {"app": "roll"}},
                     "updateStrategy": {"type": "RollingUpdate", "rollingUpdate": {"partition": 1}},
                     "template": {"metadata": {"labels": {"app": "roll"}}, "spec": pod_spec()}}})

        def pod(n):
            s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/roll-%d" % (ns, n))
            return b if s == 200 and "deletionTimestamp" not in b["metadata"] else None

        def revision(p):
            """The name of the pod's controller revision, as its label holds it."""
            return p["metadata"]["labels"]["controller-revision-hash"]

        for n in range(3):
            self.eventually("roll-%d" % n, lambda: pod(n))
            self.set_phase(ns, "roll-%d" % n, "Running", ready=True)
        first = revision(pod(0))
        self.eventually("all ready", lambda: self.get(path)["status"].get("readyReplicas") == 3)

        self.update(path, lambda o: o["spec"]["template"]["spec"]["containers"][0].__setitem__("image", "busybox:2"))
        update = self.eventually("the update revision", lambda: (lambda st: st.get("updateRevision")
                                 if st.get("updateRevision") not in (None, st.get("currentRevision")) else None)(
                                     self.get(path)["status"]))
        self.assertNotEqual(update, first)
        for n in (2, 1):
            newer = self.eventually("roll-%d at the update revision" % n,
                                    lambda: (lambda p: p if p and revision(p) == update else None)(pod(n)))
            self.assertEqual(newer["spec"]["containers"][0]["image"], "busybox:2")
            # The next lower ordinal waits until this one runs and is ready.
            if n == 2:
                self.assertEqual(revision(pod(1)), first)
            self.set_phase(ns, "roll-%d" % n, "Running", ready=True)
        # Below the partition nothing changes.
        self.eventually("2 updated replicas", lambda: self.get(path)["status"].get("updatedReplicas") == 2)
        self.assertEqual(revision(pod(0)), first)
        self.assertEqual(pod(0)["spec"]["containers"][0]["image"], "busybox")
        self.assertTrue(owned_by(pod(0), ss))

    def job(self, ns, name, **spec):
        body = {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
                "spec": dict({"template": {"metadata": {"labels": {"job": name}}, "spec": pod_spec("Never")}},
                             **spec)}
        return self.create(BATCH + ns + "/jobs", body)

    def test_job_whose_pods_succeed_completes(self):
        ns = self.namespace("jobok")
        job = self.job(ns, "pi", completions=2, parallelism=2)
        pods = self.eventually("2 pods", lambda: (lambda p: p if len(p) == 2 else None)(self.live_pods(ns, job)))
        for p in pods:
            self.set_phase(ns, p["metadata"]["name"], "Succeeded")
        done = self.eventually("the job complete",
                               lambda: (lambda j: j if condition(j, "Complete") else None)(
                                   self.get(BATCH + ns + "/jobs/pi")))
        self.assertEqual(done["status"].get("succeeded"), 2)
        self.assertIn("completionTime", done["status"])
        self.assertEqual(len(self.live_pods(ns, job)), 2)  # finished pods stay; nothing new

    def test_job_with_failing_pods_backs_off_and_fails_at_its_limit(self):
        ns = self.namespace("jobfail")
        job = self.job(ns, "flaky", backoffLimit=1)
        first = self.eventually("a pod", lambda: self.live_pods(ns, job))[0]["metadata"]["name"]
        self.set_phase(ns, first, "Failed")
        failed_at = time.time()

        def replacement():
            return [p for p in self.live_pods(ns, job)
                    if p["metadata"]["name"] != first and p["status"].get("phase") != "Failed"]
        second = self.eventually("a replacement pod", replacement, timeout=60)[0]["metadata"]["name"]
        # The replacement waited for the back-off (10 s), not only for the event.
        self.assertGreaterEqual(time.time() - failed_at, 8)
        self.set_phase(ns, second, "Failed")
        failed = self.eventually("the job failed",
                                 lambda: (lambda j: j if condition(j, "Failed") else None)(
                                     self.get(BATCH + ns + "/jobs/flaky")))
        self.assertEqual(condition(failed, "Failed")["reason"], "BackoffLimitExceeded")
        self.assertEqual(failed["status"].get("failed"), 2)
        self.assertFalse(condition(failed, "Complete"))

    def test_job_active_past_its_deadline_fails_and_loses_its_pods(self):
        ns = self.namespace("jobdeadline")
        job = self.job(ns, "slow", parallelism=2, completions=2, activeDeadlineSeconds=2)
        self.eventually("2 pods", lambda: len(self.live_pods(ns, job)) == 2)
        # The pods never finish; the deadline passes.
        failed = self.eventually("the job failed",
                                 lambda: (lambda j: j if condition(j, "Failed") else None)(
                                     self.get(BATCH + ns + "/jobs/slow")), timeout=60)
        cond = condition(failed, "Failed")
        self.assertEqual((cond["reason"], cond["message"]),
                         ("DeadlineExceeded", "Job was active longer than specified deadline"))
        self.assertEqual(failed["status"].get("failed"), 2)
        self.assertFalse(failed["status"].get("active"))
        self.eventually("its running pods deleted", lambda: self.live_pods(ns, job) == [])
        self.assertFalse(condition(failed, "Complete"))

    def test_adopted_replica_set_gets_the_template_hash(self):
        ns = self.namespace("adopt")
        tmpl = {"metadata": {"labels": {"app": "adopt"}}, "spec": pod_spec()}
        rs = self.create(EXT + ns + "/replicasets", {
            "apiVersion": "extensions/v1beta1", "kind": "ReplicaSet", "metadata": {"name": "legacy"},
            "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "adopt"}}, "template": tmpl}})
        self.eventually("2 pods of the replica set", lambda: len(self.live_pods(ns, rs)) == 2)
        d = self.create(EXT + ns + "/deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "adopt"},
            "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "adopt"}}, "template": tmpl}})

        def labelled():
            got = self.get(EXT + ns + "/replicasets/legacy")
            h = got["spec"]["selector"].get("matchLabels", {}).get("pod-template-hash")
            return (got, h) if h else None
        got, h = self.eventually("the hash in the adopted set's selector", labelled)
        self.assertTrue(owned_by(got, d))
        self.assertEqual(got["metadata"]["labels"]["pod-template-hash"], h)
        self.assertEqual(got["spec"]["template"]["metadata"]["labels"]["pod-template-hash"], h)
        pods = self.live_pods(ns, rs)
        self.assertEqual(len(pods), 2)  # the same pods, labelled, none replaced
        for p in pods:
            self.assertEqual(p["metadata"]["labels"].get("pod-template-hash"), h)
        sets = [x for x in self.get(EXT + ns + "/replicasets")["items"] if owned_by(x, d)]
        self.assertEqual([x["metadata"]["name"] for x in sets], ["legacy"])

    def test_cron_job_creates_a_job_when_due(self):
        ns = self.namespace("cron")
        cj = self.create(CRON + ns + "/cronjobs", {
            "apiVersion": "batch/v2alpha1", "kind": "CronJob", "metadata": {"name": "tick"},
            "spec": {"schedule": "* * * * *", "concurrencyPolicy": "Forbid",
                     "jobTemplate": {"spec": {"template": {"spec": pod_spec("Never")}}}}})

        def jobs():
            return [j for j in self.get(BATCH + ns + "/jobs")["items"] if owned_by(j, cj)]
        # Every minute: the first due time comes within a minute, the
        # controller's next pass (every 10 s) makes its job.
        made = self.eventually("a job of the cron job", jobs, timeout=150)[0]
        self.assertTrue(made["metadata"]["name"].startswith("tick-"))
        scheduled = int(made["metadata"]["name"][len("tick-"):])
        self.assertEqual(scheduled % 60, 0)
        status = self.eventually("the active list", lambda: self.get(CRON + ns + "/cronjobs/tick")["status"].get(
            "active"))
        self.assertEqual([a["uid"] for a in status], [made["metadata"]["uid"]])
        # The job controller runs it.
        self.eventually("the job's pod", lambda: self.live_pods(ns, made))


if __name__ == "__main__":
    unittest.main()
