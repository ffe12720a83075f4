"""The core registries of the real binary as a user sees them over HTTPS,
driven by Python's standard library: which kinds an update creates, what a
delete answers, exports, endpoint repacking, pod create and binding rules,
log option refusals, evictions by budget, service exports, node-port sharing
and refusals, the service proxy's id forms, replication controller scale, the
node status paths and selectable fields, event field selectors, and the
component status of an unknown name."""
import copy
import unittest

from lib.apiproc import Unicorv

V1 = "/api/v1"
NS = "core"


def path(resource, name=""):
    return "%s/namespaces/%s/%s%s" % (V1, NS, resource, "/" + name if name else "")


class CoreRegistriesTest(unittest.TestCase):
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

    def ok(self, method, p, body=None):
        status, got = self.u.request(method, p, body)
        self.assertIn(status, (200, 201), "%s %s: %s" % (method, p, got))
        return got

    def update(self, p, change):
        """Reads the object, applies `change` and writes it back, again on a
        conflict with a controller's write; the stored object."""
        for _ in range(20):
            obj = self.ok("GET", p)
            change(obj)
            status, got = self.u.request("PUT", p, obj)
            if status != 409:
                self.assertEqual(status, 200, got)
                return got
        self.fail("%s kept conflicting" % p)

    def test_update_creates_only_endpoints_and_deletes_answer_by_kind(self):
        status, body = self.u.request("PUT", path("endpoints", "made"), {"metadata": {"name": "made"}, "subsets": [
            {"addresses": [{"ip": "10.1.0.1"}], "ports": [{"port": 80}]},
            {"addresses": [{"ip": "10.1.0.1"}], "ports": [{"port": 80}]}]})
        self.assertEqual(status, 201, body)
        self.assertEqual(body["subsets"], [{"addresses": [{"ip": "10.1.0.1"}], "ports": [{"port": 80, "protocol": "TCP"}]}],
                         "the same address and port are stored once")
        status, body = self.u.request("PUT", path("configmaps", "absent"), {"metadata": {"name": "absent"}})
        self.assertEqual(status, 404, body)

        self.ok("POST", path("configmaps"), {"metadata": {"name": "cm"}})
        gone = self.ok("DELETE", path("configmaps", "cm"))
        self.assertEqual((gone["kind"], gone["status"]), ("Status", "Success"))
        self.ok("POST", path("serviceaccounts"), {"metadata": {"name": "sa"}})
        gone = self.ok("DELETE", path("serviceaccounts", "sa"))
        self.assertEqual((gone["kind"], gone["metadata"]["name"]), ("ServiceAccount", "sa"))

    def test_service_account_secrets_export_only_exactly(self):
        # A token of a real account, so the token controller keeps it.
        account = self.u.wait_for(path("serviceaccounts", "default"))
        self.ok("POST", path("secrets"), {"metadata": {"name": "tok", "annotations": {
            "corvane.internal/service-account.name": "default",
            "corvane.internal/service-account.uid": account["metadata"]["uid"]}},
            "type": "corvane.internal/service-account-token"})
        status, body = self.u.request("GET", path("secrets", "tok") + "?export=true")
        self.assertEqual(status, 422, body)
        self.assertIn("can not export service account secrets", body["message"])
        status, body = self.u.request("GET", path("secrets", "tok") + "?export=true&exact=true")
        self.assertEqual(status, 200, body)

    def test_component_status_of_an_unknown_name(self):
        status, body = self.u.request("GET", V1 + "/componentstatuses/nope")
        self.assertEqual((status, body["reason"], body["message"]), (404, "NotFound", "Component not found: nope"), body)

    def test_pod_create_binding_and_log_refusals(self):
        pod = self.ok("POST", path("pods"), {"metadata": {"name": "p1"},
                                             "spec": {"containers": [{"name": "c", "image": "busybox"}]},
                                             "status": {"phase": "Running", "podIP": "10.9.9.9"}})
        self.assertEqual((pod["status"].get("phase"), pod["status"].get("qosClass"), pod["status"].get("podIP")),
                         ("Pending", "BestEffort", None))
        listed = self.ok("GET", path("pods") + "?fieldSelector=spec.nodeName%3D")
        self.assertIn("p1", [i["metadata"]["name"] for i in listed["items"]])

        # Not yet on a node: a log has nothing to say, a port-forward nowhere to go.
        status, _ = self.u.request("GET", path("pods", "p1") + "/log")
        self.assertEqual(status, 204)
        status, body = self.u.request("GET", path("pods", "p1") + "/log?sinceSeconds=5&sinceTime=2020-01-01T00:00:00Z")
        self.assertEqual(status, 422, body)

        binding = {"metadata": {"name": "p1", "annotations": {"bound": "yes"}},
                   "target": {"kind": "Node", "name": "node-a"}}
        status, body = self.u.request("POST", path("pods", "p1") + "/binding", binding)
        self.assertEqual(status, 201, body)
        pod = self.ok("GET", path("pods", "p1"))
        self.assertEqual((pod["spec"]["nodeName"], pod["metadata"]["annotations"].get("bound")), ("node-a", "yes"))
        self.assertIn(("PodScheduled", "True"), [(c["type"], c["status"]) for c in pod["status"]["conditions"]])
        # "bindings" takes the pod's name from the body, like "pods/binding"
        # takes it from the URL: binding a bound pod again is a conflict.
        status, body = self.u.request("POST", path("bindings"), binding)
        self.assertEqual(status, 409, body)
        status, body = self.u.request("POST", path("pods", "p1") + "/binding", binding)
        self.assertEqual(status, 409, body)

        self.ok("POST", path("pods"), {"metadata": {"name": "p2"},
                                       "spec": {"containers": [{"name": "c", "image": "busybox"}]}})
        wrong = copy.deepcopy(binding)
        wrong["metadata"]["name"] = "p2"
        wrong["target"]["kind"] = "Pod"
        status, body = self.u.request("POST", path("pods", "p2") + "/binding", wrong)
        self.assertGreaterEqual(status, 400, body)
        self.assertFalse(self.ok("GET", path("pods", "p2"))["spec"].get("nodeName"))
        wrong["target"]["kind"] = "Node"
        status, body = self.u.request("POST", path("bindings"), wrong)
        self.assertEqual(status, 201, body)
        self.assertEqual(self.ok("GET", path("pods", "p2"))["spec"].get("nodeName"), "node-a")

    def test_eviction_deletes_uncovered_pods_and_refuses_what_a_budget_guards(self):
        budgets = "/apis/policy/v1beta1/namespaces/%s/poddisruptionbudgets" % NS
        self.ok("POST", budgets, {"metadata": {"name": "guard"},
                                  "spec": {"minAvailable": 1, "selector": {"matchLabels": {"app": "guarded"}}}})
        for name, app in (("ev-free", "free"), ("ev-guarded", "guarded")):
            self.ok("POST", path("pods"), {"metadata": {"name": name, "labels": {"app": app}},
                                           "spec": {"containers": [{"name": "c", "image": "busybox"}]}})

        def evict(name):
            return self.u.request("POST", path("pods", name) + "/eviction", {
                "apiVersion": "policy/v1beta1", "kind": "Eviction", "metadata": {"name": name, "namespace": NS}})

        # No budget selects it: the pod goes at once.
        status, body = evict("ev-free")
        self.assertEqual(status, 201, body)
        self.assertEqual(body.get("status"), "Success", body)
        status, _ = self.u.request("GET", path("pods", "ev-free"))
        self.assertEqual(status, 404)

        # Its budget has no disruption to spare (none of its pods is healthy).
        status, body = evict("ev-guarded")
        self.assertEqual(status, 429, body)
        self.assertEqual(body["message"], "Cannot evict pod as it would violate the pod's disruption budget.")
        self.ok("GET", path("pods", "ev-guarded"))

        status, body = evict("ev-absent")
        self.assertEqual(status, 404, body)

    def test_services_export_node_ports_and_proxy_ids(self):
        svc = self.ok("POST", path("services"), {"metadata": {"name": "dns"}, "spec": {
            "type": "NodePort", "selector": {"app": "dns"},
            "ports": [{"name": "tcp", "port": 53, "protocol": "TCP"}, {"name": "udp", "port": 53, "protocol": "UDP"}]},
            "status": {"loadBalancer": {"ingress": [{"ip": "1.2.3.4"}]}}})
        ports = [p["nodePort"] for p in svc["spec"]["ports"]]
        self.assertEqual(len(set(ports)), 1, "one node port for both protocols of port 53")
        self.assertFalse(svc["status"].get("loadBalancer", {}).get("ingress"))
        exported = self.ok("GET", path("services", "dns") + "?export=true")
        self.assertEqual(exported["spec"]["clusterIP"], "<unknown>")
        self.assertEqual([p.get("nodePort", 0) for p in exported["spec"]["ports"]], [0, 0])
        exact = self.ok("GET", path("services", "dns") + "?export=true&exact=true")
        self.assertEqual(exact["spec"]["clusterIP"], svc["spec"]["clusterIP"])

        status, body = self.u.request("POST", path("services"), {"metadata": {"name": "far"}, "spec": {
            "type": "NodePort", "ports": [{"port": 80, "nodePort": 80}]}})
        self.assertEqual(status, 422, body)
        self.assertIn("spec.ports[0].nodePort", [c.get("field") for c in body["details"]["causes"]])
        status, body = self.u.request("PUT", path("services", "nothere") + "/status",
                                      {"metadata": {"name": "nothere"}, "spec": {"ports": [{"port": 80}]}})
        self.assertEqual(status, 404, body)

        self.ok("POST", path("services"), {"metadata": {"name": "web"}, "spec": {
            "selector": {"app": "web"}, "ports": [{"name": "http", "port": 80, "targetPort": 8080}]}})
        self.u.wait_for(path("endpoints", "web"))
        for pid, code in (("ftp:web:21", 400), ("a:b:c:d", 400), (":80", 400), ("web:8080", 503), ("web", 503)):
            status, body = self.u.request("GET", path("services", pid) + "/proxy/")
            self.assertEqual(status, code, "%s: %s" % (pid, body))
            if pid == "web:8080":
                self.assertEqual(body["message"], 'no service port 8080 found for service "web"')
            if pid == "web":
                self.assertIn('no endpoints available for service "web"',
                              body["message"] if isinstance(body, dict) else body)

    def test_replication_controller_generation_and_scale(self):
        rc_path = path("replicationcontrollers")
        rc = self.ok("POST", rc_path, {"metadata": {"name": "rc", "generation": 5}, "spec": {
            "replicas": 0, "selector": {"app": "web", "tier": "db"},
            "template": {"metadata": {"labels": {"app": "web", "tier": "db"}},
                         "spec": {"containers": [{"name": "c", "image": "busybox"}]}}},
            "status": {"replicas": 9}})
        self.assertEqual((rc["metadata"]["generation"], rc["status"].get("replicas", 0)), (1, 0))
        scale = self.ok("GET", rc_path + "/rc/scale")
        self.assertEqual((scale["apiVersion"], scale["status"].get("selector")), ("autoscaling/v1", "app=web,tier=db"))
        status, body = self.u.request("GET", rc_path + "/nothere/scale")
        self.assertEqual(status, 404, body)
        self.assertEqual((body["details"]["group"], body["details"]["kind"]),
                         ("autoscaling", "replicationcontrollers/scale"))
        scale["spec"]["replicas"] = 0
        del scale["metadata"]["resourceVersion"]
        self.ok("PUT", rc_path + "/rc/scale", scale)

    def test_node_status_paths_and_selectable_fields(self):
        node = self.ok("POST", V1 + "/nodes", {"metadata": {"name": "n-fixed"}, "spec": {"unschedulable": True},
                                              "status": {"addresses": [{"type": "InternalIP", "address": "10.2.0.1"}]}})
        self.assertEqual(node["status"]["addresses"], [{"type": "InternalIP", "address": "10.2.0.1"}])
        node = self.update(V1 + "/nodes/n-fixed", lambda o: o["status"].update(
            addresses=[{"type": "InternalIP", "address": "10.2.0.2"}]))
        self.assertEqual(node["status"]["addresses"][0]["address"], "10.2.0.1", "the main path keeps the status")

        def both(o):
            o["spec"]["unschedulable"] = False
            o["status"]["addresses"] = [{"type": "InternalIP", "address": "10.2.0.3"}]
        node = self.update(V1 + "/nodes/n-fixed/status", both)
        self.assertEqual((node["spec"].get("unschedulable"), node["status"]["addresses"][0]["address"]),
                         (True, "10.2.0.3"), "the status path keeps the spec")
        exported = self.ok("GET", V1 + "/nodes/n-fixed?export=true")
        self.assertFalse(exported.get("status", {}).get("addresses"))
        marked = self.ok("GET", V1 + "/nodes?fieldSelector=spec.unschedulable%3Dtrue")
        self.assertEqual([i["metadata"]["name"] for i in marked["items"]], ["n-fixed"])

    def test_events_select_by_source_and_uid(self):
        for name, component, host, uid in (("e1", "corvlet", "node-a", "uid-1"), ("e2", "scheduler", "", "uid-2")):
            self.ok("POST", path("events"), {"metadata": {"name": name},
                                             "involvedObject": {"kind": "Pod", "name": "p", "namespace": NS, "uid": uid},
                                             "source": {"component": component, "host": host}, "reason": "R"})
        by_source = self.ok("GET", path("events") + "?fieldSelector=source%3Dcorvlet")
        self.assertEqual([i["metadata"]["name"] for i in by_source["items"]], ["e1"])
        by_uid = self.ok("GET", path("events") + "?fieldSelector=involvedObject.uid%3Duid-2")
        self.assertEqual([i["metadata"]["name"] for i in by_uid["items"]], ["e2"])


if __name__ == "__main__":
    unittest.main()
