"""The group registries of the real binary as a user sees them over HTTPS,
driven by Python's standard library: the versions each group serves, the
short names, categories and verbs discovery lists for each resource, what
the server owns on create and update (namespace, generation, status), the
status and scale subresources, rollback refusals, the fixed specs of
disruption budgets and network policies, and the review kinds' refusals."""
import copy
import unittest

from lib.apiproc import Unicorv

EXT = "/apis/extensions/v1beta1"
APPS = "/apis/apps/v1beta1"
POLICY = "/apis/policy/v1beta1"
STORAGE = "/apis/storage.cvz.internal/v1"
AUTHZ = "/apis/authorization.cvz.internal/v1"
NS = "groups"


def template(app, image="busybox", cpu="1"):
    return {"metadata": {"labels": {"app": app}},
            "spec": {"containers": [{"name": "c", "image": image,
                                     "resources": {"requests": {"cpu": cpu}}}]}}


class GroupRegistriesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace(NS)
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def ok(self, method, path, body=None, want=(200, 201)):
        status, got = self.u.request(method, path, body)
        self.assertIn(status, want, "%s %s: %s" % (method, path, got))
        return got

    def update(self, path, change):
        """Reads the object, applies `change` and writes it back, again on a
        conflict with a controller's write; the stored object."""
        for _ in range(20):
            obj = self.ok("GET", path)
            change(obj)
            status, got = self.u.request("PUT", path, obj)
            if status != 409:
                self.assertEqual(status, 200, got)
                return got
        self.fail("%s kept conflicting" % path)

    def refused(self, path, change):
        """The answer to writing back the object with `change` applied, read
        again while a controller's write conflicts."""
        for _ in range(20):
            obj = self.ok("GET", path)
            change(obj)
            status, got = self.u.request("PUT", path, obj)
            if status != 409:
                return status, got
        self.fail("%s kept conflicting" % path)

    def causes(self, body):
        return [(c.get("field"), c.get("message")) for c in (body.get("details") or {}).get("causes") or []]

    def test_discovery_prefers_batch_v1_beside_v2alpha1(self):
        # The launcher turns every version on (api/all); v1 stays preferred.
        status, batch = self.u.request("GET", "/apis/batch")
        self.assertEqual(status, 200, batch)
        self.assertEqual([v["version"] for v in batch["versions"]], ["v1", "v2alpha1"])
        self.assertEqual(batch["preferredVersion"]["version"], "v1")
        names = [r["name"] for r in self.ok("GET", "/apis/batch/v2alpha1")["resources"]]
        for name in ("cronjobs", "cronjobs/status", "scheduledjobs", "scheduledjobs/status"):
            self.assertIn(name, names)

    def test_start_hooks_have_their_health_checks(self):
        for hook in ("extensions/third-party-resources", "generic-apiserver-start-informers",
                     "start-corv-apiserver-informers"):
            with self.subTest(hook=hook):
                status, body = self.u.request("GET", "/healthz/poststarthook/" + hook)
                self.assertEqual((status, body), (200, "ok"))

    def test_discovery_lists_each_resources_short_names_categories_and_verbs(self):
        # (version path, resource, short names, categories, verbs or None
        # where the full set of a stored kind is not the point)
        rows = [
            (EXT, "deployments", ["deploy"], ["all"], None),
            (EXT, "deployments/rollback", [], [], ["create"]),
            (EXT, "deployments/scale", [], [], ["get", "patch", "update"]),
            (EXT, "daemonsets", ["ds"], [], None),
            (EXT, "daemonsets/status", [], [], ["get", "patch", "update"]),
            (EXT, "replicasets", ["rs"], ["all"], None),
            (EXT, "replicationcontrollers/scale", [], [], ["get", "patch", "update"]),
            (EXT, "ingresses", ["ing"], [], None),
            (EXT, "podsecuritypolicies", ["psp"], [], None),
            (EXT, "networkpolicies", [], [], None),
            (APPS, "deployments", ["deploy"], ["all"], None),
            (APPS, "statefulsets", ["sts"], ["all"], None),
            (APPS, "controllerrevisions", [], [], None),
            ("/apis/batch/v1", "jobs", [], ["all"], None),
            ("/apis/batch/v2alpha1", "cronjobs", [], [], None),
            ("/apis/autoscaling/v1", "horizontalpodautoscalers", ["hpa"], ["all"], None),
            (POLICY, "poddisruptionbudgets", ["pdb"], [], None),
            ("/apis/certificates.cvz.internal/v1beta1", "certificatesigningrequests", ["csr"], [], None),
            ("/apis/certificates.cvz.internal/v1beta1", "certificatesigningrequests/status", [], [], ["update"]),
            ("/apis/certificates.cvz.internal/v1beta1", "certificatesigningrequests/approval", [], [], ["update"]),
            (STORAGE, "storageclasses", ["sc"], [], None),
            ("/apis/settings.cvz.internal/v1alpha1", "podpresets", [], [], None),
            ("/apis/networking.cvz.internal/v1", "networkpolicies", [], [], None),
            ("/apis/admissionregistration.cvz.internal/v1alpha1", "initializerconfigurations", [], [], None),
            ("/apis/admissionregistration.cvz.internal/v1alpha1", "externaladmissionhookconfigurations", [], [], None),
            ("/apis/authentication.cvz.internal/v1", "tokenreviews", [], [], ["create"]),
            (AUTHZ, "subjectaccessreviews", [], [], ["create"]),
            (AUTHZ, "selfsubjectaccessreviews", [], [], ["create"]),
            (AUTHZ, "localsubjectaccessreviews", [], [], ["create"]),
        ]
        lists = {}
        for path, name, short, categories, verbs in rows:
            if path not in lists:
                lists[path] = {r["name"]: r for r in self.ok("GET", path)["resources"]}
            with self.subTest(path=path, resource=name):
                self.assertIn(name, lists[path])
                r = lists[path][name]
                self.assertEqual(r.get("shortNames") or [], short)
                self.assertEqual(r.get("categories") or [], categories)
                if verbs is not None:
                    self.assertEqual(sorted(r.get("verbs") or []), verbs)

    def test_storage_class_is_cluster_scoped_and_its_provisioner_fixed(self):
        sc = self.ok("POST", STORAGE + "/storageclasses",
                     {"metadata": {"name": "fast", "namespace": NS}, "provisioner": "a/b"})
        self.assertNotIn("namespace", sc["metadata"])
        changed = copy.deepcopy(sc)
        changed["provisioner"] = "c/d"
        status, body = self.u.request("PUT", STORAGE + "/storageclasses/fast", changed)
        self.assertEqual(status, 422, body)
        self.assertEqual([f for f, _ in self.causes(body)], ["provisioner"])
        changed["parameters"] = {"k": "v"}
        status, body = self.u.request("PUT", STORAGE + "/storageclasses/fast", changed)
        self.assertEqual(status, 422, body)
        self.assertEqual([f for f, _ in self.causes(body)][0], "parameters")
        gone = self.ok("DELETE", STORAGE + "/storageclasses/fast")
        self.assertEqual((gone["kind"], gone["metadata"]["name"]), ("StorageClass", "fast"))

    def test_workload_generations_and_status(self):
        ds_path = EXT + "/namespaces/%s/daemonsets" % NS
        for name, given, stored in (("ds-zero", 0, 1), ("ds-neg", -3, 1), ("ds-seven", 7, 7)):
            ds = self.ok("POST", ds_path, {"metadata": {"name": name},
                                           "spec": {"templateGeneration": given, "template": template(name)},
                                           "status": {"numberReady": 4}})
            self.assertEqual((ds["spec"]["templateGeneration"], ds["metadata"]["generation"]), (stored, 1), name)
            self.assertFalse(ds["status"].get("numberReady"), ds["status"])
        ds = self.update(ds_path + "/ds-zero",
                         lambda o: o["spec"]["template"]["spec"]["containers"][0].update(image="other"))
        self.assertEqual((ds["spec"]["templateGeneration"], ds["metadata"]["generation"]), (2, 2))
        ds = self.update(ds_path + "/ds-zero", lambda o: o["spec"].update(minReadySeconds=5))
        self.assertEqual((ds["spec"]["templateGeneration"], ds["metadata"]["generation"]), (2, 3))

        dep_path = EXT + "/namespaces/%s/deployments" % NS
        dep = self.ok("POST", dep_path, {"metadata": {"name": "web"},
                                         "spec": {"replicas": 3, "template": template("web", cpu="1")}})
        self.assertEqual(dep["metadata"]["generation"], 1)
        dep = self.update(dep_path + "/web", lambda o: o["metadata"].update(annotations={"note": "x"}))
        self.assertEqual(dep["metadata"]["generation"], 2, "a deployment counts annotation changes")
        dep = self.update(dep_path + "/web", lambda o: o["metadata"].update(labels={"app": "web", "tier": "front"}))
        self.assertEqual(dep["metadata"]["generation"], 2, "labels alone change no generation")
        dep = self.update(dep_path + "/web", lambda o: o["spec"]["template"]["spec"]["containers"][0]
                          ["resources"]["requests"].update(cpu="1000m"))
        self.assertEqual(dep["metadata"]["generation"], 2, "the same quantity written otherwise is equal")

        # The status path reads the whole object; the other group reads it too.
        status_read = self.ok("GET", dep_path + "/web/status")
        self.assertEqual(status_read["spec"]["replicas"], 3)
        via_apps = self.ok("GET", APPS + "/namespaces/%s/deployments/web" % NS)
        self.assertEqual(via_apps["metadata"]["uid"], dep["metadata"]["uid"])
        status, body = self.u.request("PUT", dep_path + "/nothere/status",
                                      {"metadata": {"name": "nothere", "namespace": NS},
                                       "spec": {"template": template("x")}})
        self.assertEqual(status, 404, body)
        self.assertIn("deployments.extensions", body["message"])

        rs_path = EXT + "/namespaces/%s/replicasets" % NS
        rs = self.ok("POST", rs_path, {"metadata": {"name": "rs"},
                                       "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "rs"}},
                                                "template": template("rs")}})
        rs = self.update(rs_path + "/rs", lambda o: o["metadata"].update(annotations={"note": "x"}))
        self.assertEqual(rs["metadata"]["generation"], 1, "a replica set ignores annotation changes")

        def spec_and_status(o):
            o["spec"]["replicas"] = 9
            o["status"] = {"replicas": 7}
        rs = self.update(rs_path + "/rs/status", spec_and_status)
        self.assertEqual((rs["spec"]["replicas"], rs["status"]["replicas"], rs["metadata"]["generation"]), (1, 7, 1))
        stale = copy.deepcopy(rs)
        stale["metadata"]["resourceVersion"] = str(int(rs["metadata"]["resourceVersion"]) - 1)
        status, _ = self.u.request("PUT", rs_path + "/rs/status", stale)
        self.assertEqual(status, 409)

    def test_scale_and_rollback_answers(self):
        dep_path = EXT + "/namespaces/%s/deployments" % NS
        self.ok("POST", dep_path, {"metadata": {"name": "scaled"},
                                   "spec": {"replicas": 3, "template": template("scaled")}})
        scale = self.ok("GET", dep_path + "/scaled/scale")
        scale["spec"]["replicas"] = 5
        del scale["metadata"]["resourceVersion"]
        scale = self.ok("PUT", dep_path + "/scaled/scale", scale)
        self.assertEqual(scale["spec"]["replicas"], 5)
        self.assertEqual(self.ok("GET", dep_path + "/scaled")["spec"]["replicas"], 5)
        status, body = self.u.request("GET", dep_path + "/nothere/scale")
        self.assertEqual(status, 404, body)
        self.assertEqual((body["details"]["group"], body["details"]["kind"]), ("extensions", "deployments/scale"))

        # The body's name defaults to the path's and may not differ from it.
        rollback = {"kind": "DeploymentRollback", "apiVersion": "extensions/v1beta1", "rollbackTo": {"revision": 1}}
        status, body = self.u.request("POST", dep_path + "/scaled/rollback", dict(rollback, name=""))
        # Nothing is created: the answer is 200, with the status saying so.
        self.assertEqual((status, body.get("status"), body.get("code"), body.get("message")),
                         (200, "Success", 200, 'rollback request for deployment "scaled" succeeded'), body)
        status, body = self.u.request("POST", dep_path + "/scaled/rollback", dict(rollback, name="other"))
        self.assertEqual(status, 400, body)
        status, body = self.u.request("POST", dep_path + "/scaled/rollback",
                                      dict(rollback, name="scaled", rollbackTo={"revision": -1}))
        self.assertEqual(status, 422, body)
        status, body = self.u.request("POST", APPS + "/namespaces/%s/deployments/nothere/rollback" % NS,
                                      {"kind": "DeploymentRollback", "apiVersion": "apps/v1beta1",
                                       "name": "nothere", "rollbackTo": {"revision": 1}})
        self.assertEqual(status, 404, body)
        self.assertEqual((body["details"]["group"], body["details"]["kind"]), ("extensions", "deployments"))

    def test_budgets_revisions_and_network_policies_keep_their_specs(self):
        pdb_path = POLICY + "/namespaces/%s/poddisruptionbudgets" % NS
        pdb = self.ok("POST", pdb_path, {"metadata": {"name": "pdb", "generation": 7},
                                         "spec": {"minAvailable": 1, "selector": {"matchLabels": {"app": "x"}}},
                                         "status": {"currentHealthy": 3}})
        self.assertEqual(pdb["metadata"]["generation"], 1)
        self.assertFalse(pdb["status"].get("currentHealthy"))
        status, body = self.refused(pdb_path + "/pdb", lambda o: o["spec"].update(minAvailable=2))
        self.assertEqual(status, 422, body)
        self.assertIn("updates to poddisruptionbudget spec are forbidden.", body["message"])
        pdb = self.update(pdb_path + "/pdb", lambda o: o["metadata"].update(labels={"a": "b"}))
        self.assertEqual(pdb["metadata"]["generation"], 1)
        # A percentage is judged by its value, however many digits it is written with.
        padded = self.ok("POST", pdb_path, {"metadata": {"name": "padded"},
                                            "spec": {"maxUnavailable": "000000000000050%"}})
        self.assertEqual(padded["spec"]["maxUnavailable"], "000000000000050%")
        status, body = self.u.request("POST", pdb_path, {"metadata": {"name": "huge"},
                                                         "spec": {"minAvailable": "99999999999999999999%"}})
        self.assertEqual(status, 422, body)
        self.assertIn("must not be greater than 100%", body["message"])

        cr_path = APPS + "/namespaces/%s/controllerrevisions" % NS
        status, body = self.u.request("POST", cr_path, {"metadata": {"name": "rev"}, "revision": 1})
        self.assertEqual(status, 422, body)
        self.assertIn("data is mandatory", body["message"])

        np_path = EXT + "/namespaces/%s/networkpolicies" % NS
        np = self.ok("POST", np_path, {"metadata": {"name": "np"}, "spec": {"podSelector": {"matchLabels": {"a": "b"}}}})
        changed = copy.deepcopy(np)
        changed["spec"]["podSelector"] = {"matchLabels": {"a": "c"}}
        status, body = self.u.request("PUT", np_path + "/np", changed)
        self.assertEqual(status, 422, body)
        self.assertIn("updates to networkpolicy spec are forbidden.", body["message"])
        np = self.update(np_path + "/np", lambda o: o["metadata"].update(labels={"x": "y"}))
        self.assertEqual(np["metadata"]["generation"], 1)

        psp = self.ok("POST", EXT + "/podsecuritypolicies",
                      {"metadata": {"name": "psp", "namespace": NS},
                       "spec": {"seLinux": {"rule": "RunAsAny"}, "runAsUser": {"rule": "RunAsAny"},
                                "supplementalGroups": {"rule": "RunAsAny"}, "fsGroup": {"rule": "RunAsAny"}}})
        self.assertNotIn("namespace", psp["metadata"])
        gone = self.ok("DELETE", EXT + "/podsecuritypolicies/psp")
        self.assertEqual((gone["kind"], gone["metadata"]["name"]), ("PodSecurityPolicy", "psp"))

    def test_access_reviews_refuse_malformed_and_report_denials(self):
        sar = AUTHZ + "/subjectaccessreviews"
        both = {"spec": {"user": "u", "resourceAttributes": {"verb": "get", "resource": "pods"},
                         "nonResourceAttributes": {"path": "/x", "verb": "get"}}}
        neither = {"spec": {"user": "u"}}
        nobody = {"spec": {"resourceAttributes": {"verb": "get", "resource": "pods"}}}
        for body in (both, neither, nobody):
            status, got = self.u.request("POST", sar, body)
            self.assertEqual(status, 422, got)
        status, got = self.u.request("POST", sar, {"spec": {"user": "nobody-at-all",
                                                             "nonResourceAttributes": {"path": "/x", "verb": "get"}}})
        self.assertEqual((status, got["status"].get("allowed", False)), (201, False), got)

        local = AUTHZ + "/namespaces/%s/localsubjectaccessreviews" % NS
        status, got = self.u.request("POST", local, {"metadata": {"namespace": "other"},
                                                     "spec": {"user": "u", "resourceAttributes": {
                                                         "namespace": "other", "verb": "get", "resource": "pods"}}})
        self.assertEqual(status, 400, got)
        self.assertIn(NS, got["message"])
        status, got = self.u.request("POST", local, {"metadata": {"namespace": NS},
                                                     "spec": {"user": "u", "resourceAttributes": {
                                                         "namespace": "other", "verb": "get", "resource": "pods"}}})
        self.assertEqual(status, 422, got)

    def test_access_reviews_read_the_group_list_under_their_versions_name(self):
        """v1 names the subject's groups "groups", v1beta1 "group"; a review
        naming only a group that may do everything is allowed by that group,
        and the other version's name is not read at all."""
        pods = {"verb": "get", "resource": "pods", "namespace": NS}
        beta = "/apis/authorization.cvz.internal/v1beta1"
        cases = [
            (AUTHZ, "groups", {}, 201),
            (AUTHZ, "groups", {"user": "nobody-at-all"}, 201),
            (AUTHZ, "group", {}, 422),
            (beta, "group", {}, 201),
            (beta, "group", {"user": "nobody-at-all"}, 201),
            (beta, "groups", {}, 422),
        ]
        for base, field, extra, want in cases:
            for path, meta in ((base + "/subjectaccessreviews", {}),
                               (base + "/namespaces/%s/localsubjectaccessreviews" % NS, {"namespace": NS})):
                spec = dict(extra, resourceAttributes=pods)
                spec[field] = ["system:masters"]
                status, got = self.u.request("POST", path, {"metadata": meta, "spec": spec})
                self.assertEqual(status, want, "%s %s: %s" % (path, spec, got))
                if want != 201:
                    causes = got.get("details", {}).get("causes", [])
                    self.assertEqual([c.get("field") for c in causes], ["spec.user"], got)
                    continue
                self.assertTrue(got["status"].get("allowed"), "%s %s: %s" % (path, spec, got))
                self.assertEqual(got["spec"][field], ["system:masters"], got)
        # Without the group the same user is denied.
        status, got = self.u.request("POST", AUTHZ + "/subjectaccessreviews", {
            "spec": {"user": "nobody-at-all", "groups": ["no-such-group"], "resourceAttributes": pods}})
        self.assertEqual((status, got["status"].get("allowed", False)), (201, False), got)


if __name__ == "__main__":
    unittest.main()
