"""End-to-end tests of the aggregator in front of the cluster API server
inside the real unicorv binary, driven by Python's standard library."""
import unittest

from lib.apiproc import Unicorv

APISERVICES = "/apis/apiregistration.cvz.internal/v1beta1/apiservices"


def available(obj):
    return [c for c in obj.get("status", {}).get("conditions", []) if c["type"] == "Available"]


class AggregatorTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.u.start()

    def test_discovery_lists_the_aggregator_first_and_only_available_groups(self):
        u = self.u
        status, body = u.request("GET", "/apis")
        self.assertEqual(status, 200)
        self.assertEqual((body["kind"], body["apiVersion"]), ("APIGroupList", "v1"))
        groups = [g["name"] for g in body["groups"]]
        self.assertEqual(groups[0], "apiregistration.cvz.internal")
        self.assertIn("apps", groups)
        self.assertIn("extensions", groups)
        # The legacy core version is routed but never listed as a group.
        self.assertNotIn("", groups)
        status, body = u.request("GET", "/api")
        self.assertEqual((status, body["versions"]), (200, ["v1"]))

        # Every local APIService the server keeps is there, managed and available.
        status, listed = u.request("GET", APISERVICES)
        self.assertEqual(status, 200)
        names = {i["metadata"]["name"]: i for i in listed["items"]}
        self.assertIn("v1.", names)
        self.assertIn("v1beta1.apps", names)
        for name in ("v1.", "v1beta1.apps"):
            obj = names[name]
            self.assertEqual(obj["metadata"]["labels"]["corv-aggregator.corvane.internal/automanaged"], "true")
            self.assertIsNone(obj["spec"]["service"])
            cond = available(obj)
            self.assertEqual([(c["status"], c["reason"]) for c in cond], [("True", "Local")], name)

    def test_an_apiservice_to_a_missing_service_is_unavailable_and_not_routed(self):
        u = self.u
        obj = {"apiVersion": "apiregistration.cvz.internal/v1beta1", "kind": "APIService",
               "metadata": {"name": "v1alpha1.wardle.example"},
               "spec": {"group": "wardle.example", "version": "v1alpha1", "groupPriorityMinimum": 1000,
                        "versionPriority": 15, "insecureSkipTLSVerify": True,
                        "service": {"namespace": "wardle", "name": "api"}}}
        status, created = u.request("POST", APISERVICES, obj)
        self.assertEqual(status, 201, created)
        got = u.wait_for(APISERVICES + "/v1alpha1.wardle.example", lambda s, b: s == 200 and available(b))
        cond = available(got)[0]
        self.assertEqual((cond["status"], cond["reason"], cond["message"]),
                         ("False", "ServiceNotFound", 'service/api in "wardle" is not present'))
        groups = [g["name"] for g in u.request("GET", "/apis")[1]["groups"]]
        self.assertNotIn("wardle.example", groups)
        status, _ = u.request("GET", "/apis/wardle.example/v1alpha1")
        self.assertEqual(status, 404)

        # A bad object is refused with the field's message.
        bad = dict(obj, metadata={"name": "wardle"})
        status, body = u.request("POST", APISERVICES, bad)
        self.assertEqual(status, 422, body)
        self.assertIn("must be `spec.version+\".\"+spec.group`", body["message"])


    def test_availability_follows_the_service_and_its_endpoints_as_they_change(self):
        # No resync is waited for: each change of the service or its
        # endpoints sets the condition again at once.
        u = self.u
        name = "v1alpha1.flunder.example"
        obj = {"apiVersion": "apiregistration.cvz.internal/v1beta1", "kind": "APIService",
               "metadata": {"name": name},
               "spec": {"group": "flunder.example", "version": "v1alpha1", "groupPriorityMinimum": 1000,
                        "versionPriority": 15, "insecureSkipTLSVerify": True,
                        "service": {"namespace": "flunder", "name": "api"}}}
        status, created = u.request("POST", APISERVICES, obj)
        self.assertEqual(status, 201, created)

        def reason(want):
            def check(s, b):
                return s == 200 and [c["reason"] for c in available(b)] == [want]
            return available(u.wait_for(APISERVICES + "/" + name, check, timeout=30))[0]

        reason("ServiceNotFound")
        u.namespace("flunder")
        # A service without a selector: its endpoints are only the ones made here.
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "api"},
               "spec": {"ports": [{"name": "https", "port": 443}]}}
        status, body = u.request("POST", "/api/v1/namespaces/flunder/services", svc)
        self.assertEqual(status, 201, body)
        cond = reason("EndpointsNotFound")
        self.assertEqual((cond["status"], cond["message"]),
                         ("False", 'cannot find endpoints for service/api in "flunder"'))
        eps = {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "api"},
               "subsets": [{"notReadyAddresses": [{"ip": "10.250.0.9"}], "ports": [{"name": "https", "port": 8443}]}]}
        status, body = u.request("POST", "/api/v1/namespaces/flunder/endpoints", eps)
        self.assertEqual(status, 201, body)
        reason("MissingEndpoints")
        eps = u.request("GET", "/api/v1/namespaces/flunder/endpoints/api")[1]
        eps["subsets"] = [{"addresses": [{"ip": "10.250.0.9"}], "ports": [{"name": "https", "port": 8443}]}]
        status, body = u.request("PUT", "/api/v1/namespaces/flunder/endpoints/api", eps)
        self.assertEqual(status, 200, body)
        cond = reason("Passed")
        self.assertEqual((cond["status"], cond["message"]), ("True", "all checks passed"))
        # Available, so listed; its version's paths would reach the service
        # (not asked for here: no traffic leaves the host).
        groups = u.wait_for("/apis", lambda s, b: s == 200 and "flunder.example" in [g["name"] for g in b["groups"]],
                            timeout=30)
        self.assertIn("flunder.example", [g["name"] for g in groups["groups"]])

        status, body = u.request("DELETE", "/api/v1/namespaces/flunder/services/api")
        self.assertEqual(status, 200, body)
        reason("ServiceNotFound")


if __name__ == "__main__":
    unittest.main()
