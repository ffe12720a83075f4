"""End-to-end test of custom resources in the real unicorv binary, driven by
Python's standard library: a definition created, accepted and established,
its resources created, listed, watched, patched and deleted, and the
definition's deletion cleaning its resources up."""
import json
import time
import unittest

from lib.apiproc import Unicorv

CRDS = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions"
WIDGETS = "/apis/stable.sample.test/v1/namespaces/default/widgets"
DEFINITION = {
    "apiVersion": "apiextensions.cvz.internal/v1beta1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.stable.sample.test"},
    "spec": {"group": "stable.sample.test", "version": "v1", "scope": "Namespaced",
             "names": {"plural": "widgets", "kind": "Widget", "shortNames": ["wd"]}},
}


def widget(name, **spec):
    return {"apiVersion": "stable.sample.test/v1", "kind": "Widget", "metadata": {"name": name}, "spec": spec}


def condition(crd, kind):
    for c in (crd.get("status") or {}).get("conditions") or []:
        if c["type"] == kind:
            return c
    return {}


class CustomResourceTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.u.start()

    def patch(self, path, body, content_type):
        c = self.u.conn()
        try:
            c.request("PATCH", path, body=json.dumps(body), headers={"Content-Type": content_type})
            r = c.getresponse()
            return r.status, json.loads(r.read().decode())
        finally:
            c.close()

    def watch_events(self, path, resource_version, seconds=3):
        """The events of a watch from `resource_version` that ends by itself."""
        c = self.u.conn(timeout=60)
        try:
            c.request("GET", "%s?watch=true&timeoutSeconds=%d&resourceVersion=%s" % (path, seconds, resource_version))
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            return [json.loads(line) for line in r.read().decode().splitlines() if line.strip()]
        finally:
            c.close()

    def test_definition_road(self):
        u = self.u
        status, _ = u.request("GET", WIDGETS)
        self.assertEqual(status, 404)

        status, body = u.request("POST", CRDS, DEFINITION)
        self.assertEqual(status, 201, body)
        crd = u.wait_for(CRDS + "/widgets.stable.sample.test",
                         lambda s, b: s == 200 and condition(b, "Established").get("status") == "True")
        self.assertEqual(condition(crd, "NamesAccepted")["reason"], "NoConflicts")
        self.assertEqual(crd["status"]["acceptedNames"]["listKind"], "WidgetList")

        resources = u.wait_for("/apis/stable.sample.test/v1")["resources"]
        self.assertEqual([(r["name"], r["kind"], r["shortNames"]) for r in resources], [("widgets", "Widget", ["wd"])])

        # The resource's watch cache starts with its first request and lists
        # the store then: a version listed before that is older than its
        # window and a watch from it ends with a 410, as it should. So the
        # start is a listed version that a short watch has taken.
        deadline = time.time() + 60
        while True:
            status, listed = u.request("GET", WIDGETS + "?resourceVersion=0")
            self.assertEqual((status, listed["kind"]), (200, "WidgetList"))
            start = listed["metadata"]["resourceVersion"]
            if not [e for e in self.watch_events(WIDGETS, start, seconds=1) if e["type"] == "ERROR"]:
                break
            self.assertLess(time.time(), deadline, "no version a watch could start from")

        status, body = u.request("POST", WIDGETS, widget("w1", size=3, colour="blue"))
        self.assertEqual(status, 201, body)
        status, body = u.request("POST", WIDGETS, widget("w2", size=1))
        self.assertEqual(status, 201, body)
        status, body = self.patch(WIDGETS + "/w1", {"spec": {"size": 4}}, "application/merge-patch+json")
        self.assertEqual((status, body["spec"]), (200, {"size": 4, "colour": "blue"}))
        status, body = self.patch(WIDGETS + "/w2", [{"op": "add", "path": "/spec/colour", "value": "red"}],
                                  "application/json-patch+json")
        self.assertEqual((status, body["spec"]), (200, {"size": 1, "colour": "red"}))

        status, listed = u.request("GET", WIDGETS)
        self.assertEqual(sorted(i["metadata"]["name"] for i in listed["items"]), ["w1", "w2"])
        # From the watch cache too, each custom object whole.
        status, cached = u.request("GET", WIDGETS + "?resourceVersion=0")
        self.assertEqual(status, 200, cached)
        self.assertEqual(sorted((i["metadata"]["name"], i["spec"]["size"]) for i in cached["items"]), [("w1", 4), ("w2", 1)])
        status, body = u.request("POST", WIDGETS, {"apiVersion": "stable.sample.test/v1", "kind": "Gadget",
                                                   "metadata": {"name": "g"}})
        self.assertEqual(status, 422, body)

        # Delete options without kind or apiVersion, as a client sends them.
        status, body = u.request("DELETE", WIDGETS + "/w2", {"propagationPolicy": "Background"})
        self.assertEqual(status, 200, body)
        events = self.watch_events(WIDGETS, start)
        self.assertEqual([(e["type"], e["object"]["metadata"].get("name")) for e in events],
                         [("ADDED", "w1"), ("ADDED", "w2"), ("MODIFIED", "w1"), ("MODIFIED", "w2"),
                          ("DELETED", "w2")])
        status, body = u.request("DELETE", WIDGETS, {"propagationPolicy": "Background"})
        self.assertEqual(status, 200, body)
        status, listed = u.request("GET", WIDGETS)
        self.assertEqual((status, listed["items"]), (200, []))

        # Deleting the definition removes its resources first, then itself.
        status, body = u.request("DELETE", CRDS + "/widgets.stable.sample.test")
        self.assertEqual(status, 200, body)
        self.assertIn("customresourcecleanup.apiextensions.cvz.internal", body["metadata"]["finalizers"])
        u.wait_for(CRDS + "/widgets.stable.sample.test", lambda s, b: s == 404)
        u.wait_for("/apis/stable.sample.test/v1", lambda s, b: s == 404)

        # Defined again: nothing of the old resources is left.
        status, body = u.request("POST", CRDS, DEFINITION)
        self.assertEqual(status, 201, body)
        u.wait_for(CRDS + "/widgets.stable.sample.test",
                   lambda s, b: s == 200 and condition(b, "Established").get("status") == "True")
        # The resources are served once the handler's informer has the new
        # definition, which may come after the stored condition.
        listed = u.wait_for("/apis/stable.sample.test/v1/widgets")
        self.assertEqual(listed.get("items") or [], [])

        # A restart keeps the definition and serves it again.
        u.interrupt()
        u.start()
        u.wait_for(WIDGETS, lambda s, b: s == 200)


if __name__ == "__main__":
    unittest.main()
