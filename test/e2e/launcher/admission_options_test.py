"""The admission plugins' options on the launcher's command line reach the
plugins: the real unicorv binary with DefaultTolerationSeconds in its chain
and shorter toleration seconds, a pod created over HTTPS (Python's standard
library) and read back; and the webhook admission plugin, which reaches
services the way the aggregator does, in the chain of a server that
starts and admits."""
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


class WebhookAdmissionTest(unittest.TestCase):
    def test_the_webhook_plugin_gets_its_service_resolver_and_the_server_admits(self):
        u = Unicorv()
        try:
            # The plugin calls webhooks with the server's proxy client pair.
            u.start("--extra-config", "apiserver.Admission.PluginNames=NamespaceLifecycle,GenericAdmissionWebhook",
                    "--extra-config", "apiserver.ProxyClientCertFile=" + u.cert("apiserver.crt"),
                    "--extra-config", "apiserver.ProxyClientKeyFile=" + u.cert("apiserver.key"))
            u.namespace("hooked")
            pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
                   "spec": {"containers": [{"name": "c", "image": "busybox"}]}}
            s, b = u.request("POST", "/api/v1/namespaces/hooked/pods", pod)
            self.assertEqual(s, 201, b)
        finally:
            u.close()


if __name__ == "__main__":
    unittest.main()
