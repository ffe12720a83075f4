"""The core kinds' defaults as a client reads them back from the real
binary: pods and their containers, probes, volumes and environment;
replication controllers, services, endpoints, secrets, persistent volumes
and claims, limit-range container items and nodes."""
import unittest

from lib.apiproc import Unicorv

NS = "/api/v1/namespaces/defaults"


class DefaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("defaults")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def create(self, path, obj):
        s, b = self.u.request("POST", path, obj)
        self.assertEqual(s, 201, b)
        return b

    def test_pod(self):
        probe = {"httpGet": {"port": 80}}
        pod = self.create(NS + "/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
            "spec": {"hostNetwork": True, "nodeName": "nowhere",
                     "containers": [
                         {"name": "latest", "image": "busybox", "ports": [{"containerPort": 8080}],
                          "livenessProbe": probe, "resources": {"limits": {"cpu": "1", "memory": "1Mi"},
                                                                "requests": {"cpu": "500m"}},
                          "env": [{"name": "N", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}}]},
                         {"name": "tagged", "image": "busybox:1.36"},
                         {"name": "digest", "image": "busybox@sha256:" + "a" * 64}],
                     "volumes": [{"name": "nothing"}, {"name": "s", "secret": {"secretName": "x"}}]}})
        spec = pod["spec"]
        self.assertEqual((spec["dnsPolicy"], spec["restartPolicy"], spec["terminationGracePeriodSeconds"],
                          spec["schedulerName"], spec["securityContext"]),
                         ("ClusterFirst", "Always", 30, "default-scheduler", {}))
        latest, tagged, digest = spec["containers"]
        self.assertEqual([c["imagePullPolicy"] for c in spec["containers"]], ["Always", "IfNotPresent", "IfNotPresent"])
        self.assertEqual((latest["terminationMessagePath"], latest["terminationMessagePolicy"]),
                         ("/dev/termination-log", "File"))
        self.assertEqual(latest["ports"], [{"containerPort": 8080, "hostPort": 8080, "protocol": "TCP"}])
        self.assertEqual(latest["livenessProbe"], {"httpGet": {"port": 80, "path": "/", "scheme": "HTTP"},
                                                   "timeoutSeconds": 1, "periodSeconds": 10,
                                                   "successThreshold": 1, "failureThreshold": 3})
        self.assertEqual(latest["resources"]["requests"], {"cpu": "500m", "memory": "1Mi"})
        self.assertEqual(latest["env"][0]["valueFrom"]["fieldRef"]["apiVersion"], "v1")
        # The service account admission adds its token volume after these.
        self.assertEqual(spec["volumes"][:2], [{"name": "nothing", "emptyDir": {}},
                                           {"name": "s", "secret": {"secretName": "x", "defaultMode": 420}}])

    def test_replication_controller_and_service(self):
        rc = self.create(NS + "/replicationcontrollers", {
            "apiVersion": "v1", "kind": "ReplicationController", "metadata": {"name": "rc"},
            "spec": {"template": {"metadata": {"labels": {"app": "w"}},
                                  "spec": {"containers": [{"name": "c", "image": "busybox"}]}}}})
        self.assertEqual((rc["spec"]["replicas"], rc["spec"]["selector"], rc["metadata"]["labels"]),
                         (1, {"app": "w"}, {"app": "w"}))
        svc = self.create(NS + "/services", {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "svc"},
            "spec": {"type": "NodePort", "ports": [{"name": "a", "port": 80}, {"name": "b", "port": 81, "targetPort": "web"}]}})
        self.assertEqual((svc["spec"]["sessionAffinity"], svc["spec"]["externalTrafficPolicy"]), ("None", "Cluster"))
        self.assertEqual([(p["protocol"], p["targetPort"]) for p in svc["spec"]["ports"]], [("TCP", 80), ("TCP", "web")])
        plain = self.create(NS + "/services", {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "plain"},
                                               "spec": {"ports": [{"port": 80}]}})
        self.assertEqual(plain["spec"]["type"], "ClusterIP")
        self.assertNotIn("externalTrafficPolicy", plain["spec"])

    def test_small_kinds(self):
        ep = self.create(NS + "/endpoints", {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "ep"},
                                             "subsets": [{"addresses": [{"ip": "10.1.1.1"}], "ports": [{"port": 80}]}]})
        self.assertEqual(ep["subsets"][0]["ports"], [{"port": 80, "protocol": "TCP"}])
        secret = self.create(NS + "/secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s"}})
        self.assertEqual(secret["type"], "Opaque")
        pv = self.create("/api/v1/persistentvolumes", {
            "apiVersion": "v1", "kind": "PersistentVolume", "metadata": {"name": "pv-defaults"},
            "spec": {"capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteOnce"], "hostPath": {"path": "/tmp/x"}}})
        self.assertEqual((pv["spec"]["persistentVolumeReclaimPolicy"], pv["status"]["phase"]), ("Retain", "Pending"))
        pvc = self.create(NS + "/persistentvolumeclaims", {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "c"},
            "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}})
        self.assertEqual(pvc["status"]["phase"], "Pending")
        lr = self.create(NS + "/limitranges", {
            "apiVersion": "v1", "kind": "LimitRange", "metadata": {"name": "lr"},
            "spec": {"limits": [{"type": "Container", "max": {"cpu": "2"}},
                                {"type": "Pod", "max": {"cpu": "4"}}]}})
        container, pod = lr["spec"]["limits"]
        self.assertEqual((container["default"], container["defaultRequest"]), ({"cpu": "2"}, {"cpu": "2"}))
        self.assertEqual(pod, {"type": "Pod", "max": {"cpu": "4"}})
        node = self.create("/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "n-defaults"},
                                             "status": {"capacity": {"cpu": "4"}}})
        self.assertEqual(node["spec"]["externalID"], "n-defaults")
        self.assertEqual(node["status"]["allocatable"], {"cpu": "4"})

    def test_workloads(self):
        template = {"metadata": {"labels": {"app": "w"}}, "spec": {"containers": [{"name": "c", "image": "busybox"}]}}
        apps = "/apis/apps/v1beta1/namespaces/defaults"
        ext = "/apis/extensions/v1beta1/namespaces/defaults"
        d = self.create(apps + "/deployments", {"apiVersion": "apps/v1beta1", "kind": "Deployment",
                                                "metadata": {"name": "d"}, "spec": {"template": template}})
        self.assertEqual((d["spec"]["replicas"], d["spec"]["strategy"], d["spec"]["revisionHistoryLimit"],
                          d["spec"]["progressDeadlineSeconds"], d["spec"]["selector"], d["metadata"]["labels"]),
                         (1, {"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": "25%", "maxSurge": "25%"}},
                          2, 600, {"matchLabels": {"app": "w"}}, {"app": "w"}))
        self.assertEqual(d["spec"]["template"]["spec"]["restartPolicy"], "Always")
        ss = self.create(apps + "/statefulsets", {"apiVersion": "apps/v1beta1", "kind": "StatefulSet",
                                                  "metadata": {"name": "ss"},
                                                  "spec": {"serviceName": "s", "template": template}})
        self.assertEqual((ss["spec"]["replicas"], ss["spec"]["podManagementPolicy"], ss["spec"]["updateStrategy"],
                          ss["spec"]["revisionHistoryLimit"]), (1, "OrderedReady", {"type": "OnDelete"}, 10))
        ed = self.create(ext + "/deployments", {"apiVersion": "extensions/v1beta1", "kind": "Deployment",
                                                "metadata": {"name": "ed"}, "spec": {"template": template}})
        self.assertEqual((ed["spec"]["replicas"], ed["spec"]["strategy"]),
                         (1, {"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": 1, "maxSurge": 1}}))
        self.assertNotIn("revisionHistoryLimit", ed["spec"])
        ds = self.create(ext + "/daemonsets", {"apiVersion": "extensions/v1beta1", "kind": "DaemonSet",
                                               "metadata": {"name": "ds"},
                                               "spec": {"template": template, "updateStrategy": {"type": "RollingUpdate"}}})
        self.assertEqual((ds["spec"]["updateStrategy"], ds["spec"]["revisionHistoryLimit"], ds["spec"]["selector"]),
                         ({"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": 1}}, 10,
                          {"matchLabels": {"app": "w"}}))

    def test_jobs_and_autoscalers(self):
        template = {"spec": {"restartPolicy": "Never", "containers": [{"name": "c", "image": "busybox"}]}}
        batch = "/apis/batch/v1/namespaces/defaults"
        job = self.create(batch + "/jobs", {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "j"},
                                            "spec": {"template": template}})
        self.assertEqual((job["spec"]["completions"], job["spec"]["parallelism"]), (1, 1))
        only = self.create(batch + "/jobs", {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "k"},
                                             "spec": {"parallelism": 3, "template": template}})
        self.assertEqual(only["spec"]["parallelism"], 3)
        self.assertNotIn("completions", only["spec"])
        cron = self.create("/apis/batch/v2alpha1/namespaces/defaults/cronjobs", {
            "apiVersion": "batch/v2alpha1", "kind": "CronJob", "metadata": {"name": "cj"},
            "spec": {"schedule": "*/5 * * * *", "jobTemplate": {"spec": {"template": template}}}})
        self.assertEqual((cron["spec"]["concurrencyPolicy"], cron["spec"]["suspend"]), ("Allow", False))
        target = {"kind": "ReplicationController", "name": "rc", "apiVersion": "v1"}
        hpa = self.create("/apis/autoscaling/v1/namespaces/defaults/horizontalpodautoscalers", {
            "apiVersion": "autoscaling/v1", "kind": "HorizontalPodAutoscaler", "metadata": {"name": "h"},
            "spec": {"scaleTargetRef": target, "maxReplicas": 5}})
        # The 80 percent target comes from the conversion of a spec without
        # metrics, and so shows in both versions.
        self.assertEqual((hpa["spec"]["minReplicas"], hpa["spec"]["targetCPUUtilizationPercentage"]), (1, 80))
        s, v2 = self.u.request("GET", "/apis/autoscaling/v2alpha1/namespaces/defaults/horizontalpodautoscalers/h")
        self.assertEqual(s, 200, v2)
        self.assertEqual(v2["spec"]["metrics"], [{"type": "Resource",
                                                  "resource": {"name": "cpu", "targetAverageUtilization": 80}}])

    def test_presets_and_budgets(self):
        preset = self.create("/apis/settings.cvz.internal/v1alpha1/namespaces/defaults/podpresets", {
            "apiVersion": "settings.cvz.internal/v1alpha1", "kind": "PodPreset", "metadata": {"name": "pp"},
            "spec": {"selector": {"matchLabels": {"app": "w"}},
                     "env": [{"name": "A", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}},
                             {"name": "B", "valueFrom": {"secretKeyRef": {"name": "s", "key": "k"}}}],
                     "volumes": [{"name": "scratch"}, {"name": "s", "secret": {"secretName": "x"}},
                                 {"name": "zero", "secret": {"secretName": "x", "defaultMode": 0}},
                                 {"name": "r", "rbd": {"monitors": ["m"], "image": "i", "pool": "p"}}]}})
        spec = preset["spec"]
        self.assertEqual([e["valueFrom"] for e in spec["env"]],
                         [{"fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.name"}},
                          {"secretKeyRef": {"name": "s", "key": "k"}}])
        self.assertEqual(spec["volumes"][:3], [{"name": "scratch", "emptyDir": {}},
                                               {"name": "s", "secret": {"secretName": "x", "defaultMode": 420}},
                                               {"name": "zero", "secret": {"secretName": "x", "defaultMode": 0}}])
        rbd = spec["volumes"][3]["rbd"]
        self.assertEqual((rbd["pool"], rbd["user"], rbd["keyring"]), ("p", "admin", "/etc/ceph/keyring"))

        pdb = self.create("/apis/policy/v1beta1/namespaces/defaults/poddisruptionbudgets", {
            "apiVersion": "policy/v1beta1", "kind": "PodDisruptionBudget", "metadata": {"name": "b"},
            "spec": {"selector": {"matchLabels": {"app": "w"}}}})
        self.assertNotIn("minAvailable", pdb["spec"])
        self.assertNotIn("maxUnavailable", pdb["spec"])
        # The status keys are written even when empty or zero.
        self.assertIn(pdb["status"]["disruptedPods"], [None, {}])
        self.assertEqual({k: pdb["status"][k] for k in ["disruptionsAllowed", "currentHealthy", "desiredHealthy",
                                                          "expectedPods"]},
                         {"disruptionsAllowed": 0, "currentHealthy": 0, "desiredHealthy": 0, "expectedPods": 0})
        self.assertNotIn("observedGeneration", pdb["status"])


if __name__ == "__main__":
    unittest.main()
