"""A busybox pod of the real unicorv binary's node agent reads its secret,
config map, empty-dir (disk and memory), downward-API and external-driver
volumes inside its container, and its volumes go with the pod. The binary runs inside the test bed's own mount namespace
(the engine's, entered with nsenter): the engine resolves the containers'
bind mounts there, so it sees the agent's tmpfs and bind mounts, while the
namespace this test runs in never gets a mount."""
import base64
import os
import shutil
import stat
import tempfile
import unittest

from lib import node, nodebed
from lib.node import BUSYBOX, NODE
from lib.wait import until

# An external volume driver that cannot attach: "mount" puts a small tmpfs
# on the pod's directory and writes the source's "greeting" option into it,
# "unmount" takes it off. Every call is recorded.
DRIVER = """#!/usr/bin/env python3
import json, subprocess, sys
with open(%(log)r, "a") as f:
    f.write(" ".join(sys.argv[1:3]) + "\\n")
def answer(**kw):
    print(json.dumps(dict(status="Success", **kw)))
op = sys.argv[1]
if op == "init":
    answer(capabilities={"attach": False})
elif op == "mount":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", sys.argv[2]], check=True)
    with open(sys.argv[2] + "/greeting", "w") as f:
        f.write(json.loads(sys.argv[3])["greeting"] + "\\n")
    answer()
elif op == "unmount":
    subprocess.run(["umount", sys.argv[2]], check=True)
    answer()
else:
    print(json.dumps({"status": "Not supported"}))
"""


def mounts_under(mountinfo, d):
    """The mount points at or below `d` in a mountinfo table."""
    with open(mountinfo) as f:
        points = [line.split()[4] for line in f]
    return [p for p in points if p == d or p.startswith(d + "/")]


class Volumes(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.Engine(private_mounts=True)
        cls.u = node.agent(cls.engine.endpoint)
        cls.u.wrap = ["nsenter", "--mount=" + cls.engine.info["mntns"], "--"]
        cls.flex = tempfile.mkdtemp(prefix="flex-pod-")
        cls.flex_log = os.path.join(cls.flex, "calls.log")
        driver = os.path.join(cls.flex, "exec", "acme~greeter", "greeter")
        os.makedirs(os.path.dirname(driver))
        with open(driver, "w") as f:
            f.write(DRIVER % {"log": cls.flex_log})
        os.chmod(driver, stat.S_IRWXU)
        node.start(cls.u, settings=["RootDirectory=" + os.path.join(cls.u.state, "corvlet"),
                                    "VolumePluginDir=" + os.path.join(cls.flex, "exec")],
                   cleanup=cls.cleanup)

    @classmethod
    def cleanup(cls):
        cls.engine.stop()
        shutil.rmtree(cls.flex, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.cleanup()

    def flex_calls(self):
        with open(self.flex_log) as f:
            return f.read()

    def post(self, path, body):
        return node.post(self.u, path, body)

    def app_output(self, uid):
        out = b""
        for c in self.engine_containers(uid, "container"):
            s, logs = self.engine.request("GET", "/containers/%s/logs?stdout=1&stderr=1" % c["Id"])
            if s == 200:
                o, e = nodebed.demux(logs)
                out += o + e
        return out.decode(errors="replace")

    def test_pod_reads_its_volumes_and_they_go_with_it(self):
        ns = "/api/v1/namespaces/default"
        self.post(ns + "/secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "creds"},
                                    "data": {"password": base64.b64encode(b"s3cr3t").decode()}})
        self.post(ns + "/configmaps", {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "settings"},
                                       "data": {"mode": "fast"}})
        script = ("echo secret=$(cat /etc/creds/password); echo mode=$(stat -L -c %a /etc/creds/password); "
                  "echo config=$(cat /etc/settings/mode); echo scratch > /scratch/f; "
                  "echo scratch=$(cat /scratch/f); echo labels=$(cat /etc/info/labels); "
                  "echo cache=$(grep ' /cache ' /proc/mounts | cut -d' ' -f3); echo done; sleep 3600")
        pod = self.post(ns + "/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "reader", "labels": {"app": "reader"}},
            "spec": {"nodeName": NODE, "automountServiceAccountToken": False, "terminationGracePeriodSeconds": 1,
                     "containers": [{"name": "app", "image": BUSYBOX, "command": ["sh", "-c", script],
                                     "volumeMounts": [{"name": "creds", "mountPath": "/etc/creds", "readOnly": True},
                                                      {"name": "settings", "mountPath": "/etc/settings"},
                                                      {"name": "scratch", "mountPath": "/scratch"},
                                                      {"name": "info", "mountPath": "/etc/info"},
                                                      {"name": "cache", "mountPath": "/cache"}]}],
                     "volumes": [{"name": "creds", "secret": {"secretName": "creds", "defaultMode": 0o400}},
                                 {"name": "settings", "configMap": {"name": "settings"}},
                                 {"name": "scratch", "emptyDir": {}},
                                 {"name": "info", "downwardAPI": {"items": [
                                     {"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}}]}},
                                 {"name": "cache", "emptyDir": {"medium": "Memory"}}]}})
        uid = pod["metadata"]["uid"]
        try:
            out = until("the container's output", lambda: (lambda o: o if "done" in o else None)(self.app_output(uid)))
        except AssertionError:
            print("".join(l for l in self.log().splitlines(True) if "reader" in l or "olume" in l)[-6000:])
            raise
        self.assertIn("secret=s3cr3t\n", out)
        self.assertIn("mode=400\n", out)
        self.assertIn("config=fast\n", out)
        self.assertIn("scratch=scratch\n", out)
        self.assertIn('labels=app="reader"\n', out)
        self.assertIn("cache=tmpfs\n", out)

        pods_dir = os.path.join(self.u.state, "corvlet", "pods", uid)
        bed_table = "/proc/%d/mountinfo" % self.engine.info["pid"]
        self.assertTrue(mounts_under(bed_table, self.u.state), "the secret's tmpfs in the bed's namespace")
        self.assertEqual(mounts_under("/proc/self/mountinfo", self.u.state), [], "a mount in the test's namespace")

        s, b = self.u.request("DELETE", ns + "/pods/reader")
        self.assertEqual(s, 200, b)
        until("the pod's volumes unmounted", lambda: not mounts_under(bed_table, self.u.state), timeout=180)
        until("the pod's volume directories removed",
              lambda: not any(os.listdir(os.path.join(pods_dir, "volumes", d)) for d in
                              (os.listdir(os.path.join(pods_dir, "volumes")) if os.path.isdir(
                                  os.path.join(pods_dir, "volumes")) else [])), timeout=180)

    def test_pod_reads_an_external_drivers_mount(self):
        ns = "/api/v1/namespaces/default"
        pod = self.post(ns + "/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "flexreader"},
            "spec": {"nodeName": NODE, "automountServiceAccountToken": False, "terminationGracePeriodSeconds": 1,
                     "containers": [{"name": "app", "image": BUSYBOX,
                                     "command": ["sh", "-c", "echo greeting=$(cat /data/greeting); "
                                                 "echo fs=$(grep ' /data ' /proc/mounts | cut -d' ' -f3); "
                                                 "echo done; sleep 3600"],
                                     "volumeMounts": [{"name": "data", "mountPath": "/data"}]}],
                     "volumes": [{"name": "data", "flexVolume": {"driver": "acme/greeter",
                                                                 "options": {"greeting": "hello"}}}]}})
        uid = pod["metadata"]["uid"]
        try:
            out = until("the container's output", lambda: (lambda o: o if "done" in o else None)(self.app_output(uid)))
        except AssertionError:
            print("".join(l for l in self.log().splitlines(True) if "flex" in l or "olume" in l)[-6000:])
            raise
        self.assertIn("greeting=hello\n", out)
        self.assertIn("fs=tmpfs\n", out)
        target = os.path.join(self.u.state, "corvlet", "pods", uid, "volumes", "acme~greeter", "data")
        self.assertIn("mount " + target + "\n", self.flex_calls())
        self.assertEqual(mounts_under("/proc/self/mountinfo", self.u.state), [], "a mount in the test's namespace")

        s, b = self.u.request("DELETE", ns + "/pods/flexreader")
        self.assertEqual(s, 200, b)
        bed_table = "/proc/%d/mountinfo" % self.engine.info["pid"]
        until("the driver's unmount", lambda: "unmount " + target + "\n" in self.flex_calls(), timeout=180)
        until("the flex mount gone", lambda: not mounts_under(bed_table, target), timeout=60)


if __name__ == "__main__":
    unittest.main()
