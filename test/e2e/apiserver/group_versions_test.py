"""Objects written in one served group version and read in another on
the real binary. Network policies through both groups that serve them: a
policy reads the same in the other group, ports without a protocol get
TCP, named ports and UDP are kept, a peer keeps only the selector it was
given, and a policy without ingress rules has none in either group. Role
binding subjects between the RBAC versions: the old version's API versions
become groups and back, and the old "*" user becomes the authenticated
group."""
import json
import unittest

from lib.apiproc import Unicorv

V1 = "/apis/networking.cvz.internal/v1/namespaces/policies/networkpolicies"
BETA = "/apis/extensions/v1beta1/namespaces/policies/networkpolicies"


class GroupVersionsTest(unittest.TestCase):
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

    def test_role_binding_subjects(self):
        rbac = "rbac.authorization.cvz.internal"
        alpha = "/apis/%s/v1alpha1/clusterrolebindings" % rbac
        beta = "/apis/%s/v1beta1/clusterrolebindings" % rbac
        s, b = self.u.request("POST", alpha, {
            "apiVersion": rbac + "/v1alpha1", "kind": "ClusterRoleBinding", "metadata": {"name": "old"},
            "roleRef": {"kind": "ClusterRole", "name": "view"},
            "subjects": [{"kind": "User", "name": "alice"}, {"kind": "Group", "name": "g"},
                         {"kind": "ServiceAccount", "name": "sa", "namespace": "default"},
                         {"kind": "User", "name": "*"}, {"kind": "User", "name": "*x"}]})
        self.assertEqual(s, 201, b)
        self.assertEqual(b["roleRef"]["apiGroup"], rbac)
        in_alpha = [{"kind": "User", "apiVersion": rbac + "/v1alpha1", "name": "alice"},
                    {"kind": "Group", "apiVersion": rbac + "/v1alpha1", "name": "g"},
                    {"kind": "ServiceAccount", "apiVersion": "v1", "name": "sa", "namespace": "default"},
                    {"kind": "Group", "apiVersion": rbac + "/v1alpha1", "name": "system:authenticated"},
                    {"kind": "User", "apiVersion": rbac + "/v1alpha1", "name": "*x"}]
        self.assertEqual(b["subjects"], in_alpha)
        s, b = self.u.request("GET", beta + "/old")
        self.assertEqual(s, 200, b)
        self.assertEqual(b["subjects"], [
            {"kind": "User", "apiGroup": rbac, "name": "alice"}, {"kind": "Group", "apiGroup": rbac, "name": "g"},
            {"kind": "ServiceAccount", "name": "sa", "namespace": "default"},
            {"kind": "Group", "apiGroup": rbac, "name": "system:authenticated"},
            {"kind": "User", "apiGroup": rbac, "name": "*x"}])
        s, b = self.u.request("POST", beta, dict(b, metadata={"name": "new"}))
        self.assertEqual(s, 201, b)
        s, b = self.u.request("GET", alpha + "/new")
        self.assertEqual((s, b["subjects"]), (200, in_alpha), b)


if __name__ == "__main__":
    unittest.main()
