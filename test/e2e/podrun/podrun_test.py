"""Pods created over the API of the real unicorv binary and run by its node
agent on the test bed's private engine (never the host's): Running with
its container running, the sandbox and the container labelled for the
agent, restarts by policy, image pull failures, removal on deletion, and a
SIGINT that ends the process cleanly."""
import os
import socket
import unittest

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until


class PodRun(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.start(node.agent(cls.engine.endpoint))

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_pod_runs_is_labelled_and_goes_with_its_deletion(self):
        uid = self.create("sleeper", [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"]}])
        p = self.status_of("sleeper", lambda p, c: p["status"].get("phase") == "Running" and "running" in c["state"],
                           "the pod Running")
        c = p["status"]["containerStatuses"][0]
        self.assertTrue(c["ready"])
        self.assertTrue(c["containerID"].startswith("docker://"), c)
        self.assertEqual(c["image"], BUSYBOX)
        # The no-op network gives the sandbox no address of its own.
        self.assertEqual(p["status"].get("podIP", ""), "")
        found = self.engine_containers(uid)
        kinds = sorted(c["Labels"].get("io.corvane.docker.type") for c in found)
        self.assertEqual(kinds, ["container", "podsandbox"], found)
        for c in found:
            self.assertEqual(c["State"], "running", c)
            self.assertEqual(c["Labels"]["io.corvane.pod.name"], "sleeper")
            self.assertEqual(c["Labels"]["io.corvane.pod.namespace"], "default")
        app = [c for c in found if c["Labels"]["io.corvane.docker.type"] == "container"][0]
        self.assertEqual(app["Labels"]["io.corvane.container.name"], "app")

        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/sleeper")
        self.assertEqual(s, 200, b)
        until("the pod object's removal", lambda: self.pod("sleeper") is None)
        until("nothing of the pod running in the engine",
              lambda: all(c["State"] != "running" for c in self.engine_containers(uid)))
        # The collector (every minute) removes what is left of a deleted pod.
        until("the pod's containers removed from the engine", lambda: not self.engine_containers(uid), timeout=180)

    def test_on_failure_restarts_a_failing_container(self):
        self.create("failing", [{"name": "app", "image": BUSYBOX, "command": ["sh", "-c", "exit 1"]}], "OnFailure")
        self.status_of("failing", lambda p, c: c.get("restartCount", 0) >= 1, "a restart")

    def test_missing_image_fails_the_pull_then_backs_off(self):
        self.create("nosuch", [{"name": "app", "image": "unicorv.local/nosuch:1", "imagePullPolicy": "IfNotPresent"}])
        waiting = lambda want: lambda p, c: c["state"].get("waiting", {}).get("reason") == want  # noqa: E731
        self.status_of("nosuch", waiting("ErrImagePull"), "ErrImagePull")
        self.status_of("nosuch", waiting("ImagePullBackOff"), "ImagePullBackOff")

    def test_z_sigint_ends_the_process_cleanly(self):
        sock = os.path.join(self.u.state, "runtime", "devedaruza.sock")
        until("the runtime socket", lambda: os.path.exists(sock))
        self.u.interrupt()
        self.assertEqual(self.u.proc.returncode, 0, self.log()[-3000:])
        probe = socket.socket(socket.AF_UNIX)
        with self.assertRaises((ConnectionRefusedError, FileNotFoundError), msg="the runtime socket still answers"):
            probe.connect(sock)
        probe.close()


if __name__ == "__main__":
    unittest.main()
