"""The launcher's admission chain as a client meets it: the real unicorv
binary with its own plugin list (NamespaceLifecycle, LimitRanger,
ServiceAccount, DefaultStorageClass, ResourceQuota), driven over HTTPS with
Python's standard library. The plugins read the namespace's limit ranges and
the storage classes from caches, so a request is repeated until the object
it depends on has reached them."""
import unittest

from lib.apiproc import Unicorv

NS = "/api/v1/namespaces/chain"
STORAGE = "/apis/storage.cvz.internal/v1/storageclasses"


def pod(resources=None):
    c = {"name": "c", "image": "busybox"}
    if resources is not None:
        c["resources"] = resources
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"generateName": "p-"}, "spec": {"containers": [c]}}


class AdmissionChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("chain")
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_limit_range_defaults_then_bounds_a_new_pod(self):
        s, b = self.u.request("POST", NS + "/limitranges", {
            "apiVersion": "v1", "kind": "LimitRange", "metadata": {"name": "bounds"},
            "spec": {"limits": [{"type": "Container", "max": {"cpu": "1"},
                                 "default": {"cpu": "300m", "memory": "64Mi"},
                                 "defaultRequest": {"cpu": "100m"}}]}})
        self.assertEqual(s, 201, b)
        made = self.u.wait_for(NS + "/pods", method="POST", body=pod(),
                               check=lambda s, b: s == 201 and "resources" in b["spec"]["containers"][0]
                               and b["spec"]["containers"][0]["resources"])
        self.assertEqual(made["spec"]["containers"][0]["resources"],
                         {"limits": {"cpu": "300m", "memory": "64Mi"}, "requests": {"cpu": "100m", "memory": "64Mi"}})
        self.assertIn("LimitRanger plugin set", made["metadata"]["annotations"]["corvane.internal/limit-ranger"])
        # Its own limit above the range's maximum is refused, not trimmed.
        s, b = self.u.request("POST", NS + "/pods", pod({"limits": {"cpu": "2"}}))
        self.assertEqual(s, 403, b)
        self.assertEqual(b["reason"], "Forbidden", b)
        self.assertIn("maximum cpu usage per Container is 1, but limit is 2.", b["message"])

    def test_claim_without_a_class_gets_the_default_one(self):
        s, b = self.u.request("POST", STORAGE, {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass",
            "metadata": {"name": "standard",
                         "annotations": {"storageclass.beta.corvane.internal/is-default-class": "true"}},
            "provisioner": "example.test/none"})
        self.assertEqual(s, 201, b)
        claim = {"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"generateName": "data-"},
                 "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}}
        made = self.u.wait_for(NS + "/persistentvolumeclaims", method="POST", body=claim,
                               check=lambda s, b: s == 201 and b["spec"].get("storageClassName"))
        self.assertEqual(made["spec"]["storageClassName"], "standard")
        # A claim that names its class (even the empty one) keeps it.
        claim["spec"]["storageClassName"] = ""
        s, b = self.u.request("POST", NS + "/persistentvolumeclaims", claim)
        self.assertEqual(s, 201, b)
        self.assertEqual(b["spec"].get("storageClassName", ""), "")


if __name__ == "__main__":
    unittest.main()
