"""The admission plugins' options on the launcher's command line reach the
plugins: the real unicorv binary with DefaultTolerationSeconds in its chain
and shorter toleration seconds, a pod created over HTTPS (Python's standard
library) and read back."""
import unittest

from lib.apiproc import Unicorv

NS = "/api/v1/namespaces/tolerant"
NOT_READY = "node.alpha.corvane.internal/notReady"
UNREACHABLE = "node.alpha.corvane.internal/unreachable"


class AdmissionOptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start("--default-not-ready-toleration-seconds", "45",
                        "--default-unreachable-toleration-seconds=90",
                        "--ir-percentile", "50", "--ir-namespace-only",
                        "--extra-config",
                        "apiserver.Admission.PluginNames=NamespaceLifecycle,DefaultTolerationSeconds,InitialResources")
            cls.u.namespace("tolerant")
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def create(self, name, tolerations):
        pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
               "spec": {"containers": [{"name": "c", "image": "busybox"}], "tolerations": tolerations}}
        s, b = self.u.request("POST", NS + "/pods", pod)
        self.assertEqual(s, 201, b)
        s, b = self.u.request("GET", NS + "/pods/" + name)
        self.assertEqual(s, 200, b)
        return {(t.get("key"), t.get("tolerationSeconds")) for t in b["spec"].get("tolerations", [])}

    def test_new_pods_get_the_seconds_of_the_command_line(self):
        self.assertEqual(self.create("plain", []), {(NOT_READY, 45), (UNREACHABLE, 90)})
        # A pod's own toleration of a condition is kept; only the other is added.
        own = [{"key": NOT_READY, "operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 7}]
        self.assertEqual(self.create("own", own), {(NOT_READY, 7), (UNREACHABLE, 90)})


if __name__ == "__main__":
    unittest.main()
