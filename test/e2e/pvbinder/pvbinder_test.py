"""The persistent-volume controller of the real unicorv binary, driven over
its API with Python's standard library: claims bound to the smallest fitting
volume, volumes pre-bound by name, the events of claims that cannot bind,
released and lost bindings, claims of a class handed to provisioners that
this controller does not serve, and a volume whose deletion fails. Every test
labels its volumes with its own name and selects them by that label, so the
tests never bind each other's volumes. The volumes' host paths are never
touched: binding reads only the objects, and the one volume handed to a
deleter names a path outside the deleter's root."""
import time
import unittest
import uuid

from lib.apiproc import Unicorv

PVS = "/api/v1/persistentvolumes"


class PersistentVolumeBinderTest(unittest.TestCase):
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

    def setUp(self):
        self.tag = "t" + uuid.uuid4().hex[:10]
        self.ns = self.u.namespace(self.tag)

    def call(self, method, path, body=None, expect=(200, 201)):
        s, b = self.u.request(method, path, body)
        self.assertIn(s, expect, b)
        return b

    def eventually(self, what, fn, timeout=90):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def volume(self, name, size, policy="Retain", claim_ref=None, path="/nonexistent/unicorv-e2e"):
        spec = {"capacity": {"storage": size}, "accessModes": ["ReadWriteOnce"], "storageClassName": "",
                "persistentVolumeReclaimPolicy": policy, "hostPath": {"path": path}}
        if claim_ref:
            spec["claimRef"] = claim_ref
        name = "%s-%s" % (self.tag, name)
        self.call("POST", PVS, {"apiVersion": "v1", "kind": "PersistentVolume",
                                "metadata": {"name": name, "labels": {"suite": self.tag}}, "spec": spec})
        self.addCleanup(self.u.request, "DELETE", PVS + "/" + name)
        return name

    def claim(self, name, size, volume_name=None, select=True):
        spec = {"accessModes": ["ReadWriteOnce"], "storageClassName": "",
                "resources": {"requests": {"storage": size}}}
        if select:
            spec["selector"] = {"matchLabels": {"suite": self.tag}}
        if volume_name:
            spec["volumeName"] = volume_name
        return self.call("POST", self.claims(), {"apiVersion": "v1", "kind": "PersistentVolumeClaim",
                                                 "metadata": {"name": name}, "spec": spec})

    def claims(self, name=""):
        return "/api/v1/namespaces/%s/persistentvolumeclaims%s" % (self.ns, "/" + name if name else "")

    def phase_of(self, path, phase):
        def check():
            s, b = self.u.request("GET", path)
            return b if s == 200 and b.get("status", {}).get("phase") == phase else None
        return self.eventually("%s %s" % (path, phase), check)

    def event(self, ns, kind, name, reason):
        def find():
            items = self.call("GET", "/api/v1/namespaces/%s/events" % ns)["items"]
            return [e for e in items if e["involvedObject"].get("kind") == kind and
                    e["involvedObject"].get("name") == name and e["reason"] == reason]
        return self.eventually("%s event on %s %s" % (reason, kind, name), find)[0]

    def test_claim_binds_the_smallest_fitting_volume_and_releases_it_when_deleted(self):
        large = self.volume("large", "5Gi")
        small = self.volume("small", "1Gi")
        self.volume("tiny", "100Mi")
        made = self.claim("data", "500Mi")
        claim = self.phase_of(self.claims("data"), "Bound")
        self.assertEqual(claim["spec"]["volumeName"], small)
        self.assertEqual(claim["status"]["capacity"], {"storage": "1Gi"})
        self.assertEqual(claim["status"]["accessModes"], ["ReadWriteOnce"])
        notes = claim["metadata"]["annotations"]
        self.assertEqual(notes.get("pv.corvane.internal/bind-completed"), "yes")
        self.assertEqual(notes.get("pv.corvane.internal/bound-by-controller"), "yes")
        pv = self.phase_of(PVS + "/" + small, "Bound")
        self.assertEqual(pv["spec"]["claimRef"]["uid"], made["metadata"]["uid"])
        self.assertEqual(pv["spec"]["claimRef"]["namespace"], self.ns)
        self.assertEqual(pv["metadata"]["annotations"].get("pv.corvane.internal/bound-by-controller"), "yes")
        self.assertEqual(self.call("GET", PVS + "/" + large)["status"]["phase"], "Available")

        self.call("DELETE", self.claims("data"))
        released = self.phase_of(PVS + "/" + small, "Released")
        # Retained: the binding stays for the administrator to see.
        self.assertEqual(released["spec"]["claimRef"]["uid"], made["metadata"]["uid"])
        # A claim made again under the same name is another claim: the
        # released volume is not offered to it.
        self.claim("data", "500Mi")
        again = self.phase_of(self.claims("data"), "Bound")
        self.assertEqual(again["spec"]["volumeName"], large)

    def test_volume_pre_bound_by_name_takes_its_claim_before_a_smaller_one(self):
        self.volume("small", "1Gi")
        mine = self.volume("mine", "2Gi", claim_ref={"namespace": self.ns, "name": "data"})
        made = self.claim("data", "500Mi")
        claim = self.phase_of(self.claims("data"), "Bound")
        self.assertEqual(claim["spec"]["volumeName"], mine)
        pv = self.phase_of(PVS + "/" + mine, "Bound")
        self.assertEqual(pv["spec"]["claimRef"]["uid"], made["metadata"]["uid"])
        # The user made this binding, not the controller.
        self.assertNotIn("pv.corvane.internal/bound-by-controller", pv["metadata"].get("annotations") or {})

    def test_claims_that_cannot_bind_stay_pending_with_their_reason(self):
        small = self.volume("small", "1Gi")
        self.claim("named", "2Gi", volume_name=small)
        self.event("default", "PersistentVolume", small, "VolumeMismatch")
        self.assertEqual(self.phase_of(self.claims("named"), "Pending")["spec"]["volumeName"], small)
        self.assertEqual(self.call("GET", PVS + "/" + small)["status"]["phase"], "Available")

        self.claim("nothing", "1Ti")
        e = self.event(self.ns, "PersistentVolumeClaim", "nothing", "FailedBinding")
        self.assertEqual(e["message"], "no persistent volumes available for this claim and no storage class is set")
        self.phase_of(self.claims("nothing"), "Pending")

        # A volume that fits, made later, is found by the next sync.
        fits = self.volume("fits", "2Ti")
        self.assertEqual(self.phase_of(self.claims("nothing"), "Bound", )["spec"]["volumeName"], fits)

    def test_claims_of_a_class_go_to_its_provisioner(self):
        classes = "/apis/storage.cvz.internal/v1/storageclasses"
        for name, provisioner in (("ext", "example.org/outside"), ("int", "corvane.internal/no-such-plugin")):
            self.call("POST", classes, {"apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass",
                                        "metadata": {"name": self.tag + name}, "provisioner": provisioner})
            self.addCleanup(self.u.request, "DELETE", classes + "/" + self.tag + name)
            self.call("POST", self.claims(), {
                "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name},
                "spec": {"accessModes": ["ReadWriteOnce"], "storageClassName": self.tag + name,
                         "resources": {"requests": {"storage": "1Gi"}}}})
        # Another provisioner's claim is annotated for it and left to it.
        e = self.event(self.ns, "PersistentVolumeClaim", "ext", "ExternalProvisioning")
        self.assertEqual(e["message"], 'waiting for a volume to be created, either by external provisioner '
                                       '"example.org/outside" or manually created by system administrator')
        ext = self.call("GET", self.claims("ext"))
        self.assertEqual(ext["metadata"]["annotations"].get("volume.beta.corvane.internal/storage-provisioner"),
                         "example.org/outside")
        # An internal provisioner that no plug-in serves is a failure.
        e = self.event(self.ns, "PersistentVolumeClaim", "int", "ProvisioningFailed")
        self.assertEqual(e["type"], "Warning")
        self.assertEqual(e["message"], "no volume plugin matched")
        self.assertNotIn("volume.beta.corvane.internal/storage-provisioner",
                         self.call("GET", self.claims("int"))["metadata"].get("annotations") or {})
        for name in ("ext", "int"):
            self.assertEqual(self.phase_of(self.claims(name), "Pending")["spec"].get("volumeName", ""), "")

    def test_claim_whose_volume_is_deleted_is_lost(self):
        pv = self.volume("only", "1Gi")
        self.claim("data", "1Gi")
        self.phase_of(self.claims("data"), "Bound")
        self.call("DELETE", PVS + "/" + pv)
        self.phase_of(self.claims("data"), "Lost")
        e = self.event(self.ns, "PersistentVolumeClaim", "data", "ClaimLost")
        self.assertEqual(e["type"], "Warning")
        self.assertEqual(e["message"], "Bound claim has lost its PersistentVolume. Data on the volume is lost!")

    def test_volume_whose_deletion_fails_is_marked_failed(self):
        # The host-path deleter removes only entries under its own root.
        pv = self.volume("outside", "1Gi", policy="Delete", path="/nonexistent/outside-the-root")
        self.claim("data", "1Gi")
        self.phase_of(self.claims("data"), "Bound")
        self.call("DELETE", self.claims("data"))
        failed = self.phase_of(PVS + "/" + pv, "Failed")
        e = self.event("default", "PersistentVolume", pv, "VolumeFailedDelete")
        self.assertEqual(e["type"], "Warning")
        self.assertEqual(failed["status"].get("message"), e["message"])


if __name__ == "__main__":
    unittest.main()
