"""A pod sandbox left without its network by a launcher killed with SIGKILL:
the real unicorv binary runs inside the test bed engine's network namespace
with the built-in corvnet plug-in (as in the pod network suite). After the
kill one pod's sandbox loses its interface, as when the kill cut its set-up
short; the next start of the binary makes that pod a new sandbox with an
address and reports it Running only then, while the untouched pod keeps its
sandbox and address. The root namespace is compared before and after."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until

CNI_BIN = "/opt/cni/bin" if os.path.exists("/opt/cni/bin/bridge") else "/usr/lib/cni"


class CrashedSandbox(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.before = nodebed.host_snapshot()
        cls.engine = ns = nodebed.shared_engine()
        # The agent names its node by the address of the default route.
        if "default" not in ns.run(["ip", "route", "show"]).stdout:
            ns.run(["ip", "route", "add", "default", "via", ns.bridge_address])
        cls.dir = tempfile.mkdtemp(prefix="unicorv-podcrash-")
        cls.args = ["--network-plugin", "corvnet",
                    "--extra-config", "corvlet.CorvnetAddressStore=" + os.path.join(cls.dir, "networks"),
                    "--extra-config", "corvlet.CNIBinDir=" + CNI_BIN]
        with ns.entered():  # the loopback ports it holds are the namespace's
            cls.u = node.agent(ns.endpoint)
        cls.u.wrap = ["nsenter", "--net=" + ns.path, "--"]
        node.start(cls.u, *cls.args, cleanup=cls.clean_bed)

    @classmethod
    def clean_bed(cls):
        cls.engine.run(["ip", "link", "del", "cbr0"], check=False)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        # The pods go with the engine; corvnet's bridge is taken down here.
        for c in json.loads(cls.engine.request("GET", "/containers/json?all=1")[1]):
            cls.engine.request("DELETE", "/containers/%s?force=1" % c["Id"])
        cls.clean_bed()
        assert nodebed.host_snapshot() == cls.before, "the root namespace changed"

    def request(self, *args):
        with self.engine.entered():
            return self.u.request(*args)

    def create(self, name, containers, restart="Always", **spec):
        body = node.pod_body(name, containers, restart, node=self.node_name, **spec)
        with self.engine.entered():
            return node.post(self.u, "/api/v1/namespaces/default/pods", body)["metadata"]["uid"]

    @property
    def node_name(self):
        def registered():
            s, b = self.request("GET", "/api/v1/nodes")
            return b["items"][0]["metadata"]["name"] if s == 200 and b.get("items") else None
        return until("the node's registration", registered)

    def running_with_address(self, name):
        return self.until_pod(name, lambda p: p["status"].get("phase") == "Running" and p["status"].get("podIP")
                              and all(c.get("ready") for c in p["status"].get("containerStatuses") or [{}]),
                              name + " Running and ready with an address", timeout=180)

    def sandbox(self, uid):
        """The pod's running sandbox container (its ID and process)."""
        up = [c for c in self.engine_containers(uid, "podsandbox") if c["State"] == "running"]
        self.assertEqual(len(up), 1, up)
        s, b = self.engine.request("GET", "/containers/%s/json" % up[0]["Id"])
        self.assertEqual(s, 200, b)
        return up[0]["Id"], json.loads(b)["State"]["Pid"]

    def addresses(self, container_id):
        s, b = self.engine.request("GET", "/containers/%s/json" % container_id)
        pid = json.loads(b)["State"]["Pid"] if s == 200 else 0
        if not pid:
            return ""
        return subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-4", "addr", "show"],
                              capture_output=True, text=True).stdout

    def test_a_sandbox_without_its_network_is_made_again_after_a_kill(self):
        broken_uid = self.create("broken", [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"]}])
        kept_uid = self.create("kept", [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"]}])
        self.running_with_address("broken")
        kept_ip = self.running_with_address("kept")["status"]["podIP"]
        broken_sandbox, pid = self.sandbox(broken_uid)
        kept_sandbox, _ = self.sandbox(kept_uid)

        self.u.kill()
        # What a kill during the sandbox's network set-up leaves: the sandbox
        # runs, its namespace has loopback only.
        subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "link", "del", "eth0"], check=True)
        links = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-o", "link"], check=True,
                               capture_output=True, text=True).stdout
        self.assertNotIn("eth0", links)
        node.start(self.u, *self.args)

        def remade(p):
            st = p["status"]
            if st.get("phase") != "Running" or not st.get("podIP"):
                return False
            up = [c for c in self.engine_containers(broken_uid, "podsandbox") if c["State"] == "running"]
            if len(up) != 1 or up[0]["Id"] == broken_sandbox:
                return False
            # The address shown is the new sandbox's own.
            return "inet %s/" % st["podIP"] in self.addresses(up[0]["Id"])
        try:
            p = self.until_pod("broken", remade, "a new sandbox with an address for the broken pod", timeout=180)
        except AssertionError:
            print("\n".join(l for l in self.log().splitlines() if "network" in l.lower())[-4000:])
            raise
        self.assertTrue(p["status"]["containerStatuses"][0]["ready"])
        self.assertTrue(all(c["State"] != "running" for c in self.engine_containers(broken_uid, "podsandbox")
                            if c["Id"] == broken_sandbox))
        # The untouched pod keeps its sandbox and address.
        k = self.pod("kept")
        self.assertEqual(k["status"]["podIP"], kept_ip)
        self.assertEqual(self.sandbox(kept_uid)[0], kept_sandbox)
        self.assertIn("inet %s/" % kept_ip, self.addresses(kept_sandbox))


if __name__ == "__main__":
    unittest.main()
