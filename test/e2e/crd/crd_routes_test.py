"""End-to-end test of how the custom resource handler routes what a user
sends, through the real unicorv binary and Python's standard library:
discovery paths, names and versions no definition serves, subresources,
self links of both scopes, the namespace a named request must carry, and the
media types a custom resource is read and written in."""
import json
import unittest

from lib.apiproc import Unicorv

CRDS = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions"
WIDGETS = "/apis/stable.sample.test/v1/namespaces/default/widgets"
GIZMOS = "/apis/cluster.sample.test/v1/gizmos"


def definition(group, plural, kind, scope):
    return {
        "apiVersion": "apiextensions.cvz.internal/v1beta1", "kind": "CustomResourceDefinition",
        "metadata": {"name": plural + "." + group},
        "spec": {"group": group, "version": "v1", "scope": scope, "names": {"plural": plural, "kind": kind}},
    }


class CustomResourceRoutesTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.u.start()

    def raw(self, method, path, body=None, headers=None):
        """Status, content type and body text of one request."""
        c = self.u.conn()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.getheader("Content-Type", ""), r.read().decode()
        finally:
            c.close()

    def test_routes_scopes_and_media_types(self):
        u = self.u
        for d in (definition("stable.sample.test", "widgets", "Widget", "Namespaced"),
                  definition("stable.sample.test", "gadgets", "Gadget", "Namespaced"),
                  definition("cluster.sample.test", "gizmos", "Gizmo", "Cluster")):
            status, body = u.request("POST", CRDS, d)
            self.assertEqual(status, 201, body)
        u.wait_for(WIDGETS)
        u.wait_for(GIZMOS)
        u.wait_for("/apis/stable.sample.test/v1/namespaces/default/gadgets")

        # Discovery: the group and its version, with or without the slash.
        status, group = u.request("GET", "/apis/stable.sample.test")
        self.assertEqual((status, group["kind"], group["preferredVersion"]["groupVersion"]),
                         (200, "APIGroup", "stable.sample.test/v1"), group)
        for path in ("/apis/stable.sample.test/v1", "/apis/stable.sample.test/v1/"):
            status, resources = u.request("GET", path)
            self.assertEqual((status, resources["kind"], sorted(r["name"] for r in resources["resources"])),
                             (200, "APIResourceList", ["gadgets", "widgets"]), path)

        # What no established definition serves is the plain not-found page.
        for path in ("/apis/stable.sample.test/v2/namespaces/default/widgets",
                     "/apis/stable.sample.test/v1/namespaces/default/nothings",
                     "/apis/nowhere.sample.test/v1/things",
                     "/apis/stable.sample.test/v9"):
            status, _, text = self.raw("GET", path)
            self.assertEqual((status, text), (404, "404 page not found\n"), path)

        status, w1 = u.request("POST", WIDGETS, {"apiVersion": "stable.sample.test/v1", "kind": "Widget",
                                                  "metadata": {"name": "w1"}, "spec": {"size": 1}})
        self.assertEqual(status, 201, w1)
        self.assertEqual(w1["metadata"]["selfLink"], WIDGETS + "/w1")
        status, g1 = u.request("POST", GIZMOS, {"apiVersion": "cluster.sample.test/v1", "kind": "Gizmo",
                                                 "metadata": {"name": "g1"}})
        self.assertEqual(status, 201, g1)
        self.assertEqual(g1["metadata"]["selfLink"], GIZMOS + "/g1")
        self.assertNotIn("namespace", g1["metadata"])

        # A list carries the list kind; fields other than the name and the
        # namespace compare as empty, so an equality with a value matches none.
        status, listed = u.request("GET", WIDGETS + "?fieldSelector=metadata.name%3Dw1")
        self.assertEqual((status, listed["kind"], listed["apiVersion"], [i["metadata"]["name"] for i in listed["items"]]),
                         (200, "WidgetList", "stable.sample.test/v1", ["w1"]), listed)
        status, listed = u.request("GET", WIDGETS + "?fieldSelector=spec.size%3D1")
        self.assertEqual((status, listed.get("items")), (200, []), listed)

        # No subresources: a status path is not found even for a served object.
        status, _, text = self.raw("GET", WIDGETS + "/w1/status")
        self.assertEqual((status, text), (404, "404 page not found\n"))

        # A named object of a namespaced resource needs its namespace.
        status, body = u.request("GET", "/apis/stable.sample.test/v1/widgets/w1")
        self.assertEqual((status, body.get("message")), (400, "Namespace parameter required."), body)

        # JSON only: YAML and protobuf are refused both ways.
        status, _, text = self.raw("GET", WIDGETS + "/w1", headers={"Accept": "application/yaml"})
        self.assertEqual(status, 406, text)
        status, _, text = self.raw("GET", WIDGETS + "/w1", headers={"Accept": "application/vnd.corvane.protobuf"})
        self.assertEqual(status, 406, text)
        status, _, text = self.raw("POST", WIDGETS, "apiVersion: stable.sample.test/v1\nkind: Widget\n",
                                   {"Content-Type": "application/yaml"})
        self.assertEqual(status, 415, text)
        status, kind, text = self.raw("GET", WIDGETS + "/w1", headers={"Accept": "application/json"})
        self.assertEqual((status, kind.split(";")[0], json.loads(text)["spec"]), (200, "application/json", {"size": 1}))

        # A strategic merge needs typed fields a custom resource lacks: refused,
        # and the object is left as it was.
        status, _, text = self.raw("PATCH", WIDGETS + "/w1", json.dumps({"spec": {"size": 2}}),
                                   {"Content-Type": "application/strategic-merge-patch+json"})
        self.assertEqual(status, 415, text)
        status, body = u.request("GET", WIDGETS + "/w1")
        self.assertEqual((status, body["spec"]), (200, {"size": 1}))


if __name__ == "__main__":
    unittest.main()
