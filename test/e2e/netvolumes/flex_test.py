"""External volume drivers through the real unicorv binary: the controller
manager probes a driver directory of the test's own (a shell script that
records every call), and the attach/detach controller attaches the flex
volume of a pod on a managed node by running the driver's "attach" with the
options object and the node's name, publishes the device path in the
node's status, and runs "detach" once the pod is gone. Driven over the API
with Python's standard library."""
import json
import os
import shutil
import stat
import tempfile
import unittest

from lib.node import post
from lib.apiproc import Unicorv
from apicase import ApiCase  # noqa: E402

READY = "storage-provisioner is ready!\n"
MANAGED = "volumes.corvane.internal/controller-managed-attach-detach"
DRIVER = """#!/bin/sh
echo "$*" >> %(log)s
case "$1" in
  init) echo '{"status":"Success"}' ;;
  attach) echo '{"status":"Success","device":"/dev/acme0"}' ;;
  detach) echo '{"status":"Success"}' ;;
  *) echo '{"status":"Not supported"}' ;;
esac
"""


class FlexAttachTest(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="flex-e2e-")
        cls.log = os.path.join(cls.dir, "calls.log")
        driver_dir = os.path.join(cls.dir, "exec", "acme~nas")
        os.makedirs(driver_dir)
        path = os.path.join(driver_dir, "nas")
        with open(path, "w") as f:
            f.write(DRIVER % {"log": cls.log})
        os.chmod(path, stat.S_IRWXU)
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config",
                        "controller-manager.VolumeConfiguration.FlexVolumePluginDir=" + os.path.join(cls.dir, "exec"),
                        ready=READY)
        except Exception:
            cls.u.close()
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def calls(self, word):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.rstrip("\n") for line in f if line.startswith(word + " ")]

    def node(self):
        s, n = self.u.request("GET", "/api/v1/nodes/flexnode")
        return n if s == 200 else None

    def set_in_use(self, names):
        n = self.node()
        n.setdefault("status", {})["volumesInUse"] = names
        s, _ = self.u.request("PUT", "/api/v1/nodes/flexnode/status", n)
        return s == 200  # a conflict with the controller's own write is tried again

    def test_attach_and_detach_run_the_driver(self):
        s, b = self.u.request("POST", "/api/v1/nodes", {
            "apiVersion": "v1", "kind": "Node",
            "metadata": {"name": "flexnode", "annotations": {MANAGED: "true"}}})
        self.assertEqual(s, 201, b)
        # post asks again while the service account admission does not know "default" yet.
        post(self.u, "/api/v1/namespaces/default/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "flexpod"},
            "spec": {"nodeName": "flexnode",
                     "containers": [{"name": "c", "image": "busybox",
                                     "volumeMounts": [{"name": "data", "mountPath": "/data"}]}],
                     "volumes": [{"name": "data", "flexVolume": {"driver": "acme/nas", "fsType": "ext4",
                                                                  "options": {"share": "a&b"}}}]}})

        attach = self.eventually("the driver's attach", lambda: self.calls("attach"))[0]
        word, options, node = attach.split(" ")
        self.assertEqual(node, "flexnode")
        self.assertEqual(json.loads(options), {"corvane.internal/fsType": "ext4", "corvane.internal/readwrite": "rw",
                                               "corvane.internal/pvOrVolumeName": "data", "share": "a&b"})
        self.assertIn("\\u0026", options)  # "&" escaped as drivers expect

        def attached():
            n = self.node()
            return (n or {}).get("status", {}).get("volumesAttached")
        va = self.eventually("volumesAttached in the node's status", attached)
        self.assertEqual(len(va), 1)
        self.assertEqual(va[0]["devicePath"], "/dev/acme0")
        self.assertTrue(va[0]["name"].startswith("flexvolume-acme/nas/data-"), va[0])

        # The node reports the volume in use, as its agent would once mounted,
        # and no longer in use after the pod is gone: only then may it detach.
        self.eventually("volumesInUse written", lambda: self.set_in_use([va[0]["name"]]))
        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/flexpod", {"gracePeriodSeconds": 0})
        self.assertIn(s, (200, 202), b)
        self.eventually("the pod gone", lambda: self.u.request("GET", "/api/v1/namespaces/default/pods/flexpod")[0] == 404)
        self.assertEqual(self.calls("detach"), [])
        self.eventually("volumesInUse emptied", lambda: self.set_in_use([]))
        detach = self.eventually("the driver's detach", lambda: self.calls("detach"))[0]
        self.assertEqual(detach, "detach %s flexnode" % va[0]["name"][len("flexvolume-acme/nas/"):])
        self.eventually("volumesAttached emptied", lambda: not attached())


if __name__ == "__main__":
    unittest.main()
