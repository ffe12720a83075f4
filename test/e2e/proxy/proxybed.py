"""What the proxy suites share: the binary's host access pointed at the
namespace's own programs and tunables, and a case that runs the binary in a
network namespace of its own and compares the root namespace's rules before
and after."""
import unittest

from lib import nodebed
from lib.apiproc import Unicorv

# The proxy's host access back at the namespace's own programs and tunables.
REAL_PROXY = []
for key, value in [("Iptables", "iptables"), ("Ip6tables", "ip6tables"), ("IptablesSave", "iptables-save"),
                   ("Ip6tablesSave", "ip6tables-save"), ("IptablesRestore", "iptables-restore"),
                   ("Ip6tablesRestore", "ip6tables-restore"), ("ProcSys", "/proc/sys")]:
    REAL_PROXY += ["--extra-config", "proxy.Host.%s=%s" % (key, value)]


class NamespaceCase(unittest.TestCase):
    def setUp(self):
        self.before = nodebed.host_snapshot()
        self.ns = nodebed.NetNs()
        self.addCleanup(self.ns.stop)
        # The API server advertises the address of the default route.
        self.ns.run(["ip", "route", "add", "default", "via", self.ns.bridge_address])
        self.u = Unicorv()
        self.u.wrap = ["nsenter", "--net=" + self.ns.path, "--"]
        self.addCleanup(self.u.close)

    def tearDown(self):
        self.assertEqual(nodebed.host_snapshot(), self.before, "the root namespace changed")
