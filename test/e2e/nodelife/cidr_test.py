"""Node address ranges from the real unicorv binary with range allocation
switched on through the launcher's extra configuration, driven over its API
with Python's standard library: each node gets the next free subnet of the
cluster range, the service range and ranges nodes already carry are never
handed out, and a released subnet comes back only after the others."""
import os
import time
import unittest

from lib.apiproc import Unicorv


class NodeCIDRTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        settings = {"AllocateNodeCIDRs": "true", "ClusterCIDR": "10.244.0.0/16", "CIDRAllocatorType": "RangeAllocator",
                    "ServiceCIDR": "10.244.1.0/24"}
        args = []
        for k, v in settings.items():
            args += ["--extra-config", "controller-manager.%s=%s" % (k, v)]
        try:
            cls.u.start(*args, ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def pod_cidr(self, name, timeout=60):
        deadline = time.time() + timeout
        while True:
            s, node = self.u.request("GET", "/api/v1/nodes/" + name)
            self.assertEqual(s, 200, node)
            if node["spec"].get("podCIDR"):
                return node["spec"]["podCIDR"]
            self.assertLess(time.time(), deadline, "node %s got no range" % name)
            time.sleep(0.2)

    def new_node(self, name):
        self.u.node(name)
        return self.pod_cidr(name)

    def test_nodes_get_the_next_free_subnets(self):
        self.assertEqual(self.new_node("first"), "10.244.0.0/24")
        # 10.244.1.0/24 is the service range.
        self.assertEqual(self.new_node("second"), "10.244.2.0/24")
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "own"},
                                                       "spec": {"podCIDR": "10.244.3.0/24"}})
        self.assertEqual(s, 201, b)
        self.assertEqual(self.pod_cidr("own"), "10.244.3.0/24")
        self.assertEqual(self.new_node("third"), "10.244.4.0/24")
        s, b = self.u.request("DELETE", "/api/v1/nodes/first")
        self.assertEqual(s, 200, b)
        # The allocator goes on round the range before it reuses a subnet.
        self.assertEqual(self.new_node("fourth"), "10.244.5.0/24")

    def test_routes_are_not_configured_without_a_cloud(self):
        # Range allocation is on and cloud routes are on by default, but no
        # cloud provider is given: the route controller says so and stays off.
        want = "configure-cloud-routes is set, but no cloud provider specified. Will not configure cloud provider routes."
        log = os.path.join(self.u.log_dir or self.u.state, "stderr.log")
        deadline = time.time() + 60
        while True:
            with open(log, errors="replace") as f:
                text = f.read()
            if want in text:
                break
            self.assertLess(time.time(), deadline, "no route controller warning in the log")
            time.sleep(0.2)
        self.assertNotIn("cloud provider does not support routes", text)


if __name__ == "__main__":
    unittest.main()
