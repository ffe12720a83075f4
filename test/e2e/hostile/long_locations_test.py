"""Redirects whose location is made of the request's own URI, on the real
unicorv binary with its node agent (the in-memory engine): an exec through
the API server whose query is longer than a header field may be (80 KB of
"command=" parameters) reaches the agent, whose answer is a redirect to the
runtime's one-use URL with that query, made on its lookup pool's thread.
A header field holds at most 64 KiB - 1, and setting a longer one throws:
out of the handler call nothing caught it, and the whole process ended
(SIGABRT, "field value too large"). Now such a redirect is answered 414,
on the agent's port too, and the process goes on serving the next exec."""
import http.client
import json
import unittest

from lib import node, streaming
from lib.node import BUSYBOX

POD = "long"
LONG = "&".join("command=a" for _ in range(8000))


class LongLocationsTest(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = node.start(node.agent())

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def agent_get(self, path):
        ctx = self.u.context()
        ctx.check_hostname = False
        c = http.client.HTTPSConnection("127.0.0.1", self.u.corvlet_port, context=ctx, timeout=60)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.getheader("Location"), r.read()
        finally:
            c.close()

    def test_a_redirect_too_long_for_its_field_is_414(self):
        self.create(POD, [{"name": "c", "image": BUSYBOX, "command": ["sleep", "3600"]}])
        self.running(POD)
        exec_path = "/api/v1/namespaces/default/pods/%s/exec?container=c&stdout=1&" % POD
        with self.assertRaises(streaming.Refused) as refused:
            sock, _, _ = streaming.ws_upgrade(self.u.context(), self.u.port, exec_path + LONG, streaming.V4)
            sock.close()
        self.assertEqual(refused.exception.status, 414, refused.exception.body)
        self.assertIsNone(self.u.proc.poll(), "the process ended")
        # On the agent's own port.
        s, location, body = self.agent_get("/exec/default/%s/c?output=1&%s" % (POD, LONG))
        self.assertEqual((s, location), (414, None), body[:200])
        self.assertEqual(body, b"the request's URI is too long to redirect\n")
        # A short one is still redirected, and the next exec runs.
        s, location, _ = self.agent_get("/exec/default/%s/c?output=1&command=true" % POD)
        self.assertEqual(s, 302)
        self.assertIn("command=true", location)
        sock, proto, rest = streaming.ws_upgrade(self.u.context(), self.u.port, exec_path + "command=echo&command=hi",
                                                 streaming.V4)
        msgs = streaming.ws_messages(sock, rest)
        sock.close()
        self.assertEqual(json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"], "Success", msgs)
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
