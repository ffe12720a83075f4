"""A command run through the node agent's /run route that never ends, on the
real unicorv binary with the pod on the test bed's private engine: the
request's thread waits for the command only until the agent's runtime
request deadline (set short here), then answers with the error, and the
command does not go on in the container unseen."""
import http.client
import ssl
import tempfile
import unittest
import urllib.parse

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until

POD = "runner"
# The agent's deadline for a runtime request, a command run for /run among them.
DEADLINE = "5s"
# A command of its own, told apart from the container's own `sleep`.
ENDLESS = "sleep 3599"


class RunDeadlineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.work = tempfile.TemporaryDirectory()
        try:
            node.start(cls.u, settings=["RuntimeRequestTimeout.Duration=" + DEADLINE])
            node.post(cls.u, "/api/v1/namespaces/default/pods", node.pod_body(POD, [
                {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}]))
            until("the pod running", lambda: (lambda s, b: s == 200 and b.get("status", {}).get("phase") == "Running")(
                *cls.u.request("GET", "/api/v1/namespaces/default/pods/" + POD)))
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    def run_cmd(self, cmd):
        """POST /run with the API server's certificate: the status and body.
        The client waits far longer than the deadline."""
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))
        c = http.client.HTTPSConnection("127.0.0.1", self.u.corvlet_port, context=ctx, timeout=90)
        try:
            c.request("POST", "/run/default/%s/c?%s" % (POD, urllib.parse.urlencode({"cmd": cmd})))
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def test_a_command_that_never_ends_is_answered_at_the_deadline_and_ended(self):
        s, b = self.run_cmd("echo hi")
        self.assertEqual((s, b), (200, "hi\n"))
        s, b = self.run_cmd(ENDLESS)
        self.assertEqual(s, 500, b)
        self.assertRegex(b, r"(?i)time|deadline")
        # The engine's exec was ended with the answer.
        until("the endless command gone", lambda: ENDLESS not in self.run_cmd("ps -o args")[1])
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
