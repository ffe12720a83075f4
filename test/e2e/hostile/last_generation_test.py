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
sanitized binary ended."""
import unittest

from lib import node
from lib.apiproc import Unicorv

LAST = 2 ** 63 - 1
PODS = "/api/v1/namespaces/default/pods"
MAPS = "/api/v1/namespaces/default/configmaps"


class LastGenerationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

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
        b["spec"]["template"]["spec"]["containers"][0]["image"] = "two"
        try:
            s, b = self.u.request("PUT", path + "/last", b)
        except OSError as e:
            self.fail("%r; the process %s" % (e, "ended" if self.u.proc.poll() is not None else "runs"))
        self.assertEqual(s, 422, b)
        self.assertIn("must be incremented upon template update", b["message"])
        s, b = self.u.request("GET", path + "/last")
        self.assertEqual(s, 200, b)
        self.assertEqual(b["spec"]["templateGeneration"], LAST)
        self.assertEqual(b["spec"]["template"]["spec"]["containers"][0]["image"], "one")


if __name__ == "__main__":
    unittest.main()
