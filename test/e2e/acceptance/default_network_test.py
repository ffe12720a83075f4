"""The launcher's default network (no plug-in: pods on the engine's own
bridge) on an engine started with its own defaults, whose firewall sets the
FORWARD policy to DROP in the bed's namespace: a pod's address is the
engine bridge's; a node port answers another host (the bed's peer
namespace), which only the proxy's forward chain lets through; the agent's
effective hairpin mode, hairpin-veth, lets a pod reach itself through its
own Service."""
import ipaddress
import json
import unittest

from lib import realnode
from lib.realnode import container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"
HTTPD = "mkdir -p /www && echo hello-from-$(hostname) > /www/index.html && exec httpd -f -p 8080 -h /www"


class DefaultNetwork(realnode.ClusterCase, unittest.TestCase):
    NETWORK_PLUGIN = None
    ENGINE_NETWORK = True

    @classmethod
    def set_up_cluster(cls):
        cls.node_address = cls.c.node_address()
        until("the agent's chains and the proxy's rules", cls.c.chains_in_place, timeout=180)

    def test_a_the_engines_firewall_drops_what_it_does_not_know(self):
        self.assertIn("-P FORWARD DROP", self.c.ns_run(["iptables", "-S", "FORWARD"]).stdout.splitlines())
        self.assertIn("Hairpin mode set to \"hairpin-veth\"", self.c.log_tail(10 ** 7, grep="Hairpin mode"))

    def test_b_a_node_port_answers_another_host_and_a_pod_reaches_itself(self):
        self.create_pod(pod_body("web", [container("httpd", HTTPD, ports=[{"containerPort": 8080}])],
                                 labels={"app": "web"}))
        svc = self.c.post(NS + "services", {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web"},
                                            "spec": {"type": "NodePort", "selector": {"app": "web"},
                                                     "ports": [{"port": 80, "targetPort": 8080}]}})
        ip, node_port = svc["spec"]["clusterIP"], svc["spec"]["ports"][0]["nodePort"]
        pod_ip = self.running("web")["status"]["podIP"]
        # The pod's address is the one the engine gave it on its bridge.
        s, b = self.c.bed.request("GET", "/networks/bridge")
        self.assertEqual(s, 200, b)
        subnet = json.loads(b)["IPAM"]["Config"][0]["Subnet"]
        self.assertIn(ipaddress.ip_address(pod_ip), ipaddress.ip_network(subnet))
        want = "hello-from-web\n"

        url = "http://%s:%d/" % (self.node_address, node_port)

        def from_peer():
            p = self.c.peer_run(["curl", "-sS", "--max-time", "5", url], timeout=60)
            return p.stdout if p.returncode == 0 else None
        until("%s from the peer namespace" % url, lambda: from_peer() == want, timeout=120)

        get = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 5 %s 80 || true" % ip
        until("the Service's cluster IP from its own pod", lambda: self.sh("web", get).endswith("\r\n\r\n" + want),
              timeout=120)
        # The engine's bridge port of the pod is in hairpin mode.
        ports = self.c.ns_run(["bridge", "-d", "link", "show"]).stdout
        self.assertIn("hairpin on", ports)


if __name__ == "__main__":
    unittest.main()
