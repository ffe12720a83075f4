"""Volumes on the node as `make run` runs it (lib/realnode.py): an empty
directory shared by two containers; secret and config map volumes whose
update reaches the files; single keys of them mounted by sub-path; the
downward API as files; a host path; a claim
provisioned by the launcher's host-path provisioner whose data outlives the
pod that wrote it."""
import os
import shutil
import tempfile
import unittest

from lib import realnode
from lib.realnode import container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"


def mount(name, path, **more):
    return dict({"name": name, "mountPath": path}, **more)


class Volumes(realnode.ClusterCase, unittest.TestCase):
    def test_a_empty_dir_is_shared_by_two_containers(self):
        self.create_pod(pod_body("pair", [
            container("writer", "echo from-the-writer > /shared/note; exec sleep 3600",
                      volumeMounts=[mount("shared", "/shared")]),
            container("reader", "until [ -f /shared/note ]; do sleep 0.1; done; cat /shared/note; exec sleep 3600",
                      volumeMounts=[mount("shared", "/shared")])],
            volumes=[{"name": "shared", "emptyDir": {}}]))
        self.running("pair")
        until("the reader's log", lambda: self.logs("pair", "reader") == "from-the-writer\n")

    def test_b_secret_config_map_and_downward_api_files_follow_updates(self):
        self.c.post(NS + "configmaps", {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "files"},
                                        "data": {"greeting": "hello"}})
        self.c.post(NS + "secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "keys"},
                                     "stringData": {"token": "first"}})
        self.create_pod(pod_body("reader", [container(
            "app", "exec sleep 3600", resources={"limits": {"memory": "48Mi"}},
            volumeMounts=[mount("cm", "/etc/cm"), mount("secret", "/etc/secret"), mount("info", "/etc/info")])],
            labels={"tier": "files"},
            volumes=[{"name": "cm", "configMap": {"name": "files"}}, {"name": "secret", "secret": {"secretName": "keys"}},
                     {"name": "info", "downwardAPI": {"items": [
                         {"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}},
                         {"path": "name", "fieldRef": {"fieldPath": "metadata.name"}},
                         {"path": "memory", "resourceFieldRef": {"containerName": "app", "resource": "limits.memory",
                                                                 "divisor": "1Mi"}}]}}]))
        self.running("reader")
        self.assertEqual(self.sh("reader", "cat /etc/cm/greeting /etc/secret/token"), "hellofirst")
        self.assertEqual(self.sh("reader", "cat /etc/info/name; echo; cat /etc/info/memory; echo; cat /etc/info/labels"),
                         'reader\n48\ntier="files"')
        self.c.put_fresh(NS + "configmaps/files", lambda m: m["data"].update(greeting="changed"))
        self.c.put_fresh(NS + "secrets/keys", lambda s: s.update(stringData={"token": "second"}))
        until("the updates in the files", lambda: self.sh("reader", "cat /etc/cm/greeting /etc/secret/token")
              == "changedsecond", timeout=240)

    def test_b2_config_map_and_secret_keys_mounted_by_sub_path(self):
        # Each key of these volumes is a link into the volume's data
        # directory: the sub-path is followed there.
        self.c.post(NS + "configmaps", {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "app-config"},
                                        "data": {"app.conf": "level=debug\n", "other.conf": "unused\n"}})
        self.c.post(NS + "secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "app-token"},
                                     "stringData": {"token": "s3cret\n"}})
        self.create_pod(pod_body("by-key", [container(
            "app", "cat /etc/app/app.conf /run/app/token; ls /etc/app",
            volumeMounts=[mount("cm", "/etc/app/app.conf", subPath="app.conf"),
                          mount("secret", "/run/app/token", subPath="token")])],
            restart="Never",
            volumes=[{"name": "cm", "configMap": {"name": "app-config"}},
                     {"name": "secret", "secret": {"secretName": "app-token"}}]))
        p = self.until_pod("by-key", lambda p: p["status"].get("phase") in ("Succeeded", "Failed"), "by-key ended",
                           timeout=90)
        self.assertEqual(p["status"]["phase"], "Succeeded", p["status"])
        self.assertEqual(self.logs("by-key"), "level=debug\ns3cret\napp.conf\n")

    def test_c_host_path(self):
        d = tempfile.mkdtemp(prefix="unicorv-accept-host-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "in"), "w") as f:
            f.write("from-the-host\n")
        self.create_pod(pod_body("hosted", [container("app", "cat /host/in; echo from-the-pod > /host/out",
                                                      volumeMounts=[mount("host", "/host")])],
                                 restart="Never", volumes=[{"name": "host", "hostPath": {"path": d}}]))
        self.until_pod("hosted", lambda p: p["status"].get("phase") == "Succeeded", "hosted Succeeded")
        self.assertEqual(self.logs("hosted"), "from-the-host\n")
        with open(os.path.join(d, "out")) as f:
            self.assertEqual(f.read(), "from-the-pod\n")

    def test_d_a_provisioned_claim_outlives_its_pod(self):
        self.c.post("/apis/storage.cvz.internal/v1/storageclasses", {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "local"},
            "provisioner": "cvz.internal/tinycorv-hostpath"})
        self.c.post(NS + "persistentvolumeclaims", {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data"},
            "spec": {"storageClassName": "local", "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": "16Mi"}}}})
        until("the claim Bound", lambda: (self.c.get(NS + "persistentvolumeclaims/data") or {}).get(
            "status", {}).get("phase") == "Bound", timeout=120)
        claim = [{"name": "data", "persistentVolumeClaim": {"claimName": "data"}}]
        self.create_pod(pod_body("first", [container("app", "echo kept > /data/file",
                                                     volumeMounts=[mount("data", "/data")])],
                                 restart="Never", volumes=claim))
        self.until_pod("first", lambda p: p["status"].get("phase") == "Succeeded", "first Succeeded")
        self.c.delete(NS + "pods/first")
        until("the first pod's removal", lambda: self.pod("first") is None)
        self.create_pod(pod_body("second", [container("app", "cat /data/file", volumeMounts=[mount("data", "/data")])],
                                 restart="Never", volumes=claim))
        self.until_pod("second", lambda p: p["status"].get("phase") == "Succeeded", "second Succeeded")
        self.assertEqual(self.logs("second"), "kept\n")


if __name__ == "__main__":
    unittest.main()
