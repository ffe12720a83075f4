"""The real binary under CORV_API_VERSIONS: a version that no group serves
stops the start before anything listens, with the versions named; with a
restriction every version of which is installed, the aggregator is not built,
so the core server answers discovery itself: no APIService group, no
"autoregister-completion" check. The component configuration group is
installed though no server serves it, so naming it is no fault."""
import os
import unittest

from lib.apiproc import Unicorv

SERVED = ",".join([
    "v1", "extensions/v1beta1", "apps/v1beta1", "authentication.cvz.internal/v1",
    "authentication.cvz.internal/v1beta1", "authorization.cvz.internal/v1", "authorization.cvz.internal/v1beta1",
    "autoscaling/v1", "autoscaling/v2alpha1", "batch/v1", "batch/v2alpha1", "certificates.cvz.internal/v1beta1",
    "networking.cvz.internal/v1", "policy/v1beta1", "rbac.authorization.cvz.internal/v1beta1",
    "rbac.authorization.cvz.internal/v1alpha1", "settings.cvz.internal/v1alpha1", "storage.cvz.internal/v1",
    "storage.cvz.internal/v1beta1", "admissionregistration.cvz.internal/v1alpha1", "componentconfig/v1alpha1"])


class Restricted:
    """Sets CORV_API_VERSIONS for the binaries started inside."""

    def __init__(self, value):
        self.value = value

    def __enter__(self):
        self.old = os.environ.get("CORV_API_VERSIONS")
        os.environ["CORV_API_VERSIONS"] = self.value

    def __exit__(self, *exc):
        if self.old is None:
            os.environ.pop("CORV_API_VERSIONS", None)
        else:
            os.environ["CORV_API_VERSIONS"] = self.old


class APIVersionsTest(unittest.TestCase):
    def test_a_version_no_group_serves_stops_the_start(self):
        u = Unicorv()
        try:
            with Restricted("v1,nosuch.example/v9"):
                with self.assertRaises(AssertionError) as ended:
                    u.start(timeout=60)
            self.assertIn("ended early", str(ended.exception))
            self.assertEqual(u.proc.wait(timeout=60), 255)
            u.proc.stdout.close()
            u.err.close()
            self.assertIn('CORV_API_VERSIONS contains versions that are not installed: ["nosuch.example/v9"].', u.out)
            self.assertNotIn("apiserver is ready!", u.out)
        finally:
            u.close()

    def test_without_the_aggregator_the_core_server_answers_discovery(self):
        u = Unicorv()
        try:
            with Restricted(SERVED):
                u.start()
            s, groups = u.request("GET", "/apis")
            self.assertEqual(s, 200, groups)
            names = [g["name"] for g in groups["groups"]]
            self.assertNotIn("apiregistration.cvz.internal", names)
            self.assertNotIn("componentconfig", names)
            self.assertIn("apps", names)
            s, _ = u.request("GET", "/apis/apiregistration.cvz.internal/v1beta1/apiservices")
            self.assertEqual(s, 404)
            s, checks = u.request("GET", "/healthz?verbose")
            self.assertEqual(s, 200, checks)
            self.assertNotIn("autoregister-completion", checks)
            self.assertIn("poststarthook/start-corv-apiserver-informers", checks)
            # The core API serves as ever.
            s, b = u.request("GET", "/api/v1/namespaces/default/services/corvane")
            self.assertEqual(s, 200, b)
            # In front itself, the core server tells its build and its metrics.
            s, version = u.request("GET", "/version")
            self.assertEqual(s, 200, version)
            self.assertRegex(version["gitVersion"], r"^v[0-9]")
            s, metrics = u.request("GET", "/metrics")
            self.assertEqual(s, 200)
            self.assertIn("apiserver_request_count", metrics)
        finally:
            u.close()


if __name__ == "__main__":
    unittest.main()
