"""Objects whose generation is the last there is
(2^63 - 1, which a create keeps for most kinds), on the real unicorv
binary: a pod on a node (named, never registered) deleted with its grace
period, and a config map held by a finalizer. A delete that marks the
object counts its generation up once; at the last one it stays there:
each delete is answered 200 and the object read back, the process serving
on. Before, the count went past 2^63 - 1, an overflow: the sanitized binary
ended at the first such delete. And a daemon set made with the last
template generation (a create keeps any above 0) whose template is then
changed: the generation cannot go on, so the update is refused 422 "must be
incremented upon template update" and the stored set stays as it was.
Before, the update counted the template generation past 2^63 - 1 and the
sanitized binary ended. The same for revision numbers, which the
controllers read from what users may write: a deployment whose replica
set's revision annotation is set to 2^63 - 1 is rolled out to a new
template, the new set made with the last revision; before, the deployment
controller counted past it and the binary ended."""
import json
import unittest

from lib import node
from lib.apiproc import ServerCase
from lib.wait import until

LAST = 2 ** 63 - 1
PODS = "/api/v1/namespaces/default/pods"
MAPS = "/api/v1/namespaces/default/configmaps"


class LastGenerationTest(ServerCase):
    def test_deletes_at_the_last_generation_are_answered(self):
        pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "last", "generation": LAST},
               "spec": {"nodeName": "nowhere", "automountServiceAccountToken": False,
                        "containers": [{"name": "c", "image": "none"}]}}
        held = {"apiVersion": "v1", "kind": "ConfigMap",
                "metadata": {"name": "last", "generation": LAST, "finalizers": ["example.com/hold"]}}
        for what, path, body in (("a pod deleted with grace", PODS, pod), ("a map its finalizer holds", MAPS, held)):
            with self.subTest(what):
                created = node.post(self.u, path, body)  # once the service account is there
                self.assertEqual(created["metadata"]["generation"], LAST)
                try:
                    s, b = self.u.request("DELETE", path + "/last")
                except OSError as e:
                    self.fail("%r; the process %s" % (e, "ended" if self.u.proc.poll() is not None else "runs"))
                self.assertEqual(s, 200, b)
                s, b = self.u.request("GET", path + "/last")
                self.assertEqual(s, 200, b)
                self.assertIn("deletionTimestamp", b["metadata"])
                self.assertEqual(b["metadata"]["generation"], LAST)
        s, b = self.u.request("GET", "/version")
        self.assertEqual(s, 200, b)

    def test_a_template_change_at_the_last_template_generation_is_answered(self):
        path = "/apis/extensions/v1beta1/namespaces/default/daemonsets"
        ds = {"apiVersion": "extensions/v1beta1", "kind": "DaemonSet", "metadata": {"name": "last"},
              "spec": {"templateGeneration": LAST, "selector": {"matchLabels": {"a": "b"}},
                       "template": {"metadata": {"labels": {"a": "b"}},
                                    "spec": {"containers": [{"name": "c", "image": "one"}]}}}}
        s, b = self.u.request("POST", path, ds)
        self.assertEqual(s, 201, b)
        self.assertEqual(b["spec"]["templateGeneration"], LAST)
        # A patch: the controller may write the set's status meanwhile.
        two = {"spec": {"template": {"spec": {"containers": [{"name": "c", "image": "two"}]}}}}
        s, b = self.patch(path + "/last", two)
        self.assertEqual(s, 422, b)
        self.assertIn(b"must be incremented upon template update", b)
        s, b = self.u.request("GET", path + "/last")
        self.assertEqual(s, 200, b)
        self.assertEqual(b["spec"]["templateGeneration"], LAST)
        self.assertEqual(b["spec"]["template"]["spec"]["containers"][0]["image"], "one")


    def patch(self, path, patch):
        """A merge patch's status and body; the failure says whether the
        process ended."""
        c = self.u.conn()
        try:
            c.request("PATCH", path, json.dumps(patch), {"Content-Type": "application/merge-patch+json"})
            r = c.getresponse()
            return r.status, r.read()
        except OSError as e:
            self.fail("%r; the process %s" % (e, "ended" if self.u.proc.poll() is not None else "runs"))
        finally:
            c.close()

    def merge(self, path, patch):
        s, b = self.patch(path, patch)
        self.assertEqual(s, 200, b)

    def test_a_rollout_past_the_last_revision_is_made(self):
        path = "/apis/extensions/v1beta1/namespaces/default/deployments"
        sets = "/apis/extensions/v1beta1/namespaces/default/replicasets"
        revision = "deployment.corvane.internal/revision"
        d = {"apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": "rev"},
             "spec": {"replicas": 0, "selector": {"matchLabels": {"app": "rev"}},
                      "template": {"metadata": {"labels": {"app": "rev"}},
                                   "spec": {"containers": [{"name": "c", "image": "one"}]}}}}
        s, b = self.u.request("POST", path, d)
        self.assertEqual(s, 201, b)

        def owned():
            if self.u.proc.poll() is not None:
                raise AssertionError("the process ended: " + self.u.err_tail(1500))
            s, b = self.u.request("GET", sets + "?labelSelector=app%3Drev")
            self.assertEqual(s, 200, b)
            return b["items"]
        first = until("the first replica set", lambda: [rs for rs in owned()
                                                         if rs["metadata"].get("annotations", {}).get(revision)])[0]
        self.merge("%s/%s" % (sets, first["metadata"]["name"]), {"metadata": {"annotations": {revision: str(LAST)}}})
        self.merge(path + "/rev", {"spec": {"template": {"spec": {"containers": [{"name": "c", "image": "two"}]}}}})
        new = until("the new template's replica set", lambda: [
            rs for rs in owned() if rs["spec"]["template"]["spec"]["containers"][0]["image"] == "two"])[0]
        self.assertEqual(new["metadata"]["annotations"][revision], str(LAST))


if __name__ == "__main__":
    unittest.main()
