"""Namespace deletion, garbage collection and quota status of the real
unicorv binary, driven over its API with Python's standard library. No node
agent runs: pods stay unscheduled, so deleting one removes it at once."""
import time
import unittest

from lib.apiproc import Unicorv

EXT = "/apis/extensions/v1beta1/namespaces/"


def pod(name, labels=None):
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "labels": labels or {}},
            "spec": {"automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}}


class NamespaceGCQuotaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start(ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def call(self, method, path, body=None, expect=(200, 201)):
        s, b = self.u.request(method, path, body)
        self.assertIn(s, expect, b)
        return b

    def namespace(self, name):
        return self.u.namespace(name)

    def eventually(self, what, fn, timeout=90):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def pods(self, ns):
        return self.call("GET", "/api/v1/namespaces/%s/pods" % ns)["items"]

    def gone(self, path):
        return self.u.request("GET", path)[0] == 404

    def replica_set_with_pods(self, ns, name, replicas=2):
        rs = self.call("POST", EXT + ns + "/replicasets", {
            "apiVersion": "extensions/v1beta1", "kind": "ReplicaSet", "metadata": {"name": name},
            "spec": {"replicas": replicas, "selector": {"matchLabels": {"app": name}},
                     "template": {"metadata": {"labels": {"app": name}},
                                  "spec": {"automountServiceAccountToken": False,
                                           "containers": [{"name": "c", "image": "busybox"}]}}}})

        def owned():
            ps = [p for p in self.pods(ns)
                  if any(r["uid"] == rs["metadata"]["uid"] for r in p["metadata"].get("ownerReferences", []))]
            return ps if len(ps) == replicas else None
        return rs, self.eventually("%d pods of %s" % (replicas, name), owned)

    def delete_with(self, path, policy):
        return self.call("DELETE", path, {"apiVersion": "v1", "kind": "DeleteOptions", "propagationPolicy": policy})

    def custom_resource_kind(self):
        """A namespaced custom resource, served once its definition is established."""
        defs = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions"
        self.call("POST", defs, {
            "apiVersion": "apiextensions.cvz.internal/v1beta1", "kind": "CustomResourceDefinition",
            "metadata": {"name": "gadgets.example.org"},
            "spec": {"group": "example.org", "version": "v1", "scope": "Namespaced",
                     "names": {"plural": "gadgets", "singular": "gadget", "kind": "Gadget", "listKind": "GadgetList"}}})
        self.u.wait_for(defs + "/gadgets.example.org", lambda s, b: s == 200 and any(
            c["type"] == "Established" and c["status"] == "True"
            for c in (b.get("status") or {}).get("conditions") or []))
        self.u.wait_for("/apis", lambda s, b: s == 200 and "example.org" in [g["name"] for g in b["groups"]])

    def test_deleting_a_namespace_removes_its_content_then_itself(self):
        self.custom_resource_kind()
        ns = self.namespace("doomed")
        gadgets = "/apis/example.org/v1/namespaces/%s/gadgets" % ns
        self.u.wait_for(gadgets, method="POST", check=lambda s, b: s == 201, body={
            "apiVersion": "example.org/v1", "kind": "Gadget", "metadata": {"name": "g1"}, "spec": {"size": 1}})
        for i in range(3):
            self.call("POST", "/api/v1/namespaces/%s/pods" % ns, pod("p%d" % i))
        self.call("POST", "/api/v1/namespaces/%s/configmaps" % ns,
                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "settings"}, "data": {"a": "b"}})
        self.call("DELETE", "/api/v1/namespaces/" + ns)
        got = self.call("GET", "/api/v1/namespaces/" + ns)
        self.assertIn("corvane", got["spec"]["finalizers"])
        self.eventually("the namespace terminating", lambda: self.u.request(
            "GET", "/api/v1/namespaces/" + ns)[1].get("status", {}).get("phase") in ("Terminating", None))
        self.eventually("the namespace gone", lambda: self.gone("/api/v1/namespaces/" + ns), timeout=120)
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods" % ns)
        self.assertTrue(s == 404 or not b["items"], b)
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/configmaps/settings" % ns)
        self.assertEqual(s, 404, b)
        s, b = self.u.request("GET", gadgets + "/g1")
        self.assertEqual(s, 404, b)
        # Another namespace is untouched.
        self.assertEqual(self.u.request("GET", "/api/v1/namespaces/default")[0], 200)

    def test_namespace_held_by_another_finalizer_is_emptied_and_kept(self):
        self.call("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "held"},
                                                 "spec": {"finalizers": ["example.org/keep", "corvane"]}})
        self.u.wait_for("/api/v1/namespaces/held/serviceaccounts/default")
        self.call("POST", "/api/v1/namespaces/held/configmaps",
                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "settings"}})
        self.call("DELETE", "/api/v1/namespaces/held")
        self.eventually("the content removed", lambda: self.gone("/api/v1/namespaces/held/configmaps/settings"))
        # Only this system's finalizer is taken away; the namespace waits
        # for the other one's owner.
        got = self.eventually("the finalizer removed", lambda: (lambda b: b if b["spec"].get("finalizers") == [
            "example.org/keep"] else None)(self.call("GET", "/api/v1/namespaces/held")))
        self.assertEqual(got["status"]["phase"], "Terminating")

    def test_foreground_deletion_waits_for_the_pods(self):
        ns = self.namespace("fore")
        rs, _ = self.replica_set_with_pods(ns, "front")
        path = EXT + ns + "/replicasets/front"
        # The set stays, held by the finalizer, until the collector has
        # removed its pods.
        held = self.delete_with(path, "Foreground")
        self.assertIn("foregroundDeletion", held["metadata"].get("finalizers", []))
        self.assertIn("deletionTimestamp", held["metadata"])
        self.eventually("the replica set gone", lambda: self.gone(path))
        owned = [p for p in self.pods(ns)
                 if any(r["uid"] == rs["metadata"]["uid"] for r in p["metadata"].get("ownerReferences", []))]
        self.assertEqual(owned, [])

    def test_orphan_deletion_keeps_the_pods_without_their_owner(self):
        ns = self.namespace("orphans")
        rs, pods = self.replica_set_with_pods(ns, "back")
        path = EXT + ns + "/replicasets/back"
        held = self.delete_with(path, "Orphan")
        self.assertIn("orphan", held["metadata"].get("finalizers", []))
        self.eventually("the replica set gone", lambda: self.gone(path))
        names = sorted(p["metadata"]["name"] for p in pods)

        def released():
            left = {p["metadata"]["name"]: p for p in self.pods(ns)}
            return all(n in left and not left[n]["metadata"].get("ownerReferences") for n in names)
        self.eventually("the pods without owner references", released)
        self.assertEqual(sorted(p["metadata"]["name"] for p in self.pods(ns)), names)

    def test_a_dependent_of_a_vanished_owner_is_collected(self):
        ns = self.namespace("dangling")
        owner = self.call("POST", "/api/v1/namespaces/%s/configmaps" % ns,
                          {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "owner"}})
        ref = {"apiVersion": "v1", "kind": "ConfigMap", "name": "owner", "uid": owner["metadata"]["uid"]}
        body = pod("child")
        body["metadata"]["ownerReferences"] = [ref]
        self.call("POST", "/api/v1/namespaces/%s/pods" % ns, body)
        self.call("DELETE", "/api/v1/namespaces/%s/configmaps/owner" % ns)
        self.eventually("the child collected", lambda: self.gone("/api/v1/namespaces/%s/pods/child" % ns))

    def test_quota_status_follows_pods_and_refuses_one_too_many(self):
        ns = self.namespace("counted")
        qpath = "/api/v1/namespaces/%s/resourcequotas/count" % ns
        self.call("POST", "/api/v1/namespaces/%s/resourcequotas" % ns, {
            "apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "count"},
            "spec": {"hard": {"pods": "2", "configmaps": "10"}}})

        def used(name, value):
            def check():
                st = self.call("GET", qpath).get("status", {})
                return st.get("hard", {}).get("pods") == "2" and st.get("used", {}).get(name) == value
            return check
        self.eventually("the quota's usage computed", used("pods", "0"))
        self.call("POST", "/api/v1/namespaces/%s/pods" % ns, pod("a"))
        self.call("POST", "/api/v1/namespaces/%s/pods" % ns, pod("b"))
        self.eventually("two pods counted", used("pods", "2"))
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/pods" % ns, pod("c"))
        self.assertEqual(s, 403, b)
        self.assertIn("exceeded quota: count, requested: pods=1, used: pods=2, limited: pods=2", b["message"])
        self.call("DELETE", "/api/v1/namespaces/%s/pods/a" % ns)
        self.eventually("the deleted pod given back", used("pods", "1"))
        self.call("POST", "/api/v1/namespaces/%s/pods" % ns, pod("c"))
        self.eventually("the new pod counted", used("pods", "2"))

        # Editing the limits: a dropped resource leaves the status, a new one
        # is counted.
        q = self.call("GET", qpath)
        q["spec"]["hard"] = {"pods": "2", "services": "3"}
        self.call("PUT", qpath, q)

        def edited():
            st = self.call("GET", qpath).get("status", {})
            return st.get("hard") == {"pods": "2", "services": "3"} and st.get("used") == {"pods": "2", "services": "0"}
        self.eventually("the status follows the edited limits", edited)


if __name__ == "__main__":
    unittest.main()
