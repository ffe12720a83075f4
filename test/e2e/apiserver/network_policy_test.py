"""Network policies through both groups that serve them on the real
binary: a policy written in one group reads the same in the other, ports
without a protocol get TCP, named ports and UDP are kept, a peer keeps
only the selector it was given, and a policy without ingress rules has
none in either group."""
import json
import unittest

from lib.apiproc import Unicorv

V1 = "/apis/networking.cvz.internal/v1/namespaces/policies/networkpolicies"
BETA = "/apis/extensions/v1beta1/namespaces/policies/networkpolicies"


class NetworkPolicyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("policies")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_written_in_one_group_read_in_the_other(self):
        spec = {"podSelector": {"matchLabels": {"app": "web"}},
                "ingress": [{"ports": [{}, {"port": "http"}, {"protocol": "UDP", "port": 53}],
                             "from": [{"namespaceSelector": {"matchLabels": {"team": "a"}}},
                                      {"podSelector": {"matchLabels": {"role": "client"}}}]}]}
        want = {"podSelector": {"matchLabels": {"app": "web"}},
                "ingress": [{"ports": [{"protocol": "TCP"}, {"protocol": "TCP", "port": "http"},
                                       {"protocol": "UDP", "port": 53}],
                             "from": [{"namespaceSelector": {"matchLabels": {"team": "a"}}},
                                      {"podSelector": {"matchLabels": {"role": "client"}}}]}]}
        for write, group_version, read in [(V1, "networking.cvz.internal/v1", BETA),
                                           (BETA, "extensions/v1beta1", V1)]:
            with self.subTest(write):
                name = "p-" + group_version.split("/")[1]
                s, b = self.u.request("POST", write, {"apiVersion": group_version, "kind": "NetworkPolicy",
                                                      "metadata": {"name": name}, "spec": spec})
                self.assertEqual(s, 201, b)
                self.assertEqual(b["spec"], want)
                s, other = self.u.request("GET", read + "/" + name)
                self.assertEqual(s, 200, other)
                self.assertEqual(other["spec"], want)
                self.assertEqual(other["kind"], "NetworkPolicy")

    def test_no_ingress_rules(self):
        s, b = self.u.request("POST", V1, {"apiVersion": "networking.cvz.internal/v1", "kind": "NetworkPolicy",
                                           "metadata": {"name": "closed"}, "spec": {"podSelector": {}}})
        self.assertEqual(s, 201, b)
        for path in [V1, BETA]:
            with self.subTest(path):
                s, b = self.u.request("GET", path + "/closed")
                self.assertEqual((s, b["spec"]), (200, {"podSelector": {}}), json.dumps(b))
        s, b = self.u.request("GET", BETA)
        self.assertEqual(s, 200, b)
        self.assertEqual(b["kind"], "NetworkPolicyList")
        self.assertIn("closed", [i["metadata"]["name"] for i in b["items"]])


if __name__ == "__main__":
    unittest.main()
