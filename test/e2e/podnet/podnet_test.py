"""Pod networking end to end: the real unicorv binary runs inside the test
bed engine's network namespace (the host side of every CNI network lands
where the agent runs, never in the root namespace) with the "cni" network
plug-in over the distribution's bridge, host-local and portmap programs. A
pod gets an address from the configured range in its status, its host port
reaches a busybox httpd in the container, and deleting the pod gives the
address back and removes the port's rules. The root namespace is compared
before and after."""
import http.client
import json
import os
import shutil
import socket
import tempfile
import unittest

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until

SUBNET = "10.88.7."
CNI_BIN = "/opt/cni/bin" if os.path.exists("/opt/cni/bin/bridge") else "/usr/lib/cni"


class PodNetwork(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.before = nodebed.host_snapshot()
        cls.engine = nodebed.shared_engine()
        ns = cls.engine
        # The agent names its node by the address of the default route.
        if "default" not in ns.run(["ip", "route", "show"]).stdout:
            ns.run(["ip", "route", "add", "default", "via", ns.bridge_address])
        cls.dir = tempfile.mkdtemp(prefix="unicorv-podnet-")
        cls.store = os.path.join(cls.dir, "networks")
        conf = os.path.join(cls.dir, "net.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "10-pods.conflist"), "w") as f:
            json.dump({"cniVersion": "0.3.1", "name": "pods", "plugins": [
                {"type": "bridge", "bridge": "podnet0", "isGateway": True, "ipMasq": False,
                 "ipam": {"type": "host-local", "subnet": SUBNET + "0/24", "dataDir": cls.store,
                          "routes": [{"dst": "0.0.0.0/0"}]}},
                {"type": "portmap", "capabilities": {"portMappings": True}}]}, f)
        with ns.entered():  # the loopback ports it holds are the namespace's
            cls.u = node.agent(ns.endpoint)
        cls.u.wrap = ["nsenter", "--net=" + ns.path, "--"]
        node.start(cls.u, "--network-plugin", "cni", settings=["CNIConfDir=" + conf, "CNIBinDir=" + CNI_BIN])

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert nodebed.host_snapshot() == cls.before, "the root namespace changed"

    def request(self, *args):
        with self.engine.entered():
            return self.u.request(*args)

    def test_pod_gets_an_address_and_its_host_port_reaches_the_container(self):
        node_name = until("the agent's node", lambda: (lambda s, b: s == 200 and b["items"])(
            *self.request("GET", "/api/v1/nodes")))[0]["metadata"]["name"]
        with self.engine.entered():
            held = socket.socket()
            held.bind((self.engine.veth_address, 0))
            host_port = held.getsockname()[1]
            held.close()  # a free port of the namespace for the pod
        self.create("web", [{"name": "httpd", "image": BUSYBOX,
                             "command": ["sh", "-c", "mkdir -p /www && echo hello-from-pod > "
                                         "/www/index.html && exec httpd -f -p 80 -h /www"],
                             "ports": [{"containerPort": 80, "hostPort": host_port}]}], node=node_name)

        def running():
            p = self.pod("web")
            st = (p or {}).get("status", {})
            return p if st.get("phase") == "Running" and st.get("podIP") else None
        try:
            p = until("the pod Running with an address", running)
        except AssertionError:
            print(json.dumps(self.pod("web"), indent=1)[-3000:])
            print(self.log()[-6000:])
            raise
        ip = p["status"]["podIP"]
        self.assertTrue(ip.startswith(SUBNET), ip)
        self.assertTrue(os.path.exists(os.path.join(self.store, "pods", ip)), "host-local holds the address")

        def fetch(addr, port):
            c = http.client.HTTPConnection(addr, port, timeout=10)
            with self.engine.entered():  # the socket is made, and stays, in the namespace
                c.connect()
            try:
                c.request("GET", "/index.html")
                r = c.getresponse()
                return r.status, r.read().decode()
            finally:
                c.close()

        def answers(addr, port):
            def get():
                try:
                    return fetch(addr, port)
                except OSError:
                    return None
            return until("httpd at %s:%d" % (addr, port), get, timeout=60)
        self.assertEqual(answers(ip, 80), (200, "hello-from-pod\n"))
        # The host port, on the node's own address, through the portmap rules.
        self.assertEqual(answers(self.engine.veth_address, host_port), (200, "hello-from-pod\n"))
        nat = self.engine.run(["iptables-save", "-t", "nat"]).stdout
        self.assertIn("--dport %d" % host_port, nat)

        s, b = self.request("DELETE", "/api/v1/namespaces/default/pods/web")
        self.assertEqual(s, 200, b)
        until("the pod object's removal", lambda: self.pod("web") is None)
        until("the address given back", lambda: not os.path.exists(os.path.join(self.store, "pods", ip)))
        until("the host port's rules removed",
              lambda: "--dport %d" % host_port not in self.engine.run(["iptables-save", "-t", "nat"]).stdout)


if __name__ == "__main__":
    unittest.main()
