"""List selectors and options as a client sends them to the real binary:
field and label selector texts are parsed, matched and, when malformed,
refused with 400 and the parser's message; a malformed field selector is
reported before a malformed label selector; option values that are not
numbers are refused in the server's own words."""
import unittest
import urllib.parse

from lib.apiproc import Unicorv

CMS = "/api/v1/namespaces/selectors/configmaps"


class SelectorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("selectors")
            for name, labels in [("a", {"tier": "web", "x": "1"}), ("b", {"tier": "db", "x": "12"}), ("c", {})]:
                s, b = cls.u.request("POST", CMS, {"apiVersion": "v1", "kind": "ConfigMap",
                                                   "metadata": {"name": name, "labels": labels}})
                if s != 201:
                    raise AssertionError(b)
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def list(self, **query):
        return self.u.request("GET", CMS + "?" + urllib.parse.urlencode(query))

    def test_matching(self):
        cases = [
            ({"fieldSelector": "metadata.name!=a"}, ["b", "c"]),
            ({"fieldSelector": "metadata.name==b"}, ["b"]),
            ({"fieldSelector": "="}, ["a", "b", "c"]),
            ({"fieldSelector": "metadata.name=a,,metadata.name=a"}, ["a"]),
            ({"labelSelector": "tier in (web,db),!x"}, []),
            ({"labelSelector": "tier notin (web)"}, ["b", "c"]),
            ({"labelSelector": "x"}, ["a", "b"]),
            ({"labelSelector": "x>9"}, ["b"]),
            ({"labelSelector": "x<9,tier"}, ["a"]),
            ({"labelSelector": "tier in ()"}, []),
            ({"labelSelector": "  "}, ["a", "b", "c"]),
            ({"labelSelector": "tier=db", "fieldSelector": "metadata.name!=b"}, []),
        ]
        for query, want in cases:
            with self.subTest(query):
                s, b = self.list(**query)
                self.assertEqual(s, 200, b)
                self.assertEqual(sorted(i["metadata"]["name"] for i in b["items"]), want)

    def test_refusals(self):
        cases = [
            ({"fieldSelector": "metadata.name=a=b"}, "invalid field selector: unescaped character in value: 61"),
            ({"fieldSelector": "metadata.name=a\\"}, "invalid field selector: invalid escape sequence: \\"),
            ({"fieldSelector": "metadata.name=a\\x"}, "invalid field selector: invalid escape sequence: \\x"),
            ({"fieldSelector": "abc"}, "invalid selector: 'abc'; can't understand 'abc'"),
            ({"fieldSelector": "abc", "labelSelector": "a b"}, "invalid selector: 'abc'; can't understand 'abc'"),
            ({"fieldSelector": "spec.foo=a"}, 'field label "spec.foo" not supported for "ConfigMap"'),
            ({"labelSelector": "a b"},
             "unable to parse requirement: found 'b', expected: '=', '!=', '==', 'in', notin'"),
            ({"labelSelector": "x<a"},
             "unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an integer"),
            ({"labelSelector": "tier=web!"}, "found '!', expected: ',' or 'end of string'"),
            ({"labelSelector": "a,"}, "found '', expected: identifier after ','"),
            ({"labelSelector": "!"}, "unable to parse requirement: found '', expected: identifier"),
            ({"timeoutSeconds": "x"}, 'parsing "x": invalid syntax'),
            ({"timeoutSeconds": "99999999999999999999"}, 'parsing "99999999999999999999": value out of range'),
        ]
        for query, message in cases:
            with self.subTest(query):
                s, b = self.list(**query)
                self.assertEqual(s, 400, b)
                self.assertEqual((b["reason"], b["message"]), ("BadRequest", message), b)

    def test_field_labels_per_kind(self):
        """Which field labels each core kind accepts, and the refusal of the
        others, in the kind's own words."""
        ns = "/api/v1/namespaces/selectors/"
        cases = [
            (ns + "pods", "spec.host=n1", None),
            (ns + "pods", "spec.NodeName=n1", "field label not supported: spec.NodeName"),
            ("/api/v1/nodes", "spec.unschedulable=false", None),
            ("/api/v1/nodes", "metadata.namespace=x", "field label not supported: metadata.namespace"),
            ("/api/v1/namespaces", "status.phase=Active", None),
            ("/api/v1/namespaces", "metadata.namespace=x", "field label not supported: metadata.namespace"),
            ("/api/v1/persistentvolumes", "metadata.namespace=x", "field label not supported: metadata.namespace"),
            (ns + "services", "spec.type=x", 'field label "spec.type" not supported for "Service"'),
            (ns + "configmaps", "=x", 'field label "" not supported for "ConfigMap"'),
            (ns + "events", "source=x", None),
            (ns + "events", "source.host=x", "field label not supported: source.host"),
            (ns + "secrets", "type=Opaque", None),
            (ns + "replicationcontrollers", "status.replicas=1", None),
            (ns + "limitranges", "metadata.name=x",
             "No field label conversion function found for version v1 and kind LimitRange"),
        ]
        for path, selector, refusal in cases:
            with self.subTest((path, selector)):
                s, b = self.u.request("GET", path + "?" + urllib.parse.urlencode({"fieldSelector": selector}))
                if refusal is None:
                    self.assertEqual(s, 200, b)
                else:
                    self.assertEqual((s, b["message"]), (400, refusal), b)

    def test_label_selector_and_label_rules_in_objects(self):
        rs = {"apiVersion": "extensions/v1beta1", "kind": "ReplicaSet",
              "metadata": {"name": "r", "labels": {"a/b/c": "x"}},
              "spec": {"selector": {"matchLabels": {"app": "w"}, "matchExpressions": [
                  {"key": "k", "operator": "In"},
                  {"key": "Bad Key", "operator": "in", "values": ["1"]},
                  {"key": "e", "operator": "Exists", "values": ["a"]}]},
                  "template": {"metadata": {"labels": {"app": "w"}},
                               "spec": {"containers": [{"name": "c", "image": "busybox"}]}}}}
        s, b = self.u.request("POST", "/apis/extensions/v1beta1/namespaces/selectors/replicasets", rs)
        self.assertEqual(s, 422, b)
        got = [(c["reason"], c["field"], c["message"].split(": ")[-1] if c["reason"] != "FieldValueInvalid"
                or "operator" in c["field"] else c["message"][:28]) for c in b["details"]["causes"]]
        self.assertEqual(got, [
            ("FieldValueInvalid", "metadata.labels", 'Invalid value: "a/b/c": a qu'),
            ("FieldValueRequired", "spec.selector.matchExpressions[0].values",
             "must be specified when `operator` is 'In' or 'NotIn'"),
            ("FieldValueInvalid", "spec.selector.matchExpressions[1].operator", "not a valid selector operator"),
            ("FieldValueInvalid", "spec.selector.matchExpressions[1].key", 'Invalid value: "Bad Key": na'),
            ("FieldValueForbidden", "spec.selector.matchExpressions[2].values",
             "may not be specified when `operator` is 'Exists' or 'DoesNotExist'"),
        ], b)

    def test_delete_options(self):
        s, b = self.u.request("POST", CMS, {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "gone"}})
        self.assertEqual(s, 201, b)
        both = "OrphanDependents and DeletionPropagation cannot be both set"
        unknown = 'DeletionPropagation need to be one of "Foreground", "Background", "Orphan" or nil'
        for options, details in [({"orphanDependents": False, "propagationPolicy": "Orphan"}, [both]),
                                 ({"orphanDependents": True, "propagationPolicy": "orphan"}, [both, unknown]),
                                 ({"propagationPolicy": "Sometimes"}, [unknown])]:
            with self.subTest(options):
                s, b = self.u.request("DELETE", CMS + "/gone", options)
                self.assertEqual(s, 422, b)
                self.assertEqual([(c["field"], c["message"].rsplit(": ", 1)[-1]) for c in b["details"]["causes"]],
                                 [("[]", d) for d in details], b)
        s, b = self.u.request("DELETE", CMS + "/gone", {"propagationPolicy": "Background"})
        self.assertEqual(s, 200, b)


if __name__ == "__main__":
    unittest.main()
