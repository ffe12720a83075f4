"""The bootstrap objects of the real binary across a restart: the master
endpoints are put right by the running server (stale addresses and extra
subsets go), and a user's edit of the master service's ports and type is
undone by the next start."""
import unittest

from lib.apiproc import Unicorv

SVC = "/api/v1/namespaces/default/services/corvane"
EP = "/api/v1/namespaces/default/endpoints/corvane"


class BootstrapTest(unittest.TestCase):
    def test_master_service_and_endpoints_are_put_right(self):
        u = Unicorv()
        self.addCleanup(u.close)
        u.start()
        svc = u.wait_for(SVC)
        ep = u.wait_for(EP)
        own = ep["subsets"][0]["addresses"][0]["ip"]

        # Endpoints in the wrong form: two subsets, one with a stale address.
        ep["subsets"] = [{"addresses": [{"ip": "10.9.9.9"}], "ports": [{"name": "https", "port": 1, "protocol": "TCP"}]},
                         {"addresses": [{"ip": own}], "ports": [{"name": "https", "port": u.port, "protocol": "TCP"}]}]
        s, b = u.request("PUT", EP, ep)
        self.assertEqual(s, 200, b)
        # Back to one subset of the own address by the running server's loop.
        u.wait_for(EP, lambda s, b: s == 200 and [[a["ip"] for a in x["addresses"]] for x in b["subsets"]] == [[own]],
                   timeout=60)

        # A user's change of the service's ports and type is stored.
        svc["spec"]["type"] = "NodePort"
        svc["spec"]["ports"].append({"name": "extra", "protocol": "TCP", "port": 8080, "targetPort": 8080})
        s, b = u.request("PUT", SVC, svc)
        self.assertEqual(s, 200, b)
        self.assertEqual(len(b["spec"]["ports"]), 2)

        u.interrupt()
        u.start()
        got = u.wait_for(SVC, lambda s, b: s == 200 and b["spec"]["type"] == "ClusterIP", timeout=60)
        self.assertEqual([(p["name"], p["port"], p["targetPort"]) for p in got["spec"]["ports"]],
                         [("https", 443, u.port)])
        self.assertNotIn("nodePort", got["spec"]["ports"][0])
        self.assertEqual(got["spec"]["clusterIP"], "10.0.0.1")


if __name__ == "__main__":
    unittest.main()
