"""GlusterFS provisioning through the real unicorv binary against a Heketi
service of the test's own: a claim of a GlusterFS class gets a volume
created with a group ID from the class's range, published by an endpoints
object and a service of the claim's namespace; deleting the claim deletes
the Heketi volume, both objects, and frees the group ID for the next claim.
Driven over the API with Python's standard library."""
import base64
import unittest

from lib.apiproc import Unicorv
from apicase import CLAIMS, ApiCase  # noqa: E402
from fake_heketi import FakeHeketi  # noqa: E402

CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"
READY = "storage-provisioner is ready!\n"


class GlusterFSProvisioningTest(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.heketi = FakeHeketi("admin", "s3cr3t")
        cls.u = Unicorv()
        try:
            cls.u.start(ready=READY)
            s, b = cls.u.request("POST", "/api/v1/namespaces/default/secrets", {
                "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "heketi-key"},
                "type": "corvane.internal/glusterfs",
                "data": {"key": base64.b64encode(b"s3cr3t").decode()}})
            assert s == 201, (s, b)
            s, b = cls.u.request("POST", CLASSES, {
                "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "gluster"},
                "provisioner": "corvane.internal/glusterfs",
                "parameters": {"resturl": cls.heketi.url, "restuser": "admin", "secretNamespace": "default",
                               "secretName": "heketi-key", "gidMin": "40000", "gidMax": "40001"}})
            assert s == 201, (s, b)
        except Exception:
            cls.u.close()
            cls.heketi.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.heketi.close()

    def bound(self, name, size):
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name},
            "spec": {"storageClassName": "gluster", "accessModes": ["ReadWriteMany"],
                     "resources": {"requests": {"storage": size}}}})
        self.assertEqual(s, 201, c)
        c = self.bound_claim(name)
        return self.get("/api/v1/persistentvolumes/" + c["spec"]["volumeName"])

    def test_create_gid_and_delete_frees_it(self):
        pv = self.bound("data", "1500Mi")
        ann = pv["metadata"]["annotations"]
        self.assertEqual(ann["pv.beta.corvane.internal/gid"], "40000")
        self.assertEqual(ann["corvane.internal/createdby"], "heketi-dynamic-provisioner")
        self.assertEqual(pv["spec"]["capacity"]["storage"], "2Gi")
        src = pv["spec"]["glusterfs"]
        self.assertEqual(src["endpoints"], "glusterfs-dynamic-data")
        vid = src["path"][len("vol_"):]
        self.assertEqual(self.heketi.volumes[vid]["gid"], 40000)
        self.assertEqual(self.heketi.created[0]["size"], 2)
        ep = self.get("/api/v1/namespaces/default/endpoints/glusterfs-dynamic-data")
        self.assertEqual([a["ip"] for a in ep["subsets"][0]["addresses"]], ["192.168.7.1", "192.168.7.2"])
        self.assertEqual(ep["metadata"]["labels"]["gluster.corvane.internal/provisioned-for-pvc"], "data")
        self.assertIsNotNone(self.get("/api/v1/namespaces/default/services/glusterfs-dynamic-data"))

        second = self.bound("logs", "1Gi")
        self.assertEqual(second["metadata"]["annotations"]["pv.beta.corvane.internal/gid"], "40001")

        s, b = self.u.request("DELETE", CLAIMS + "/data")
        self.assertEqual(s, 200, b)
        self.eventually("volume %s deleted" % pv["metadata"]["name"],
                        lambda: self.get("/api/v1/persistentvolumes/" + pv["metadata"]["name"]) is None)
        self.assertNotIn(vid, self.heketi.volumes)
        self.eventually("service gone",
                        lambda: self.get("/api/v1/namespaces/default/services/glusterfs-dynamic-data") is None)
        self.assertIsNone(self.get("/api/v1/namespaces/default/endpoints/glusterfs-dynamic-data"))

        third = self.bound("more", "1Gi")
        self.assertEqual(third["metadata"]["annotations"]["pv.beta.corvane.internal/gid"], "40000")


if __name__ == "__main__":
    unittest.main()
