"""Host ports of a pod on the app-container back end with the built-in
corvnet plug-in, through the real unicorv binary: the binary runs inside a
network namespace of the test bed (corvnet's bridge and the packet filter
rules land there) and a private mount namespace whose /run is a tmpfs of its
own (the pod's namespace that "ip netns add" makes never reaches the host's
/run). The runtime's program, API service and service manager are the fakes
of fakehost.py, started inside the same network namespace. The pod record's
host port becomes a DNAT rule to the address corvnet gave the pod, in the
namespace's real iptables, and goes with the pod. The root namespace is
compared before and after."""
import os
import re
import shutil
import socket
import tempfile
import unittest

import fakehost
from lib import node, nodebed, wait

IMAGE = "unicorv.local/busybox:1.35"
CNI_BIN = "/opt/cni/bin" if os.path.exists("/opt/cni/bin/bridge") else "/usr/lib/cni"
# The run directory of the binary's own mount namespace.
PRIVATE_RUN = ["unshare", "--mount", "--propagation", "private", "--",
               "sh", "-c", 'mount -t tmpfs tmpfs /run && exec "$@"', "private-run"]


def until(what, fn, timeout=150):
    return wait.until(what, fn, timeout)


class RktHostPort(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.before = nodebed.host_snapshot()
        cls.ns = nodebed.NetNs()
        ns = cls.ns
        # The agent names its node's address by the default route.
        ns.run(["ip", "route", "add", "default", "via", ns.bridge_address])
        cls.dir = tempfile.mkdtemp(prefix="unicorv-rkt-hostport-")
        with ns.entered():  # the fakes' sockets and the binary's ports are the namespace's
            cls.host = fakehost.Host()
            cls.u = node.agent()
        h = cls.host
        cls.u.wrap = ["nsenter", "--net=" + ns.path, "--"] + PRIVATE_RUN
        settings = ["ContainerRuntime=rkt", "RktPath=" + h.rkt, "RktAPIEndpoint=" + h.api_endpoint,
                    "RktUnitDir=" + h.unit_dir, "RktNetnsDir=/run/netns", "RktSystemdBus=" + h.bus_address,
                    "MinimumGCAge.Duration=0s", "CNIBinDir=" + CNI_BIN,
                    "CorvnetAddressStore=" + os.path.join(cls.dir, "networks")] + h.cgroup_settings()
        # The namespace's own packet filter, not the /bin/false of the
        # other node suites, with the agent's marking chains the host-port
        # rules jump to.
        settings += ["MakeIPTablesUtilChains=true"]
        settings += ["IPTables.%s=%s" % kv for kv in [("Iptables", "iptables"), ("IptablesSave", "iptables-save"),
                                                     ("IptablesRestore", "iptables-restore")]]
        try:
            node.start(cls.u, "--network-plugin", "corvnet", settings=settings)
        except Exception:
            cls.host.close()
            cls.ns.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.host.close()
        cls.ns.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert nodebed.host_snapshot() == cls.before, "the root namespace changed"

    def request(self, *args):
        with self.ns.entered():
            return self.u.request(*args)

    def nat_rules(self):
        return self.ns.run(["iptables-save", "-t", "nat"]).stdout

    def test_host_port_is_forwarded_to_the_pods_address_until_the_pod_goes(self):
        with self.ns.entered():
            held = socket.socket()
            held.bind(("", 0))
            port = held.getsockname()[1]
            held.close()  # a free port of the namespace for the pod
        self.create("web", [{"name": "app", "image": IMAGE,
                             "ports": [{"containerPort": 80, "hostPort": port, "protocol": "TCP"}]}])
        # The port's jump into its own chain, and that chain's DNAT.
        jump = re.compile(r"^-A CORV-HOSTPORTS .*--dport %d -j (CORV-HP-\w+)$" % port, re.M)

        def forwarded():
            rules = self.nat_rules()
            chain = jump.search(rules)
            if not chain:
                return None
            m = re.search(r"^-A %s .*-j DNAT --to-destination (\d+\.\d+\.\d+\.\d+):80$" % chain.group(1),
                          rules, re.M)
            return m and m.group(1)
        try:
            address = until("the host port's DNAT rule", forwarded)
        except AssertionError:
            print(self.nat_rules())
            print(self.log()[-8000:])
            raise
        # The address is the one corvnet gave the pod, in the node's range,
        # on the pod's interface inside the namespace made for it.
        self.assertTrue(address.startswith("10.180.1."), address)
        self.assertIn("inet 10.180.1.1/", self.ns.run(["ip", "-4", "addr", "show", "cbr0"]).stdout)
        # The pod is prepared once its network is up.
        until("the pod prepared", lambda: [a for a in self.host.argv() if "prepare" in a])

        s, b = self.request("DELETE", "/api/v1/namespaces/default/pods/web")
        self.assertIn(s, (200, 202), b)
        try:
            until("the host port's rules removed with the pod", lambda: not jump.search(self.nat_rules()))
        except AssertionError:
            print(self.nat_rules())
            print(self.log()[-8000:])
            raise


if __name__ == "__main__":
    unittest.main()
