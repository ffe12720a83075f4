"""Several clients of the real binary merge-patching one pod's annotations
at once, each its own key: every PATCH is answered 200 and every client's
last value is there at the end. A patch touching only what no other client
changed never conflicts, not even with the client's own write before it
(which the server's cache may not have seen yet)."""
import unittest

from lib.apiproc import Unicorv
from lib.patchers import patch_annotations


class PatchClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("patching")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_clients_patching_their_own_keys_of_one_pod(self):
        pods = "/api/v1/namespaces/patching/pods"
        for name in ["shared"] + ["other-%d" % i for i in range(20)]:
            s, b = self.u.request("POST", pods, {
                "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                "spec": {"automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}})
            self.assertEqual(s, 201, b)
        # Other clients keep the pods busy meanwhile, so the server's cache
        # of pods trails its answered writes now and then.
        failures, last = patch_annotations(lambda: self.u.conn(timeout=60), pods + "/shared", clients=16, rounds=30,
                                           others=[pods + "/other-%d" % i for i in range(20)], writers=16)
        self.assertEqual(failures, [])
        s, b = self.u.request("GET", pods + "/shared")
        self.assertEqual(s, 200, b)
        got = {k: v for k, v in b["metadata"].get("annotations", {}).items() if k.startswith("client-")}
        self.assertEqual(got, last)
        self.assertEqual(got, {"client-%d" % i: "29" for i in range(16)})


if __name__ == "__main__":
    unittest.main()
