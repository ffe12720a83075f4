"""Persistent volumes of the real unicorv binary, driven over its API with
Python's standard library: a claim of the default storage class gets a
host-path volume that the storage provisioner makes under the state
directory and the binder binds; deleting the claim removes the volume and
its directory (never what a planted link points at), also after a restart."""
import os
import stat
import sys
import time
import unittest

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apiserver"))
from apiproc import Unicorv  # noqa: E402

PROVISIONER = "cvz.internal/tinycorv-hostpath"
READY = "storage-provisioner is ready!\n"
CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"


class VolumesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start(ready=READY)
            s, b = cls.u.request("POST", CLASSES, {
                "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass",
                "metadata": {"name": "standard",
                             "annotations": {"storageclass.beta.corvane.internal/is-default-class": "true"}},
                "provisioner": PROVISIONER})
            if s not in (201, 409):
                raise AssertionError("storage class: %s %r" % (s, b))
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def eventually(self, what, fn, timeout=90):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def claims(self, ns="default"):
        return "/api/v1/namespaces/%s/persistentvolumeclaims" % ns

    def get(self, path):
        s, b = self.u.request("GET", path)
        return b if s == 200 else None

    def bound_claim(self, name):
        s, c = self.u.request("POST", self.claims(), {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name},
            "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}})
        self.assertEqual(s, 201, c)
        self.assertEqual(c["spec"].get("storageClassName"), "standard")  # the default class
        path = self.claims() + "/" + name

        def bound():
            got = self.get(path)
            return got if got and got["status"].get("phase") == "Bound" else None
        c = self.eventually("claim %s bound" % name, bound)
        pv = self.get("/api/v1/persistentvolumes/" + c["spec"]["volumeName"])
        self.assertIsNotNone(pv)
        self.assertEqual(pv["metadata"]["name"], "pvc-" + c["metadata"]["uid"])
        self.assertEqual(pv["metadata"]["annotations"]["pv.corvane.internal/provisioned-by"], PROVISIONER)
        self.assertEqual(pv["spec"]["persistentVolumeReclaimPolicy"], "Delete")
        self.assertEqual(pv["spec"]["claimRef"]["uid"], c["metadata"]["uid"])
        self.assertEqual(pv["status"]["phase"], "Bound")
        self.assertEqual(c["status"]["capacity"]["storage"], "1Gi")
        return c, pv

    def delete_and_wait(self, name, pv):
        s, b = self.u.request("DELETE", self.claims() + "/" + name)
        self.assertEqual(s, 200, b)
        pv_path = "/api/v1/persistentvolumes/" + pv["metadata"]["name"]
        self.eventually("volume %s deleted" % pv["metadata"]["name"],
                        lambda: self.u.request("GET", pv_path)[0] == 404)
        self.eventually("directory removed", lambda: not os.path.lexists(pv["spec"]["hostPath"]["path"]))

    def test_claim_gets_a_volume_and_its_deletion_cleans_up(self):
        c, pv = self.bound_claim("data")
        root = os.path.join(self.u.state, "hostpath-provisioner")
        path = pv["spec"]["hostPath"]["path"]
        self.assertEqual(os.path.dirname(path), os.path.join(root, "volumes"))
        self.assertTrue(os.path.isdir(path))
        self.assertEqual(stat.S_IMODE(os.stat(root).st_mode), 0o700)

        # Whatever a user of the volume links to outside stays.
        outside = os.path.join(self.u.state, "outside")
        os.makedirs(os.path.join(outside, "sub"))
        with open(os.path.join(outside, "precious"), "w") as f:
            f.write("keep")
        os.symlink(outside, os.path.join(path, "link-dir"))
        os.makedirs(os.path.join(path, "nested"))
        os.symlink(os.path.join(outside, "precious"), os.path.join(path, "nested", "link-file"))
        with open(os.path.join(path, "written"), "w") as f:
            f.write("data")

        self.delete_and_wait("data", pv)
        self.assertTrue(os.path.exists(os.path.join(outside, "precious")))
        self.assertTrue(os.path.isdir(os.path.join(outside, "sub")))

    def test_volumes_made_before_a_restart_are_still_deleted(self):
        c, pv = self.bound_claim("kept")
        identity = pv["metadata"]["annotations"]["hostPathProvisionerIdentity"]
        self.u.interrupt()
        self.u.start(ready=READY)
        self.assertTrue(os.path.isdir(pv["spec"]["hostPath"]["path"]))
        self.delete_and_wait("kept", pv)
        # A new claim after the restart carries the same identity.
        _, again = self.bound_claim("after")
        self.assertEqual(again["metadata"]["annotations"]["hostPathProvisionerIdentity"], identity)


if __name__ == "__main__":
    unittest.main()
