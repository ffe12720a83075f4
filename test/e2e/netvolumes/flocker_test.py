"""Flocker provisioning through the real unicorv binary against a control
service of the test's own over TLS: the controller manager reaches it with
the client certificate named by the FLOCKER_CONTROL_SERVICE_* variables and
checks the service's certificate against the cluster's CA; a claim of a
Flocker class gets a dataset on one of the service's nodes, and deleting
the claim deletes the dataset. Driven with Python's standard library."""
import os
import shutil
import tempfile
import unittest

from lib.apiproc import Unicorv
from apicase import CLAIMS, ApiCase  # noqa: E402
from fake_flocker import FakeFlocker, make_pki  # noqa: E402

CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"
READY = "storage-provisioner is ready!\n"
VARS = ["FLOCKER_CONTROL_SERVICE_HOST", "FLOCKER_CONTROL_SERVICE_PORT", "FLOCKER_CONTROL_SERVICE_CA_FILE",
        "FLOCKER_CONTROL_SERVICE_CLIENT_KEY_FILE", "FLOCKER_CONTROL_SERVICE_CLIENT_CERT_FILE"]


class FlockerProvisioningTest(ApiCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flocker-e2e-")
        self.pki = make_pki(self.dir)
        self.flocker = FakeFlocker(self.pki)
        self.u = None
        self.saved = {k: os.environ.get(k) for k in VARS}

    def tearDown(self):
        if self.u:
            self.u.close()
        self.flocker.close()
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, ca):
        # The binary reads the variables; they reach it through its environment.
        os.environ.update({"FLOCKER_CONTROL_SERVICE_HOST": "localhost",
                           "FLOCKER_CONTROL_SERVICE_PORT": str(self.flocker.port),
                           "FLOCKER_CONTROL_SERVICE_CA_FILE": self.pki[ca],
                           "FLOCKER_CONTROL_SERVICE_CLIENT_KEY_FILE": self.pki["client.key"],
                           "FLOCKER_CONTROL_SERVICE_CLIENT_CERT_FILE": self.pki["client.crt"]})
        self.u = Unicorv()
        self.u.start(ready=READY)
        s, b = self.u.request("POST", CLASSES, {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "flocker"},
            "provisioner": "corvane.internal/flocker"})
        self.assertEqual(s, 201, b)
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data"},
            "spec": {"storageClassName": "flocker", "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": "1"}}}})
        self.assertEqual(s, 201, c)

    def test_provision_and_delete(self):
        self.start("ca.crt")
        claim = self.bound_claim("data")
        pv = self.get("/api/v1/persistentvolumes/" + claim["spec"]["volumeName"])
        dataset = pv["spec"]["flocker"]["datasetUUID"]
        self.assertIn(dataset, self.flocker.datasets)
        created = self.flocker.datasets[dataset]
        self.assertEqual(created["maximum_size"], 1 << 30)  # what the volume records
        self.assertIn(created["primary"], ("n1", "n2"))
        self.assertEqual(created["metadata"], {"type": "cvz-dynamic-prov", "pvc": "data"})
        self.assertEqual(pv["spec"]["capacity"]["storage"], "1Gi")

        s, b = self.u.request("DELETE", CLAIMS + "/data")
        self.assertEqual(s, 200, b)
        self.eventually("dataset deleted", lambda: dataset not in self.flocker.datasets)
        self.eventually("volume deleted", lambda: self.get("/api/v1/persistentvolumes/" + pv["metadata"]["name"]) is None)

    def test_a_service_the_cluster_ca_did_not_sign_is_never_used(self):
        self.start("other.crt")

        def refused():
            events = self.get("/api/v1/namespaces/default/events") or {"items": []}
            return [e for e in events["items"]
                    if e["involvedObject"].get("name") == "data" and e.get("reason") == "ProvisioningFailed"]
        self.eventually("a ProvisioningFailed event for the claim", refused)
        self.assertNotEqual(self.get(CLAIMS + "/data")["status"].get("phase"), "Bound")
        self.assertEqual(self.flocker.writes, [])


if __name__ == "__main__":
    unittest.main()
