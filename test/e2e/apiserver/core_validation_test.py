"""The core kinds' validation as a client sees it from the real binary over
HTTPS: resource quotas (amounts, scopes, the halves an update may not
change), limit ranges, namespaces (name, finalizers, phase), endpoints
(special addresses, node-name moves) and typed secrets. Each refusal is a
422 whose causes name the field and the rule."""
import unittest

from lib.apiproc import Unicorv

NS = "/api/v1/namespaces/core-rules"


def causes(body):
    return [(c.get("reason"), c.get("field"), c.get("message")) for c in body.get("details", {}).get("causes", [])]


class CoreValidationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("core-rules")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def refused(self, method, path, obj):
        s, b = self.u.request(method, path, obj)
        self.assertEqual(s, 422, b)
        self.assertEqual(b.get("reason"), "Invalid", b)
        return causes(b)

    def assertCause(self, got, reason, field, detail):
        for r, f, m in got:
            if r == reason and f == field and m.endswith(detail):
                return
        self.fail("no %s at %s ending %r in %r" % (reason, field, detail, got))

    def test_quota_amounts_and_scopes(self):
        quota = {"apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "bad"},
                 "spec": {"hard": {"pods": "1.5", "storage": "1", "cpu": "500m"},
                          "scopes": ["BestEffort", "NotBestEffort", "Terminating", "NotTerminating", "Sometimes"]}}
        got = self.refused("POST", NS + "/resourcequotas", quota)
        self.assertCause(got, "FieldValueInvalid", "spec.hard[pods]", "must be an integer")
        self.assertCause(got, "FieldValueInvalid", "spec.hard[storage]", "must be a standard resource for quota")
        self.assertCause(got, "FieldValueInvalid", "spec.scopes", "unsupported scope applied to resource")
        self.assertCause(got, "FieldValueInvalid", "spec.scopes", ": unsupported scope")
        conflicts = [c for c in got if c[2].endswith("conflicting scopes")]
        self.assertEqual(len(conflicts), 2, got)
        # The conflicts come after every per-scope error.
        self.assertEqual(got[-2:], conflicts, got)

    def update(self, path, change, want=200):
        """PUTs the stored object with `change` applied, again when the quota
        controller wrote it in between."""
        for _ in range(20):
            s, obj = self.u.request("GET", path.removesuffix("/status"))
            self.assertEqual(s, 200, obj)
            change(obj)
            s, b = self.u.request("PUT", path, obj)
            if s != 409:
                self.assertEqual(s, want, b)
                return b if s == 200 else causes(b)
        self.fail("%s: conflicts every time" % path)

    def test_quota_updates_keep_the_other_half(self):
        path = NS + "/resourcequotas"
        s, q = self.u.request("POST", path, {
            "apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "halves"},
            "spec": {"hard": {"pods": "10", "requests.cpu": "2"}, "scopes": ["NotTerminating", "NotBestEffort"]}})
        self.assertEqual(s, 201, q)

        def move(q):
            q["spec"]["scopes"] = ["Terminating", "NotBestEffort"]
        got = self.update(path + "/halves", move, want=422)
        self.assertCause(got, "FieldValueInvalid", "spec.scopes", "field is immutable")

        # Same scopes reordered, a new limit and a status the main resource may
        # not set: stored with the new limit and without that status.
        def respec(q):
            q["spec"]["scopes"] = ["NotBestEffort", "NotTerminating"]
            q["spec"]["hard"]["pods"] = "20"
            q["status"] = {"hard": {"pods": "999"}, "used": {"pods": "5"}}
        q = self.update(path + "/halves", respec)
        self.assertEqual(q["spec"]["hard"]["pods"], "20")
        self.assertNotEqual(q.get("status", {}).get("hard", {}).get("pods"), "999", q)

        # The status subresource sets the status and leaves the spec alone.
        def restatus(q):
            q["spec"]["hard"]["pods"] = "1"
            q["status"] = {"hard": {"pods": "20", "requests.cpu": "2"}, "used": {"pods": "3", "requests.cpu": "0"}}
        q = self.update(path + "/halves/status", restatus)
        self.assertEqual(q["spec"]["hard"]["pods"], "20")
        self.assertEqual(q["status"]["used"]["pods"], "3")

        def negative(q):
            q["status"]["used"]["pods"] = "-1"
        got = self.update(path + "/halves/status", negative, want=422)
        self.assertCause(got, "FieldValueInvalid", "status.used[pods]", "must be greater than or equal to 0")

    def test_limit_range_items(self):
        lr = {"apiVersion": "v1", "kind": "LimitRange", "metadata": {"name": "bad"},
              "spec": {"limits": [
                  {"type": "pod", "max": {"cpu": "1"}},
                  {"type": "Container", "min": {"cpu": "200m"}, "max": {"cpu": "100m"}},
                  {"type": "Container", "min": {"cpu": "100m"}, "max": {"cpu": "1"},
                   "maxLimitRequestRatio": {"cpu": "20"}},
                  {"type": "Pod", "default": {"cpu": "1"}},
                  {"type": "PersistentVolumeClaim", "max": {"cpu": "1"}},
              ]}}
        got = self.refused("POST", NS + "/limitranges", lr)
        self.assertCause(got, "FieldValueInvalid", "spec.limits[0].type",
                         "must be a standard limit type or fully qualified")
        self.assertCause(got, "FieldValueDuplicate", "spec.limits[2].type", "")
        self.assertCause(got, "FieldValueInvalid", "spec.limits[1].min[cpu]",
                         "min value 200m is greater than max value 100m")
        self.assertCause(got, "FieldValueInvalid", "spec.limits[2].maxLimitRequestRatio[cpu]",
                         "ratio 20 is greater than max/min = 10.000000")
        self.assertCause(got, "FieldValueForbidden", "spec.limits[3].default",
                         "may not be specified when `type` is 'Pod'")
        self.assertCause(got, "FieldValueRequired", "spec.limits[4].limits",
                         "either minimum or maximum storage value is required, but neither was provided")

        ok = {"apiVersion": "v1", "kind": "LimitRange", "metadata": {"name": "ok"},
              "spec": {"limits": [{"type": "Container", "min": {"cpu": "1"}, "max": {"cpu": "1000m"},
                                   "maxLimitRequestRatio": {"cpu": "1"}},
                                  {"type": "team-a/custom", "max": {"storage": "1Gi"}}]}}
        s, b = self.u.request("POST", NS + "/limitranges", ok)
        self.assertEqual(s, 201, b)

    def test_namespace_name_finalizers_and_phase(self):
        got = self.refused("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                           "metadata": {"name": "Team-A"}})
        self.assertEqual(got[0][1], "metadata.name", got)
        got = self.refused("POST", "/api/v1/namespaces", {
            "apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "fin"}, "spec": {"finalizers": ["foo"]}})
        self.assertCause(got, "FieldValueInvalid", "spec.finalizers",
                         "name is neither a standard finalizer name nor is it fully qualified")

        s, ns = self.u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                             "metadata": {"name": "phases"}})
        self.assertEqual(s, 201, ns)
        ns["status"] = {"phase": "Terminating"}
        got = self.refused("PUT", "/api/v1/namespaces/phases/status", ns)
        self.assertCause(got, "FieldValueInvalid", "status.Phase",
                         "may only be 'Active' if `deletionTimestamp` is empty")

        # An ordinary update drops a finalizer change and a phase change.
        s, ns = self.u.request("GET", "/api/v1/namespaces/phases")
        before = ns["spec"].get("finalizers")
        ns["spec"]["finalizers"] = ["team-a/extra"]
        ns["status"] = {"phase": "Terminating"}
        s, ns = self.u.request("PUT", "/api/v1/namespaces/phases", ns)
        self.assertEqual(s, 200, ns)
        self.assertEqual(ns["spec"].get("finalizers"), before)
        self.assertEqual(ns["status"]["phase"], "Active")

    def test_endpoints_addresses_ports_and_node_moves(self):
        path = NS + "/endpoints"
        bad = {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "bad"}, "subsets": [
            {},
            {"addresses": [{"ip": "127.1.2.3"}, {"ip": "fe80::1"}, {"ip": "10.0.0.300"}],
             "ports": [{"port": 0, "protocol": "tcp"}, {"name": "b", "port": 80, "protocol": "TCP"}]}]}
        got = self.refused("POST", path, bad)
        self.assertCause(got, "FieldValueRequired", "subsets[0]", "must specify `addresses` or `notReadyAddresses`")
        self.assertCause(got, "FieldValueRequired", "subsets[0].ports", "Required value")
        self.assertCause(got, "FieldValueInvalid", "subsets[1].addresses[0].ip",
                         "may not be in the loopback range (127.0.0.0/8)")
        self.assertCause(got, "FieldValueInvalid", "subsets[1].addresses[1].ip",
                         "may not be in the link-local range (169.254.0.0/16)")
        self.assertCause(got, "FieldValueInvalid", "subsets[1].addresses[2].ip",
                         "must be a valid IP address, (e.g. 10.9.8.7)")
        self.assertEqual([c for c in got if c[1] == "subsets[1].addresses[2].ip"][1:], [], got)
        self.assertCause(got, "FieldValueRequired", "subsets[1].ports[0].name", "Required value")
        self.assertCause(got, "FieldValueInvalid", "subsets[1].ports[0].port", "must be between 1 and 65535, inclusive")
        self.assertCause(got, "FieldValueNotSupported", "subsets[1].ports[0].protocol",
                         'Unsupported value: "tcp": supported values: TCP, UDP')

        # The endpoints controller deletes endpoints without a service, and
        # leaves those of a service without a selector to their writer.
        s, b = self.u.request("POST", NS + "/services", {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "moves"},
            "spec": {"ports": [{"port": 80}]}})
        self.assertEqual(s, 201, b)
        s, ep = self.u.request("POST", path, {
            "apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "moves"},
            "subsets": [{"addresses": [{"ip": "10.1.2.3", "nodeName": "node-a"}], "ports": [{"port": 80}]}]})
        self.assertEqual(s, 201, ep)
        ep["subsets"][0]["notReadyAddresses"] = [{"ip": "10.1.2.3", "nodeName": "node-b"}]
        del ep["subsets"][0]["addresses"]
        got = self.refused("PUT", path + "/moves", ep)
        self.assertEqual(got, [("FieldValueForbidden", "subsets[0].notReadyAddresses[0].nodeName",
                                "Forbidden: Cannot change NodeName for 10.1.2.3 to node-b")], got)
        del ep["subsets"][0]["notReadyAddresses"][0]["nodeName"]
        s, b = self.u.request("PUT", path + "/moves", ep)
        self.assertEqual(s, 200, b)

    def test_object_metadata_rules(self):
        cms = NS + "/configmaps"

        def create(meta):
            return self.u.request("POST", cms, {"apiVersion": "v1", "kind": "ConfigMap", "metadata": meta})

        cases = [
            ({}, [("FieldValueRequired", "metadata.name", "name or generateName is required")]),
            ({"name": "big", "annotations": {"k": "v" * 262144}},
             [("FieldValueTooLong", "metadata.annotations", "must have at most 262144 characters")]),
            ({"name": "owned", "ownerReferences": [
                {"apiVersion": "v1", "kind": "Event", "name": "e", "uid": "1"},
                {"apiVersion": "apps/", "kind": "D", "name": "d", "uid": "2"}]},
             [("FieldValueInvalid", "metadata.ownerReferences", "/v1, Kind=Event is disallowed from being an owner"),
              ("FieldValueInvalid", "metadata.ownerReferences.apiVersion", "version must not be empty")]),
            ({"name": "ruled", "ownerReferences": [{"apiVersion": "v1", "kind": "Pod", "name": n, "uid": n,
                                                    "controller": True} for n in "abc"]},
             [("FieldValueInvalid", "metadata.ownerReferences",
               'Only one reference can have Controller set to true. Found "true" in references for a and ' + n)
              for n in "bc"]),
            ({"name": "fin", "finalizers": ["orphan", "foregroundDeletion"]},
             [("FieldValueInvalid", "metadata.finalizers", "finalizer orphan and foregroundDeletion cannot be both set")]),
            ({"name": "gen", "generation": -1},
             [("FieldValueInvalid", "metadata.generation", "must be greater than or equal to 0")]),
        ]
        for meta, want in cases:
            with self.subTest(meta.get("name")):
                s, b = create(meta)
                self.assertEqual(s, 422, b)
                got = causes(b)
                self.assertEqual([(r, f) for r, f, _ in got], [(r, f) for r, f, _ in want], b)
                for (_, _, m), (_, _, detail) in zip(got, want):
                    self.assertTrue(m.endswith(": " + detail), (m, detail))

        s, b = create({"generateName": "gen-", "annotations": {"Example.COM/Key": "v" * (262144 - len("Example.COM/Key"))}})
        self.assertEqual(s, 201, b)
        self.assertTrue(b["metadata"]["name"].startswith("gen-"), b)

        s, kept = create({"name": "kept", "generation": 4})
        self.assertEqual(s, 201, kept)
        uid = kept["metadata"]["uid"]
        # An update without a UID keeps the stored one; the generation is the
        # server's, not the client's.
        del kept["metadata"]["uid"]
        kept["metadata"]["generation"] = 3
        s, b = self.u.request("PUT", cms + "/kept", kept)
        self.assertEqual(s, 200, b)
        self.assertEqual((b["metadata"]["uid"], b["metadata"]["generation"]), (uid, 4))
        b["metadata"]["deletionTimestamp"] = "2020-01-01T00:00:00Z"
        got = self.refused("PUT", cms + "/kept", b)
        self.assertCause(got, "FieldValueInvalid", "metadata.deletionTimestamp",
                         "field is immutable; may only be changed via deletion")

    def test_pod_volumes(self):
        volumes = [
            {"name": "two", "emptyDir": {}, "secret": {"secretName": ""}},
            {"name": "mode", "secret": {"secretName": "s", "defaultMode": 512}},
            {"name": "up", "hostPath": {"path": "/var/../etc"}},
            {"name": "up"},
            {"name": "proj", "projected": {"sources": [
                {"secret": {"name": "a", "items": [{"key": "k", "path": "p"}]}},
                {"configMap": {"name": "b", "items": [{"key": "k", "path": "p"}]}}]}},
            {"name": "git", "gitRepo": {"repository": "r", "directory": "/srv"}},
            {"name": "data"},
            {"name": "data", "emptyDir": {}},
        ]
        got = self.refused("POST", NS + "/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "vols"},
            "spec": {"containers": [{"name": "c", "image": "busybox"}], "volumes": volumes}})
        self.assertCause(got, "FieldValueForbidden", "spec.volumes[0].secret",
                         "may not specify more than 1 volume type")
        self.assertEqual([c for c in got if c[1].startswith("spec.volumes[0].secret.")], [], got)
        self.assertCause(got, "FieldValueInvalid", "spec.volumes[1].secret.defaultMode",
                         "must be a number between 0 and 0777 (octal), both inclusive")
        self.assertCause(got, "FieldValueInvalid", "spec.volumes[2].hostPath.path", "must not contain '..'")
        # The first "up" was refused for its source, so the second (defaulted to
        # an empty directory) is no duplicate; the second "data" is.
        self.assertEqual([c[1] for c in got if c[0] == "FieldValueDuplicate"], ["spec.volumes[7].name"], got)
        self.assertCause(got, "FieldValueInvalid", "spec.volumes[4].projected", "conflicting duplicate paths")
        self.assertCause(got, "FieldValueInvalid", "spec.volumes[5].gitRepo.directory", "must be a relative path")

    def test_service_target_ports(self):
        """A target port is a number or a port name, as the JSON wrote it: a
        quoted number is a name (and not a valid one); zero, the empty text
        and no target port all mean the service port."""
        cases = [("80", 422, 'Invalid value: "80": must contain at least one letter or number (a-z, 0-9)'),
                 ("a-very-long-port-name", 422,
                  'Invalid value: "a-very-long-port-name": must be no more than 15 characters'),
                 (65536, 422, "Invalid value: 65536: must be between 1 and 65535, inclusive"),
                 (0, 201, 80), ("", 201, 80), (None, 201, 80), ("http", 201, "http"), (8080, 201, 8080)]
        for i, (target, code, want) in enumerate(cases):
            with self.subTest(target):
                port = {"port": 80} if target is None else {"port": 80, "targetPort": target}
                s, b = self.u.request("POST", NS + "/services", {"apiVersion": "v1", "kind": "Service",
                                                                 "metadata": {"name": "tp%d" % i},
                                                                 "spec": {"ports": [port]}})
                self.assertEqual(s, code, b)
                if code == 201:
                    self.assertEqual(b["spec"]["ports"][0]["targetPort"], want)
                else:
                    self.assertEqual([(f, m) for _, f, m in causes(b)], [("spec.ports[0].targetPort", want)])

    def test_typed_secrets_and_config_maps(self):
        got = self.refused("POST", NS + "/secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "tls"},
                                                     "type": "corvane.internal/tls"})
        self.assertEqual([(r, f) for r, f, _ in got], [("FieldValueRequired", "data[tls.crt]"),
                                                       ("FieldValueRequired", "data[tls.key]")], got)
        got = self.refused("POST", NS + "/secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "cfg"},
                                                     "type": "corvane.internal/dockercfg",
                                                     "data": {".dockercfg": "WzFd"}})  # [1]
        self.assertEqual(len(got), 1, got)
        self.assertIn("<secret contents redacted>", got[0][2])
        self.assertNotIn("[1]", got[0][2])
        s, b = self.u.request("POST", NS + "/secrets", {"apiVersion": "v1", "kind": "Secret",
                                                        "metadata": {"name": "cfg-null"},
                                                        "type": "corvane.internal/dockercfg",
                                                        "data": {".dockercfg": "bnVsbA=="}})  # null
        self.assertEqual(s, 201, b)

        # Config map keys follow the same rules; the size limit counts all values.
        got = self.refused("POST", NS + "/configmaps", {"apiVersion": "v1", "kind": "ConfigMap",
                                                        "metadata": {"name": "keys"},
                                                        "data": {"..": "x", "..data": "y"}})
        self.assertEqual(sorted((f, m.rsplit(": ", 1)[-1]) for _, f, m in got),
                         [("data[..]", "must not be '..'"), ("data[..data]", "must not start with '..'")], got)
        half = "x" * (1024 * 1024 // 2)
        s, b = self.u.request("POST", NS + "/configmaps", {"apiVersion": "v1", "kind": "ConfigMap",
                                                           "metadata": {"name": "limit"},
                                                           "data": {"a": half, "b": half}})
        self.assertEqual(s, 201, b)
        got = self.refused("POST", NS + "/configmaps", {"apiVersion": "v1", "kind": "ConfigMap",
                                                        "metadata": {"name": "over"},
                                                        "data": {"a": half, "b": half + "x"}})
        self.assertEqual([(r, f) for r, f, _ in got], [("FieldValueTooLong", "data")], got)


if __name__ == "__main__":
    unittest.main()
