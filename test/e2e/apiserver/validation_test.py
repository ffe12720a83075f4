"""Metadata rules of the group kinds, as a client sees them from the real
binary: a finalizer name without "/" that is none of the standard names is
refused on create and on update, with the same cause as for core kinds; a
qualified finalizer is accepted."""
import unittest

from lib.apiproc import Unicorv

RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1"
RBAC_GROUP = "rbac.authorization.cvz.internal"
REF = {"apiGroup": RBAC_GROUP, "kind": "ClusterRole", "name": "view"}
RULES = [{"verbs": ["get"], "apiGroups": [""], "resources": ["pods"]}]
SUBJECTS = [{"kind": "User", "apiGroup": RBAC_GROUP, "name": "alice"}]

# (what, collection path, object without metadata)
KINDS = [
    ("role", RBAC + "/namespaces/final/roles",
     {"apiVersion": RBAC_GROUP + "/v1beta1", "kind": "Role", "rules": RULES}),
    ("cluster role", RBAC + "/clusterroles",
     {"apiVersion": RBAC_GROUP + "/v1beta1", "kind": "ClusterRole", "rules": RULES}),
    ("role binding", RBAC + "/namespaces/final/rolebindings",
     {"apiVersion": RBAC_GROUP + "/v1beta1", "kind": "RoleBinding", "roleRef": REF, "subjects": SUBJECTS}),
    ("cluster role binding", RBAC + "/clusterrolebindings",
     {"apiVersion": RBAC_GROUP + "/v1beta1", "kind": "ClusterRoleBinding", "roleRef": REF, "subjects": SUBJECTS}),
    ("storage class", "/apis/storage.cvz.internal/v1/storageclasses",
     {"apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "provisioner": "example.com/disk"}),
    ("network policy", "/apis/networking.cvz.internal/v1/namespaces/final/networkpolicies",
     {"apiVersion": "networking.cvz.internal/v1", "kind": "NetworkPolicy", "spec": {"podSelector": {}}}),
]

UNQUALIFIED = {"reason": "FieldValueInvalid", "field": "metadata.finalizers[1]",
               "message": "Invalid value: \"foo\": name is neither a standard finalizer name nor is it fully "
                          "qualified"}


class GroupMetadataTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("final")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_unqualified_finalizers_are_refused_on_create_and_update(self):
        for what, path, obj in KINDS:
            with self.subTest(what):
                name = what.replace(" ", "-")
                s, b = self.u.request("POST", path, dict(obj, metadata={
                    "name": name + "-refused", "finalizers": ["team-a/cleanup", "foo"]}))
                self.assertEqual(s, 422, b)
                self.assertEqual(b["details"]["causes"], [UNQUALIFIED], b)

                s, b = self.u.request("POST", path, dict(obj, metadata={
                    "name": name, "finalizers": ["team-a/cleanup", "orphan"]}))
                self.assertEqual(s, 201, b)
                b["metadata"]["finalizers"] = ["team-a/cleanup", "foo"]
                s, refused = self.u.request("PUT", path + "/" + name, b)
                self.assertEqual(s, 422, refused)
                # The update runs the create rules on the new object besides the
                # update rules, so the one fault may be listed more than once.
                causes = refused["details"]["causes"]
                self.assertTrue(causes and all(c == UNQUALIFIED for c in causes), refused)

    def test_a_network_policy_sent_back_unchanged_is_no_change_of_its_spec(self):
        """Empty lists are not kept apart from absent ones where the policy is
        stored: the manifest that made the policy, sent again, is accepted;
        a rule added is still refused."""
        spec = {"podSelector": {}, "ingress": [{"ports": [], "from": []}]}
        for version, name in [("networking.cvz.internal/v1", "resent"), ("extensions/v1beta1", "resent-old")]:
            with self.subTest(version):
                path = "/apis/%s/namespaces/final/networkpolicies" % version
                manifest = {"apiVersion": version, "kind": "NetworkPolicy", "metadata": {"name": name}, "spec": spec}
                s, made = self.u.request("POST", path, manifest)
                self.assertEqual(s, 201, made)
                again = dict(manifest, metadata={"name": name, "resourceVersion": made["metadata"]["resourceVersion"]})
                s, b = self.u.request("PUT", path + "/" + name, again)
                self.assertEqual(s, 200, b)
                again = dict(again, metadata={"name": name, "resourceVersion": b["metadata"]["resourceVersion"]},
                             spec=dict(spec, ingress=spec["ingress"] * 2))
                s, b = self.u.request("PUT", path + "/" + name, again)
                self.assertEqual(s, 422, b)
                self.assertIn("updates to networkpolicy spec are forbidden.", b["message"])
                s, b = self.u.request("DELETE", path + "/" + name)
                self.assertEqual(s, 200, b)

    def test_admission_registration_rules(self):
        """The admission configurations' entry names, rules and failure
        policies, refused with every fault at once."""
        ar = "/apis/admissionregistration.cvz.internal/v1alpha1"
        rule = {"apiGroups": ["*", "apps"], "apiVersions": ["v1", ""], "resources": ["pods/status"]}
        s, b = self.u.request("POST", ar + "/initializerconfigurations", {
            "apiVersion": "admissionregistration.cvz.internal/v1alpha1", "kind": "InitializerConfiguration",
            "metadata": {"name": "init"},
            "initializers": [{"name": "one.dot", "rules": [rule], "failurePolicy": "Maybe"}]})
        self.assertEqual(s, 422, b)
        got = [(c["reason"], c["field"], c["message"]) for c in b["details"]["causes"]]
        p = "initializers[0]"
        self.assertEqual(got, [
            ("FieldValueInvalid", p + ".name", 'Invalid value: "one.dot": should be a domain with at least two dots'),
            ("FieldValueInvalid", p + ".rules[0].apiGroups",
             'Invalid value: []string{"*", "apps"}: if \'*\' is present, must not specify other API groups'),
            ("FieldValueRequired", p + ".rules[0].apiVersions[1]", "Required value"),
            ("FieldValueInvalid", p + ".rules[0].resources[0]",
             'Invalid value: "pods/status": must not specify subresources'),
            ("FieldValueNotSupported", p + ".failurePolicy",
             'Unsupported value: "Maybe": supported values: Ignore, Fail'),
        ], b)

        hook = {"name": "hook.example.com", "clientConfig": {"service": {"namespace": "", "name": ""}},
                "rules": [{"operations": ["create"], "apiGroups": [""], "apiVersions": ["v1"],
                           "resources": ["*/status", "pods/status", "*", "pods"]}]}
        s, b = self.u.request("POST", ar + "/externaladmissionhookconfigurations", {
            "apiVersion": "admissionregistration.cvz.internal/v1alpha1",
            "kind": "ExternalAdmissionHookConfiguration", "metadata": {"name": "hooks"},
            "externalAdmissionHooks": [hook]})
        self.assertEqual(s, 422, b)
        got = [(c["reason"], c["field"], c["message"]) for c in b["details"]["causes"]]
        p = "externalAdmissionHooks[0].rules[0]"
        self.assertEqual(got, [
            ("FieldValueNotSupported", p + ".operations[0]",
             'Unsupported value: "create": supported values: *, CONNECT, CREATE, DELETE, UPDATE'),
            ("FieldValueInvalid", p + ".resources[1]",
             "Invalid value: \"pods/status\": if '*/status' is present, must not specify pods/status"),
            ("FieldValueInvalid", p + ".resources",
             'Invalid value: []string{"*/status", "pods/status", "*", "pods"}: if \'*\' is present, must not specify other '
             "resources without subresources"),
        ], b)

        hook["rules"][0].update(operations=["CREATE"], resources=["pods/status", "*/status"])
        s, b = self.u.request("POST", ar + "/externaladmissionhookconfigurations", {
            "apiVersion": "admissionregistration.cvz.internal/v1alpha1",
            "kind": "ExternalAdmissionHookConfiguration", "metadata": {"name": "hooks"},
            "externalAdmissionHooks": [hook]})
        self.assertEqual(s, 201, b)
        # Stored, the rule keeps what it covers.
        s, b = self.u.request("GET", ar + "/externaladmissionhookconfigurations/hooks")
        self.assertEqual(s, 200, b)
        self.assertEqual(b["externalAdmissionHooks"][0]["rules"], hook["rules"], b)

    def test_cron_schedule_refusals(self):
        """A schedule the parser refuses reaches the client in the parser's
        words, without any foreign library's prefix."""
        template = {"spec": {"template": {"spec": {"restartPolicy": "Never",
                                                   "containers": [{"name": "c", "image": "busybox"}]}}}}
        for schedule, detail in [("x * * * *", 'Failed to parse int from x: parsing "x": invalid syntax'),
                                 ("* * *", "Expected exactly 5 fields, found 3: * * *")]:
            with self.subTest(schedule):
                s, b = self.u.request("POST", "/apis/batch/v2alpha1/namespaces/final/cronjobs", {
                    "apiVersion": "batch/v2alpha1", "kind": "CronJob", "metadata": {"name": "cj"},
                    "spec": {"schedule": schedule, "jobTemplate": template}})
                self.assertEqual(s, 422, b)
                fields = [(c["field"], c["message"]) for c in b["details"]["causes"]]
                self.assertEqual(fields, [("spec.schedule", 'Invalid value: "%s": %s' % (schedule, detail))], b)


if __name__ == "__main__":
    unittest.main()
