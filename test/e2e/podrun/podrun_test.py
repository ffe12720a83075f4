"""Pods created over the API of the real unicorv binary and run by its node
agent on the test bed's private engine (never the host's): Running with
its container running, the sandbox and the container labelled for the
agent, restarts by policy, image pull failures, removal on deletion, and a
SIGINT that ends the process cleanly."""
import json
import os
import socket
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "apiserver"))
sys.path.insert(0, os.path.join(HERE, ".."))
from apiproc import Unicorv  # noqa: E402
from lib import nodebed  # noqa: E402

NODE = socket.gethostname().lower()
BUSYBOX = "unicorv.local/busybox:1.35"


def until(what, fn, timeout=120):
    deadline = time.time() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


class PodRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = Unicorv(agent_node=True, engine=cls.engine.endpoint)
        try:
            cls.u.start("--extra-config", "corvlet.NodeStatusUpdateFrequency.Duration=1s", ready="corvlet is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def log(self):
        with open(os.path.join(self.u.state, "stderr.log")) as f:
            return f.read()

    def create(self, name, container, restart="Always"):
        body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                "spec": {"nodeName": NODE, "automountServiceAccountToken": False, "restartPolicy": restart,
                         "terminationGracePeriodSeconds": 1, "containers": [container]}}
        deadline = time.time() + 60
        while True:  # the service account admission may not know "default" yet
            s, b = self.u.request("POST", "/api/v1/namespaces/default/pods", body)
            if s == 201 or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(s, 201, b)
        return b["metadata"]["uid"]

    def pod(self, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/default/pods/" + name)
        return b if s == 200 else None

    def engine_containers(self, uid):
        """The engine's containers (sandboxes too) of the pod UID, by label."""
        f = urllib.parse.quote(json.dumps({"label": ["io.corvane.pod.uid=" + uid]}))
        s, b = self.engine.request("GET", "/containers/json?all=1&filters=" + f)
        self.assertEqual(s, 200, b)
        return json.loads(b)

    def status_of(self, name, check, what):
        def match():
            p = self.pod(name)
            cs = (p or {}).get("status", {}).get("containerStatuses") or []
            return p if cs and check(p, cs[0]) else None
        try:
            return until(what, match)
        except AssertionError:
            print(json.dumps(self.pod(name), indent=1)[-3000:])
            print("".join(l for l in self.log().splitlines(True) if name in l)[-6000:])
            raise

    def test_pod_runs_is_labelled_and_goes_with_its_deletion(self):
        uid = self.create("sleeper", {"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"]})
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
        self.create("failing", {"name": "app", "image": BUSYBOX, "command": ["sh", "-c", "exit 1"]}, "OnFailure")
        self.status_of("failing", lambda p, c: c.get("restartCount", 0) >= 1, "a restart")

    def test_missing_image_fails_the_pull_then_backs_off(self):
        self.create("nosuch", {"name": "app", "image": "unicorv.local/nosuch:1", "imagePullPolicy": "IfNotPresent"})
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
