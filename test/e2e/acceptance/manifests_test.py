"""Everyday manifests on the node as `make run` runs it (lib/realnode.py),
driven over HTTPS as a user would: a Deployment rolled to a new image; a
StatefulSet of three whose containers mount their claim template, started
in order, each claim bound by the launcher's host-path provisioner and its
data kept when a pod is made again; a DaemonSet; a Job; a CronJob; a pod
whose init containers run again, in order and before the app, once its
sandbox was killed in the engine; several clients patching one pod at once."""
import http.client
import unittest

from lib import realnode, streaming
from lib.patchers import patch_annotations
from lib.realnode import BUSYBOX, BUSYBOX_NEXT, container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"
APPS = "/apis/apps/v1beta1/namespaces/default/"
EXT = "/apis/extensions/v1beta1/namespaces/default/"
BATCH = "/apis/batch/v1/namespaces/default/"
CRON = "/apis/batch/v2alpha1/namespaces/default/"


def owned_by(obj, owner):
    return any(r.get("uid") == owner["metadata"]["uid"] for r in obj["metadata"].get("ownerReferences", []))


def has_condition(obj, kind):
    return any(c["type"] == kind and c["status"] == "True" for c in (obj or {}).get("status", {}).get("conditions", []))


def ready(pod):
    st = pod.get("status", {})
    cs = st.get("containerStatuses") or []
    return st.get("phase") == "Running" and bool(cs) and all(c.get("ready") for c in cs)


def template(labels, containers, **spec):
    return {"metadata": {"labels": labels},
            "spec": dict({"terminationGracePeriodSeconds": 1, "containers": containers}, **spec)}


class Manifests(realnode.ClusterCase, unittest.TestCase):
    EXTRA_ARGS = ("--runtime-config", "batch/v2alpha1=true")

    @classmethod
    def set_up_cluster(cls):
        # Due every minute: it has run by the time the last case looks.
        cls.cron = cls.c.post(CRON + "cronjobs", {
            "apiVersion": "batch/v2alpha1", "kind": "CronJob", "metadata": {"name": "tick"},
            "spec": {"schedule": "* * * * *", "concurrencyPolicy": "Forbid",
                     "jobTemplate": {"spec": {"template": {"spec": {
                         "restartPolicy": "OnFailure", "terminationGracePeriodSeconds": 1,
                         "containers": [container("tick", "echo tick")]}}}}}})
        cls.c.post("/apis/storage.cvz.internal/v1/storageclasses", {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "local"},
            "provisioner": "cvz.internal/tinycorv-hostpath"})

    def pods(self, labels):
        sel = ",".join("%s=%s" % kv for kv in sorted(labels.items()))
        b = self.c.get("/api/v1/namespaces/default/pods?labelSelector=" + sel) or {"items": []}
        return [p for p in b["items"] if "deletionTimestamp" not in p["metadata"]]

    def test_a_deployment_rolls_to_a_new_image(self):
        labels = {"app": "web"}
        self.c.post(EXT + "deployments", {
            "apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "web"},
            "spec": {"replicas": 2, "selector": {"matchLabels": labels},
                     "template": template(labels, [container("app", "exec sleep 3600")])}})

        def rolled(image):
            d = self.c.get(EXT + "deployments/web")
            st = d.get("status", {}) if d else {}
            pods = self.pods(labels)
            return (d and st.get("observedGeneration", 0) >= d["metadata"]["generation"]
                    and st.get("updatedReplicas") == 2 and st.get("availableReplicas") == 2
                    and st.get("replicas") == 2 and len(pods) == 2
                    and all(ready(p) and p["spec"]["containers"][0]["image"] == image for p in pods))
        until("the deployment's two pods Running", lambda: rolled(BUSYBOX), timeout=240)
        first = {p["metadata"]["uid"] for p in self.pods(labels)}
        self.c.put_fresh(EXT + "deployments/web",
                         lambda d: d["spec"]["template"]["spec"]["containers"][0].update(image=BUSYBOX_NEXT))
        until("the deployment rolled to " + BUSYBOX_NEXT, lambda: rolled(BUSYBOX_NEXT), timeout=300)
        now = self.pods(labels)
        self.assertFalse(first & {p["metadata"]["uid"] for p in now}, "every pod replaced")
        sets = (self.c.get(EXT + "replicasets?labelSelector=app%3Dweb") or {"items": []})["items"]
        self.assertEqual(sorted((r["spec"]["template"]["spec"]["containers"][0]["image"], r["spec"]["replicas"])
                                for r in sets), [(BUSYBOX, 0), (BUSYBOX_NEXT, 2)])

    def test_b_stateful_set_mounts_its_claims(self):
        labels = {"app": "db"}
        # The first pod on a claim leaves a token of its own there.
        app = container("app", "[ -f /data/first ] || cat /proc/sys/kernel/random/uuid > /data/first; exec sleep 3600",
                        volumeMounts=[{"name": "data", "mountPath": "/data"}])
        self.c.post(APPS + "statefulsets", {
            "apiVersion": "apps/v1beta1", "kind": "StatefulSet", "metadata": {"name": "db"},
            "spec": {"replicas": 3, "serviceName": "db", "selector": {"matchLabels": labels},
                     "template": template(labels, [app]),
                     "volumeClaimTemplates": [{"metadata": {"name": "data"}, "spec": {
                         "storageClassName": "local", "accessModes": ["ReadWriteOnce"],
                         "resources": {"requests": {"storage": "16Mi"}}}}]}})
        pods = [self.running("db-%d" % i, timeout=300) for i in range(3)]
        until("three ready replicas", lambda: (self.c.get(APPS + "statefulsets/db") or {}).get(
            "status", {}).get("readyReplicas") == 3)
        # In order: each pod made only once the one before was ready.
        for before, after in zip(pods, pods[1:]):
            became_ready = [c for c in before["status"]["conditions"] if c["type"] == "Ready"][0]
            self.assertGreaterEqual(after["metadata"]["creationTimestamp"], became_ready["lastTransitionTime"])
        for i, p in enumerate(pods):
            claim = until("data-db-%d Bound" % i, lambda: (lambda c: c if c and c.get("status", {}).get(
                "phase") == "Bound" else None)(self.c.get(NS + "persistentvolumeclaims/data-db-%d" % i)), timeout=120)
            self.assertTrue(claim["spec"].get("volumeName"))
            volumes = {v["name"]: v for v in p["spec"]["volumes"]}
            self.assertEqual(volumes["data"]["persistentVolumeClaim"]["claimName"], "data-db-%d" % i)
        tokens = [until("db-%d's token" % i, lambda: self.sh("db-%d" % i, "cat /data/first 2>/dev/null; true"))
                  for i in range(3)]
        self.assertEqual(len(set(tokens)), 3, "a claim each")
        # A pod made again gets its claim, with what the first one wrote.
        self.c.delete(NS + "pods/db-1")
        again = self.until_pod("db-1", lambda q: q["metadata"]["uid"] != pods[1]["metadata"]["uid"] and ready(q),
                               "db-1 made again", timeout=240)
        self.assertEqual(self.sh("db-1", "cat /data/first"), tokens[1])
        self.assertEqual({v["name"]: v for v in again["spec"]["volumes"]}["data"]["persistentVolumeClaim"]["claimName"],
                         "data-db-1")

    def test_c_daemon_set_runs_on_the_node(self):
        labels = {"app": "agent"}
        self.c.post(EXT + "daemonsets", {
            "apiVersion": "extensions/v1beta1", "kind": "DaemonSet", "metadata": {"name": "agent"},
            "spec": {"selector": {"matchLabels": labels},
                     "template": template(labels, [container("app", "exec sleep 3600")])}})
        until("the daemon set ready on the node", lambda: (lambda st: st.get("desiredNumberScheduled") == 1
              and st.get("numberReady") == 1)((self.c.get(EXT + "daemonsets/agent") or {}).get("status", {})),
              timeout=240)
        pods = self.pods(labels)
        self.assertEqual(len(pods), 1)
        self.assertEqual(pods[0]["spec"]["nodeName"], self.c.node_name())

    def test_d_job_completes(self):
        self.c.post(BATCH + "jobs", {
            "apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "once"},
            "spec": {"template": {"spec": {"restartPolicy": "Never", "terminationGracePeriodSeconds": 1,
                                           "containers": [container("work", "echo worked")]}}}})
        job = until("the job complete", lambda: (lambda j: j if has_condition(j, "Complete") else None)(
            self.c.get(BATCH + "jobs/once")), timeout=240)
        self.assertEqual(job["status"].get("succeeded"), 1)
        pod = self.pods({"job-name": "once"})[0]
        self.assertEqual(self.logs(pod["metadata"]["name"]), "worked\n")

    def test_e_init_containers_run_again_in_a_new_sandbox(self):
        work = [{"name": "work", "mountPath": "/work"}]
        uid = self.create_pod(pod_body("reinit", [container("app", "echo app >> /work/order; exec sleep 3600",
                                                            volumeMounts=work)],
                                       initContainers=[container("one", "echo one >> /work/order", volumeMounts=work),
                                                       container("two", "echo two >> /work/order", volumeMounts=work)],
                                       volumes=[{"name": "work", "emptyDir": {}}]))["metadata"]["uid"]
        self.running("reinit")
        until("the first start's order", lambda: self.sh("reinit", "cat /work/order") == "one\ntwo\napp\n")
        sandboxes = self.c.engine_containers(uid, kind="podsandbox", running_only=True)
        self.assertEqual(len(sandboxes), 1)
        # Killed in the engine, as a crash or an operator would.
        s, b = self.c.bed.request("POST", "/containers/%s/kill" % sandboxes[0]["Id"])
        self.assertEqual(s, 204, b)

        def order():
            try:
                out, _, status = self.exec_ws("reinit", "app", ["cat", "/work/order"])
            except streaming.Refused:  # the app is not there (yet)
                return None
            return out.decode() if (status or {}).get("status") == "Success" else None

        def again():
            p = self.pod("reinit")
            restarted = p and ready(p) and self.container_status(p, "app").get("restartCount", 0) >= 1
            return restarted and order() == "one\ntwo\napp\none\ntwo\napp\n"
        try:
            until("init containers again, then the app", again, timeout=240)
        except AssertionError:
            print(repr(order()))
            print(self.c.log_tail(6000, grep="reinit"))
            raise
        now = self.c.engine_containers(uid, kind="podsandbox", running_only=True)
        self.assertEqual(len(now), 1)
        self.assertNotEqual(now[0]["Id"], sandboxes[0]["Id"])

    def test_f_clients_patching_one_pod(self):
        names = ["patched", "busy-0", "busy-1", "busy-2"]
        for n in names:
            self.create_pod(pod_body(n, [container("app", "exec sleep 3600")]))
        for n in names:
            self.running(n)
        # Eight clients on one running pod, while eight more keep the others busy.
        failures, last = patch_annotations(
            lambda: http.client.HTTPSConnection("localhost", realnode.API_PORT, context=self.c.context(), timeout=60),
            NS + "pods/patched", clients=8, rounds=25, others=[NS + "pods/" + n for n in names[1:]], writers=8)
        self.assertEqual(failures, [])
        got = {k: v for k, v in self.pod("patched")["metadata"].get("annotations", {}).items()
               if k.startswith("client-")}
        self.assertEqual(got, {"client-%d" % i: "24" for i in range(8)})
        self.assertEqual(got, last)

    def test_g_cron_job_has_run_a_job(self):
        def done():
            jobs = (self.c.get(BATCH + "jobs") or {"items": []})["items"]
            return [j for j in jobs if owned_by(j, self.cron) and has_condition(j, "Complete")]
        job = until("a completed job of the cron job", done, timeout=240)[0]
        self.assertTrue(job["metadata"]["name"].startswith("tick-"))
        pod = self.pods({"job-name": job["metadata"]["name"]})[0]
        self.assertEqual(self.logs(pod["metadata"]["name"]), "tick\n")


if __name__ == "__main__":
    unittest.main()
