"""Deletes of objects whose metadata.generation is the last there is
(2^63 - 1, which a create keeps for most kinds), on the real unicorv
binary: a pod on a node (named, never registered) deleted with its grace
period, and a config map held by a finalizer. A delete that marks the
object counts its generation up once; at the last one it stays there:
each delete is answered 200 and the object read back, the process serving
on. Before, the count went past 2^63 - 1, an overflow: the sanitized binary
ended at the first such delete."""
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


if __name__ == "__main__":
    unittest.main()
