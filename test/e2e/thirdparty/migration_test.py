"""A third-party kind's objects moved into custom resources in the real
unicorv binary: with a namespaced definition of the same group, version,
kind and plural established, deleting the kind's declaration leaves its
objects served by the custom resource server, labels and data kept (the
store gives them a new uid), with Python's standard library as the client."""
import unittest

from lib.apiproc import Unicorv

TPRS = "/apis/extensions/v1beta1/thirdpartyresources"
CRDS = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions"
CRONTABS = "/apis/example.com/v1/namespaces/default/crontabs"
# The sync hook runs every 10 s; the removal shows within a few periods.
SYNC_WAIT = 90


class MigrationTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.u.start()

    def test_objects_move_into_custom_resources_of_the_matching_definition(self):
        u = self.u
        s, b = u.request("POST", TPRS, {"apiVersion": "extensions/v1beta1", "kind": "ThirdPartyResource",
                                        "metadata": {"name": "cron-tab.example.com"}, "versions": [{"name": "v1"}]})
        self.assertEqual(s, 201, b)
        u.wait_for(CRONTABS, timeout=SYNC_WAIT)
        doc = {"apiVersion": "example.com/v1", "kind": "CronTab",
               "metadata": {"name": "nightly", "labels": {"a": "b"}}, "spec": {"cronSpec": "* * * * */5", "replicas": 3}}
        s, made = u.request("POST", CRONTABS, doc)
        self.assertEqual(s, 201, made)

        s, b = u.request("POST", CRDS, {
            "apiVersion": "apiextensions.cvz.internal/v1beta1", "kind": "CustomResourceDefinition",
            "metadata": {"name": "crontabs.example.com"},
            "spec": {"group": "example.com", "version": "v1", "scope": "Namespaced",
                     "names": {"plural": "crontabs", "kind": "CronTab"}}})
        self.assertEqual(s, 201, b)
        u.wait_for(CRDS + "/crontabs.example.com",
                   lambda s, b: s == 200 and b.get("status", {}).get("acceptedNames", {}).get("kind") == "CronTab")

        s, b = u.request("DELETE", TPRS + "/cron-tab.example.com")
        self.assertEqual(s, 200, b)
        # The custom resource server's discovery names the singular, the
        # third-party one leaves it empty: it shows once the kind's routes went.
        u.wait_for("/apis/example.com/v1", lambda s, b: s == 200 and isinstance(b, dict) and
                   [r.get("singularName") for r in b.get("resources", [])] == ["crontab"], timeout=SYNC_WAIT)

        s, got = u.request("GET", CRONTABS + "/nightly")
        self.assertEqual(s, 200, got)
        self.assertEqual((got["kind"], got["spec"]), ("CronTab", doc["spec"]))
        self.assertEqual(got["metadata"]["labels"], {"a": "b"})
        # A custom resource now: written through the custom resource server.
        s, b = u.request("DELETE", CRONTABS + "/nightly")
        self.assertEqual(s, 200, b)
        s, b = u.request("GET", CRONTABS)
        self.assertEqual((s, b["items"]), (200, []))


if __name__ == "__main__":
    unittest.main()
