"""Pod networking end to end: the real unicorv binary runs inside the test
bed engine's network namespace (the host side of every CNI network lands
where the agent runs, never in the root namespace) with the "cni" network
plug-in over the distribution's bridge, host-local and portmap programs. A
pod gets an address from the configured range in its status, its host port
reaches a busybox httpd in the container, and deleting the pod gives the
address back and removes the port's rules. With the real service proxy in
the same namespace a pod reaches another pod through its Service's cluster
IP. With the built-in corvnet plug-in and node ranges allocated by the
controller manager, a pod's address lies in its Node's spec.podCIDR. The
root namespace is compared before and after."""
import http.client
import ipaddress
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from lib import nodebed
from lib.apiproc import Unicorv
from lib.wait import until

BUSYBOX = "unicorv.local/busybox:1.35"
SUBNET = "10.88.7."
CNI_BIN = "/opt/cni/bin" if os.path.exists("/opt/cni/bin/bridge") else "/usr/lib/cni"
# The service proxy programs the namespace's own packet filter; service
# traffic is masqueraded so that a reply between two pods of one bridge
# comes back through the node's rules.
REAL_PROXY = ["--extra-config", "proxy.IPTables.MasqueradeAll=true"]
for key, value in [("Iptables", "iptables"), ("Ip6tables", "ip6tables"), ("IptablesSave", "iptables-save"),
                   ("Ip6tablesSave", "ip6tables-save"), ("IptablesRestore", "iptables-restore"),
                   ("Ip6tablesRestore", "ip6tables-restore"), ("ProcSys", "/proc/sys")]:
    REAL_PROXY += ["--extra-config", "proxy.Host.%s=%s" % (key, value)]


class AgentInBed(unittest.TestCase):
    """The binary inside the shared bed engine's namespace, started once per
    class with `start_args(dir)`; the root namespace compared at the end."""
    PREFIX = "unicorv-podnet-"

    @classmethod
    def start_args(cls, d):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.before = nodebed.host_snapshot()
        cls.engine = nodebed.shared_engine()
        ns = cls.engine
        # The agent names its node by the address of the default route.
        if "default" not in ns.run(["ip", "route", "show"]).stdout:
            ns.run(["ip", "route", "add", "default", "via", ns.bridge_address])
        cls.dir = tempfile.mkdtemp(prefix=cls.PREFIX)
        args = cls.start_args(cls.dir)
        with ns.entered():  # the loopback ports it holds are the namespace's
            cls.u = Unicorv(agent_node=True, engine=ns.endpoint)
        cls.u.wrap = ["nsenter", "--net=" + ns.path, "--"]
        try:
            cls.u.start(*args, "--extra-config", "corvlet.CNIBinDir=" + CNI_BIN,
                        "--extra-config", "corvlet.NodeStatusUpdateFrequency.Duration=1s",
                        ready="corvlet is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def clean_bed(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.clean_bed()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert nodebed.host_snapshot() == cls.before, "the root namespace changed"

    def request(self, *args):
        with self.engine.entered():
            return self.u.request(*args)

    def log(self):
        with open(os.path.join(self.u.state, "stderr.log")) as f:
            return f.read()

    def pod(self, name):
        s, b = self.request("GET", "/api/v1/namespaces/default/pods/" + name)
        return b if s == 200 else None

    def create(self, body):
        deadline = time.time() + 60
        while True:  # the service account admission may not know "default" yet
            kind = body["kind"].lower() + "s"
            s, b = self.request("POST", "/api/v1/namespaces/default/" + kind, body)
            if s == 201 or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(s, 201, b)
        return b


class PodNetwork(AgentInBed):
    @classmethod
    def start_args(cls, d):
        cls.store = os.path.join(d, "networks")
        conf = os.path.join(d, "net.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "10-pods.conflist"), "w") as f:
            json.dump({"cniVersion": "0.3.1", "name": "pods", "plugins": [
                {"type": "bridge", "bridge": "podnet0", "isGateway": True, "ipMasq": False,
                 "ipam": {"type": "host-local", "subnet": SUBNET + "0/24", "dataDir": cls.store,
                          "routes": [{"dst": "0.0.0.0/0"}]}},
                {"type": "portmap", "capabilities": {"portMappings": True}}]}, f)
        return REAL_PROXY + ["--network-plugin", "cni", "--extra-config", "corvlet.CNIConfDir=" + conf]

    def test_pod_gets_an_address_and_its_host_port_reaches_the_container(self):
        node = until("the agent's node", lambda: (lambda s, b: s == 200 and b["items"])(
            *self.request("GET", "/api/v1/nodes")))[0]["metadata"]["name"]
        with self.engine.entered():
            held = socket.socket()
            held.bind((self.engine.veth_address, 0))
            host_port = held.getsockname()[1]
            held.close()  # a free port of the namespace for the pod
        body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web"},
                "spec": {"nodeName": node, "automountServiceAccountToken": False,
                         "terminationGracePeriodSeconds": 1,
                         "containers": [{"name": "httpd", "image": BUSYBOX,
                                         "command": ["sh", "-c", "mkdir -p /www && echo hello-from-pod > "
                                                     "/www/index.html && exec httpd -f -p 80 -h /www"],
                                         "ports": [{"containerPort": 80, "hostPort": host_port}]}]}}
        self.create(body)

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

    def test_pod_reaches_another_pod_through_its_service(self):
        node = until("the agent's node", lambda: (lambda s, b: s == 200 and b["items"])(
            *self.request("GET", "/api/v1/nodes")))[0]["metadata"]["name"]
        self.create({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "backend", "labels": {"app": "backend"}},
                     "spec": {"nodeName": node, "automountServiceAccountToken": False,
                              "terminationGracePeriodSeconds": 1,
                              "containers": [{"name": "httpd", "image": BUSYBOX,
                                              "command": ["sh", "-c", "mkdir -p /www && echo hello-through-service > "
                                                          "/www/index.html && exec httpd -f -p 8080 -h /www"],
                                              "ports": [{"containerPort": 8080}]}]}})
        svc = self.create({"apiVersion": "v1", "kind": "Service", "metadata": {"name": "backend"},
                           "spec": {"selector": {"app": "backend"},
                                    "ports": [{"port": 80, "targetPort": 8080, "protocol": "TCP"}]}})
        cluster_ip = svc["spec"]["clusterIP"]
        self.create({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "frontend"},
                     "spec": {"nodeName": node, "automountServiceAccountToken": False,
                              "terminationGracePeriodSeconds": 1,
                              "containers": [{"name": "client", "image": BUSYBOX,
                                              "command": ["sh", "-c", "until printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n'"
                                                          " | nc -w 2 %s 80 | grep hello; do sleep 0.5; done; "
                                                          "exec sleep 3600" % cluster_ip]}]}})

        def answered():
            s, b = self.request("GET", "/api/v1/namespaces/default/pods/frontend/log")
            return b if s == 200 and "hello-through-service" in str(b) else None
        try:
            until("the frontend pod's answer through %s" % cluster_ip, answered, timeout=120)
        except AssertionError:
            print(self.request("GET", "/api/v1/namespaces/default/pods/frontend/log"))
            print(json.dumps(self.pod("frontend").get("status"), indent=1)[-2000:])
            print(self.engine.run(["iptables-save", "-t", "nat"]).stdout[-3000:])
            raise
        backend_ip = self.pod("backend")["status"]["podIP"]
        nat = self.engine.run(["iptables-save", "-t", "nat"]).stdout
        self.assertIn("--to-destination %s:8080" % backend_ip, nat)
        for kind, name in [("pods", "frontend"), ("pods", "backend"), ("services", "backend")]:
            s, b = self.request("DELETE", "/api/v1/namespaces/default/%s/%s" % (kind, name))
            self.assertEqual(s, 200, b)
        until("the pods' removal", lambda: self.pod("frontend") is None and self.pod("backend") is None)


class CorvnetPodRange(AgentInBed):
    """The built-in bridge plug-in takes the range the node controller
    assigned to the Node (with node ranges allocated, the launcher gives the
    agent no range of its own), so a pod's address lies in the Node's
    assigned podCIDR."""
    CLUSTER = "10.77.0.0/16"
    PREFIX = "unicorv-corvnet-"

    @classmethod
    def start_args(cls, d):
        return ["--network-plugin", "corvnet",
                "--extra-config", "corvlet.CorvnetAddressStore=" + os.path.join(d, "networks"),
                "--extra-config", "controller-manager.AllocateNodeCIDRs=true",
                "--extra-config", "controller-manager.ClusterCIDR=" + cls.CLUSTER,
                "--extra-config", "controller-manager.CIDRAllocatorType=RangeAllocator"]

    @classmethod
    def clean_bed(cls):
        # corvnet's bridge stays in the bed's namespace otherwise.
        cls.engine.run(["ip", "link", "del", "cbr0"], check=False)

    def test_pod_address_lies_in_the_nodes_assigned_range(self):
        def assigned():
            s, b = self.request("GET", "/api/v1/nodes")
            items = b.get("items") if s == 200 else None
            return items[0] if items and items[0].get("spec", {}).get("podCIDR") else None
        try:
            node = until("the node's assigned pod range", assigned, timeout=120)
        except AssertionError:
            print("\n".join(l for l in self.log().splitlines() if "CIDR" in l)[-4000:])
            raise
        cidr = node["spec"]["podCIDR"]
        self.assertTrue(ipaddress.ip_network(cidr).subnet_of(ipaddress.ip_network(self.CLUSTER)), cidr)
        self.create({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "ranged"},
                     "spec": {"nodeName": node["metadata"]["name"], "automountServiceAccountToken": False,
                              "terminationGracePeriodSeconds": 1,
                              "containers": [{"name": "c", "image": BUSYBOX, "command": ["sleep", "3600"]}]}})

        def running():
            p = self.pod("ranged")
            st = (p or {}).get("status", {})
            return p if st.get("phase") == "Running" and st.get("podIP") else None
        try:
            p = until("the pod Running with an address", running, timeout=120)
        except AssertionError:
            print(self.log()[-6000:])
            raise
        ip = ipaddress.ip_address(p["status"]["podIP"])
        self.assertIn(ip, ipaddress.ip_network(cidr))
        self.assertIn("inet %s" % (ipaddress.ip_network(cidr).network_address + 1),
                      self.engine.run(["ip", "-4", "addr", "show", "cbr0"]).stdout)
        s, b = self.request("DELETE", "/api/v1/namespaces/default/pods/ranged")
        self.assertEqual(s, 200, b)
        until("the pod object's removal", lambda: self.pod("ranged") is None)


if __name__ == "__main__":
    unittest.main()
