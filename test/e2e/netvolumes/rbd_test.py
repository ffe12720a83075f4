"""RBD provisioning through the real unicorv binary with an rbd tool of the
test's own first on PATH (a script that records its arguments and the
key file it is handed): a claim of an RBD class gets an image created with
the admin key in a 0600 file, never on the command line, and a volume
naming the image; deleting the claim checks the image's watchers and
removes it. Driven over the API with Python's standard library."""
import base64
import os
import shutil
import sys
import tempfile
import unittest

from apicase import CLAIMS, CLASSES, ApiCase, create  # noqa: E402

ADMIN_KEY = "AQCadminkey=="

RBD = """#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/rbd.calls"
for a in "$@"; do
  case "$a" in --keyfile=*) f="${a#--keyfile=}"; echo "$(stat -c %a "$f") $(cat "$f")" >> "$dir/rbd.keys";; esac
done
case "$1" in status) echo "Watchers: none";; esac
exit 0
"""


class RBDProvisioningTest(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="rbd-e2e-bin-")
        with open(os.path.join(cls.bin, "rbd"), "w") as f:
            f.write(RBD)
        os.chmod(os.path.join(cls.bin, "rbd"), 0o755)
        cls.path = os.environ.get("PATH", "")
        os.environ["PATH"] = cls.bin + ":" + cls.path
        cls.start_binary()

    @classmethod
    def make_objects(cls):
        create(cls.u, "/api/v1/namespaces/default/secrets", {
            "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "ceph-admin"},
            "type": "corvane.internal/rbd", "data": {"key": base64.b64encode(ADMIN_KEY.encode()).decode()}})
        create(cls.u, CLASSES, {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "ceph"},
            "provisioner": "corvane.internal/rbd",
            "parameters": {"monitors": "127.0.0.1:6789", "adminId": "admin", "adminSecretName": "ceph-admin",
                           "adminSecretNamespace": "default", "pool": "corv", "userSecretName": "ceph-user"}})

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        os.environ["PATH"] = cls.path
        shutil.rmtree(cls.bin, ignore_errors=True)

    def calls(self):
        try:
            with open(os.path.join(self.bin, "rbd.calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_create_and_delete_an_image(self):
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data"},
            "spec": {"storageClassName": "ceph", "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": "1500Ki"}}}})
        self.assertEqual(s, 201, c)
        c = self.bound_claim("data")
        pv = self.get("/api/v1/persistentvolumes/" + c["spec"]["volumeName"])
        self.assertEqual(pv["metadata"]["annotations"]["corvane.internal/createdby"], "rbd-dynamic-provisioner")
        self.assertEqual(pv["spec"]["capacity"]["storage"], "2Mi")
        src = pv["spec"]["rbd"]
        self.assertTrue(src["image"].startswith("corvane-dynamic-pvc-"), src)
        self.assertEqual((src["monitors"], src["pool"], src["user"], src["secretRef"]["name"]),
                         (["127.0.0.1:6789"], "corv", "admin", "ceph-user"))
        create = [l for l in self.calls() if l.startswith("create ")]
        self.assertEqual(len(create), 1, self.calls())
        self.assertTrue(create[0].startswith(
            "create %s --size 2 --pool corv --id admin -m 127.0.0.1:6789 --keyfile=" % src["image"]), create)
        self.assertTrue(create[0].endswith(" --image-format 1"), create)
        for line in self.calls():
            self.assertNotIn(ADMIN_KEY, line)
        with open(os.path.join(self.bin, "rbd.keys")) as f:
            self.assertEqual(f.read().splitlines(), ["600 " + ADMIN_KEY])

        s, b = self.u.request("DELETE", CLAIMS + "/data")
        self.assertEqual(s, 200, b)
        self.eventually("volume %s deleted" % pv["metadata"]["name"],
                        lambda: self.get("/api/v1/persistentvolumes/" + pv["metadata"]["name"]) is None)
        rest = [l.split(" --keyfile=")[0] for l in self.calls()[1:]]
        self.assertEqual(rest, ["status %s --pool corv -m 127.0.0.1:6789 --id admin" % src["image"],
                                "rm %s --pool corv --id admin -m 127.0.0.1:6789" % src["image"]])


if __name__ == "__main__":
    unittest.main()
