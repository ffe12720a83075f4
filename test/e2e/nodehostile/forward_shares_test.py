"""Ten users with the edit role each forward a session's worth of
connections (128 ports in one WebSocket port forward) to one pod through
the API server, on the real unicorv binary with the pod on the test bed's
private engine. The node's forwarded connections are shared out by whom
each session is for: a user holds at most a session's, a quarter is kept
for administrators and the cluster's own components, and the last of what
users share is for a user holding few. So the sessions past the users' part
are refused with 429, and meanwhile an eleventh user's and the
administrator's forwarded port reach the pod's web server."""
import unittest

from lib import bigmaps, node, streaming
from lib.node import BUSYBOX

POD = "web"
WEB_PORT = 8080
USERS = ["forwarder-%d" % i for i in range(10)]
# A session's connections at most, and a user's share of the node's.
PORTS = 128


class ForwardSharesTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "web", "image": BUSYBOX, "imagePullPolicy": "Never",
             "command": ["httpd", "-f", "-p", str(WEB_PORT), "-h", "/etc"]}])
        pod = "/api/v1/namespaces/default/pods/" + POD
        cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "forward-edit", USERS + ["eleventh"], pod, role="edit")
        cls.ctxs["admin"] = cls.u.context()

    def forward(self, who, ports):
        """A WebSocket port forward of `ports` connections to the web port:
        its socket and what came after the upgrade, or the refusal's status."""
        query = "&".join(["ports=%d" % WEB_PORT] * ports)
        try:
            return streaming.ws_upgrade(self.ctxs[who], self.u.port,
                                        "/api/v1/namespaces/default/pods/%s/portforward?%s" % (POD, query),
                                        streaming.V4)
        except streaming.Refused as e:
            self.assertEqual(e.status, 429, "%s's port forward: %s" % (who, e.body))
            return e.status

    def fetch(self, who):
        """The status of a one-port forward: 200 once the pod's web server
        answered through it."""
        got = self.forward(who, 1)
        if not isinstance(got, tuple):
            return got
        sock, _, rest = got
        try:
            streaming.ws_send(sock, 0, b"GET /hostname HTTP/1.0\r\n\r\n")
            msgs = streaming.ws_messages(sock, rest)
        finally:
            sock.close()
        data = b"".join(d for ch, d in msgs if ch == 0)
        self.assertIn(b"200 OK", data, (who, msgs))
        return 200

    def test_ten_users_forwarding_a_session_each_leave_others_their_ports(self):
        sessions, held = [], {}
        try:
            for who in USERS:
                got = self.forward(who, PORTS)
                held[who] = isinstance(got, tuple)
                if held[who]:
                    sessions.append(got[0])
            got = {who: self.fetch(who) for who in ("eleventh", "admin")}
            self.assertEqual(got, {"eleventh": 200, "admin": 200}, held)
            # The first users held a session's worth each, the last ones
            # met the users' part.
            self.assertTrue(held[USERS[0]], held)
            self.assertFalse(held[USERS[-1]], held)
        finally:
            for s in sessions:
                s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
