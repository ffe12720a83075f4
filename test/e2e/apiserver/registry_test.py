"""The registries of the real binary. Watch-cache sizes: an override
("resource#size", any registry's resource) shrinks the resource's window of past events, so a watch
from a version that has left it is answered 410 Gone, while a resource of
the default size still replays the same history; an override below 1 stops
the start. The documented routes: a pod's log answers plain text. The create, update
and delete hooks: generated names, fields the server owns, the namespace
rules, the kept generation and the UID precondition. Names: a limit range created without one is named by a UUID; a
patch that renames an object or moves it to another namespace is refused as
the client's mistake (400), whichever copy the store patches first."""
import json
import unittest

from lib.apiproc import Unicorv

OVERRIDE = "apiserver.GenericServerRunOptions.WatchCacheSizes="
RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1"


class RegistriesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", OVERRIDE + "ConfigMaps#3,Roles#3")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def watch_from(self, path, version):
        """Every event of a watch from `version` that ends after 2 s, or the
        refusal (status, body) when the server answers with no stream."""
        c = self.u.conn(timeout=60)
        try:
            c.request("GET", "%s?watch=true&timeoutSeconds=2&resourceVersion=%s" % (path, version))
            r = c.getresponse()
            if r.status != 200:
                return r.status, json.loads(r.read())
            return 200, [json.loads(line) for line in r if line.strip()]
        finally:
            c.close()

    def history(self, resource, kind_body, root="/api/v1", ns="history"):
        ns = "%s/namespaces/%s/%s" % (root, ns, resource)
        versions = []
        for i in range(6):
            s, b = self.u.request("POST", ns, dict(kind_body, metadata={"name": "n%d" % i}))
            self.assertEqual(s, 201, b)
            versions.append(b["metadata"]["resourceVersion"])
        return ns, versions

    def assert_gone(self, path, version):
        status, got = self.watch_from(path, version)
        if status == 200:  # the refusal as the stream's one event
            self.assertEqual(len(got), 1, got)
            self.assertEqual(got[0]["type"], "ERROR")
            got = got[0]["object"]
        self.assertEqual(got["code"], 410, got)
        self.assertIn("too old resource version", got["message"])

    def test_an_override_shrinks_the_window_of_its_resource_only(self):
        self.u.namespace("history")
        path, versions = self.history("configmaps", {"data": {"k": "v"}})
        self.assert_gone(path, versions[0])
        # Within the last three events the watch replays.
        status, got = self.watch_from(path, versions[3])
        self.assertEqual(status, 200)
        self.assertEqual([e["object"]["metadata"]["name"] for e in got], ["n4", "n5"])

        path, versions = self.history("secrets", {"data": {}})
        status, got = self.watch_from(path, versions[0])
        self.assertEqual(status, 200, got)
        self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in got],
                         [("ADDED", "n%d" % i) for i in range(1, 6)])

    def test_an_override_reaches_the_role_registry_too(self):
        self.u.namespace("role-history")
        path, versions = self.history("roles", {"rules": []}, root=RBAC, ns="role-history")
        self.assert_gone(path, versions[0])
        status, got = self.watch_from(path, versions[3])
        self.assertEqual(status, 200)
        self.assertEqual([e["object"]["metadata"]["name"] for e in got], ["n4", "n5"])

    def test_a_limit_range_without_a_name_is_named_by_a_uuid(self):
        self.u.namespace("limits")
        path = "/api/v1/namespaces/limits/limitranges"
        spec = {"limits": [{"type": "Container", "max": {"cpu": "2"}}]}
        for meta in ({}, {"generateName": "ignored-"}):
            s, b = self.u.request("POST", path, {"apiVersion": "v1", "kind": "LimitRange", "metadata": meta,
                                                 "spec": spec})
            self.assertEqual(s, 201, b)
            name = b["metadata"]["name"]
            self.assertRegex(name, r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
            self.assertEqual(self.u.request("GET", path + "/" + name)[0], 200)
        s, b = self.u.request("POST", path, {"apiVersion": "v1", "kind": "LimitRange",
                                             "metadata": {"name": "named"}, "spec": spec})
        self.assertEqual((s, b["metadata"]["name"]), (201, "named"))

    def test_the_documented_log_route_answers_plain_text(self):
        s, doc = self.u.request("GET", "/swagger.json")
        self.assertEqual(s, 200)
        item = doc["paths"]["/api/v1/namespaces/{namespace}/pods/{name}/log"]
        log = item["get"]
        self.assertEqual(log["description"], "read log of the specified Pod")
        self.assertEqual(log["produces"][0], "text/plain")
        self.assertIn("application/json", log["produces"])
        self.assertEqual(log["responses"]["200"]["schema"], {"type": "string"})
        # Parameters every operation of the path shares are listed on the path.
        query = {p["name"] for p in log["parameters"] + item.get("parameters", []) if p["in"] == "query"}
        self.assertIn("follow", query)
        # A route of a storage without such a form documents its own kind.
        read = doc["paths"]["/api/v1/namespaces/{namespace}/pods/{name}"]["get"]
        self.assertEqual(read["produces"][0], "application/json")
        self.assertIn("$ref", read["responses"]["200"]["schema"])

    def test_the_version_2_helper_metrics_are_served_although_unused(self):
        c = self.u.conn()
        try:
            c.request("GET", "/metrics")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            text = r.read().decode()
        finally:
            c.close()
        for name in ("hoard_helper_cache_hit_count", "hoard_helper_cache_miss_count",
                     "hoard_helper_cache_entry_count"):
            self.assertRegex(text, r"(?m)^%s \d" % name)

    def test_create_update_and_delete_hooks(self):
        self.u.namespace("hooks")
        path = "/api/v1/namespaces/hooks/configmaps"
        planted = {"generateName": "gen-", "uid": "client-uid", "selfLink": "/elsewhere", "clusterName": "other",
                   "deletionTimestamp": "2020-01-01T00:00:00Z", "deletionGracePeriodSeconds": 5}
        s, b = self.u.request("POST", path, {"apiVersion": "v1", "kind": "ConfigMap", "metadata": planted})
        self.assertEqual(s, 201, b)
        m = b["metadata"]
        self.assertRegex(m["name"], r"^gen-[bcdfghjklmnpqrstvwxz0-9]{5}$")
        self.assertEqual(m["namespace"], "hooks")  # from the request
        self.assertNotEqual(m["uid"], "client-uid")
        self.assertRegex(m["creationTimestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        for gone in ("clusterName", "deletionTimestamp", "deletionGracePeriodSeconds"):
            self.assertNotIn(gone, m)
        self.assertEqual(m["selfLink"], path + "/" + m["name"])  # the server's own
        long = "x" * 70
        s, b = self.u.request("POST", path, {"metadata": {"generateName": long}})
        self.assertEqual(s, 201, b)
        self.assertEqual((len(b["metadata"]["name"]), b["metadata"]["name"][:58]), (63, long[:58]))
        s, b = self.u.request("POST", path, {"metadata": {"name": "given", "generateName": "gen-"}})
        self.assertEqual((s, b["metadata"].get("name")), (201, "given"), b)

        s, b = self.u.request("POST", path, {"metadata": {"name": "moved", "namespace": "other"}})
        self.assertEqual((s, b.get("message")), (400, "the namespace of the provided object does not match the "
                                                      "namespace sent on the request"), b)

        # An update cannot change the generation the server keeps.
        s, cur = self.u.request("GET", path + "/given")
        kept = cur["metadata"].get("generation")
        cur["metadata"]["generation"] = 7
        cur["data"] = {"k": "v"}
        s, b = self.u.request("PUT", path + "/given", cur)
        self.assertEqual(s, 200, b)
        self.assertEqual(b["metadata"].get("generation"), kept)
        self.assertEqual(b["data"], {"k": "v"})

        # A cluster-scoped object is stored without the namespace its body names.
        s, b = self.u.request("POST", RBAC + "/clusterroles",
                              {"metadata": {"name": "hooks-role", "namespace": "hooks"}, "rules": []})
        self.assertEqual(s, 201, b)
        self.assertNotIn("namespace", b["metadata"])

        # A delete whose UID precondition names another object changes nothing.
        uid = self.u.request("GET", path + "/given")[1]["metadata"]["uid"]
        s, b = self.u.request("DELETE", path + "/given", {"kind": "DeleteOptions", "apiVersion": "v1",
                                                          "preconditions": {"uid": "not-" + uid}})
        self.assertEqual((s, b.get("reason")), (409, "Conflict"), b)
        self.assertIn("the UID in the precondition (not-%s) does not match the UID in record (%s)" % (uid, uid),
                      b["message"])
        self.assertEqual(self.u.request("GET", path + "/given")[0], 200)
        s, b = self.u.request("DELETE", path + "/given", {"kind": "DeleteOptions", "apiVersion": "v1",
                                                          "preconditions": {"uid": uid}})
        self.assertEqual(s, 200, b)
        self.assertEqual(self.u.request("GET", path + "/given")[0], 404)

    def patch(self, path, ctype, body):
        c = self.u.conn()
        try:
            c.request("PATCH", path, body=json.dumps(body), headers={"Content-Type": ctype, "Accept": "application/json"})
            r = c.getresponse()
            return r.status, json.loads(r.read())
        finally:
            c.close()

    def test_a_patch_that_renames_or_moves_the_object_is_refused(self):
        self.u.namespace("patches")
        path = "/api/v1/namespaces/patches/configmaps"
        s, b = self.u.request("POST", path, {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "pm"},
                                             "data": {"k": "v"}})
        self.assertEqual(s, 201, b)
        name_msg = "the name of the object (other) does not match the name on the URL (pm)"
        ns_msg = "the namespace of the object (elsewhere) does not match the namespace on the request (patches)"
        cases = [
            ("application/strategic-merge-patch+json", {"metadata": {"name": "other"}}, name_msg),
            ("application/merge-patch+json", {"metadata": {"name": "other"}}, name_msg),
            ("application/json-patch+json", [{"op": "replace", "path": "/metadata/name", "value": "other"}],
             name_msg),
            ("application/strategic-merge-patch+json", {"metadata": {"namespace": "elsewhere"}}, ns_msg),
            ("application/merge-patch+json", {"metadata": {"namespace": "elsewhere"}}, ns_msg),
        ]
        for ctype, body, msg in cases:
            with self.subTest(ctype=ctype, body=body):
                s, b = self.patch(path + "/pm", ctype, body)
                self.assertEqual((s, b.get("reason")), (400, "BadRequest"), b)
                self.assertEqual(b["message"], msg)
        s, b = self.u.request("GET", path + "/pm")
        self.assertEqual((s, b["metadata"]["name"], b["data"]), (200, "pm", {"k": "v"}))


class RefusedSizeTest(unittest.TestCase):
    def test_a_size_below_one_stops_the_start(self):
        u = Unicorv()
        self.addCleanup(u.close)
        with self.assertRaises(AssertionError):  # no ready line: the API server keeps failing its start
            u.start("--extra-config", OVERRIDE + "pods#0", timeout=20)
        # The launcher's restart loop prints each failed start.
        failed = [line for line in u.out.splitlines() if line.startswith("apiserver: Exit with error: ")]
        self.assertTrue(failed, u.out)
        self.assertIn("invalid size of watch cache capabilities: pods#0", failed[0])


if __name__ == "__main__":
    unittest.main()
