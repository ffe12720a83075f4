"""Ten users allowed the node agent's port itself (nodes/proxy) each take
as many one-use exec URLs, then as many log follows, there as their share
lets them, on the real unicorv binary with the pod on the test bed's
private engine. Users other than administrators and the cluster's own
components, whether they call the port or come through the API server's
relays, hold three quarters of each of the agent's totals together, the
last of it for users holding few. So past that the ten are refused with
429 and Retry-After, and meanwhile an eleventh user's exec and follow on
the port, the administrator's exec and log through the API server, and
another user's through it are still answered."""
import http.client
import json
import unittest

from lib import bigmaps, node, streaming
from lib.node import BUSYBOX
from lib.wait import until

POD = "logger"
SCRIPT = "for i in 1 2 3; do echo line $i; done; while true; do echo tick; sleep 1; done"
DIRECT = ["caller-%d" % i for i in range(10)]
# A direct caller's share of the agent's unused one-use URLs: ten such
# shares are the agent's whole.
URLS = 100
# Ten times this is the agent's whole of streams, under a share each.
FOLLOWS = 100
EXEC = "/exec/default/%s/sh?command=true&output=1" % POD
FOLLOW = "/containerLogs/default/%s/c?follow=true" % POD


class DirectSharesTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", SCRIPT]},
            {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
        rbac = "/apis/rbac.authorization.cvz.internal/v1beta1/"
        s, b = cls.u.request("POST", rbac + "clusterroles", {
            "metadata": {"name": "agent-streams"},
            "rules": [{"apiGroups": [""], "resources": ["nodes/proxy"], "verbs": ["get", "create"]}]})
        assert s == 201, (s, b)
        callers = DIRECT + ["eleventh"]
        bigmaps.bind_view(cls.u, "agent-streams", callers, role="agent-streams")
        pod = "/api/v1/namespaces/default/pods/" + POD
        cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "direct-view", ["viewer"], pod)
        cls.ctxs.update(bigmaps.allowed_users(cls.u, cls.work.name, "direct-edit", ["editor"], pod, role="edit"))
        cls.ctxs["admin"] = cls.u.context()
        cls.agent_ctxs = {}
        for who in callers:
            ctx = bigmaps.user_context(cls.work.name, who, cls.u.cert("ca.crt"), cls.u.cert("ca.key"))
            ctx.check_hostname = False
            cls.agent_ctxs[who] = ctx
        # The agent asks the API server, whose authorizer reads bindings
        # through an informer.
        for who in callers:
            until("%s allowed on the agent's port" % who,
                  lambda: cls.agent(who, "GET", "/containerLogs/default/%s/c?tailLines=1" % POD)[0] == 200,
                  timeout=120)

    @classmethod
    def agent_conn(cls, who):
        return http.client.HTTPSConnection("127.0.0.1", cls.u.corvlet_port, context=cls.agent_ctxs[who], timeout=60)

    @classmethod
    def agent(cls, who, method, path):
        c = cls.agent_conn(who)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    @classmethod
    def get(cls, who, path):
        c = http.client.HTTPSConnection("127.0.0.1", cls.u.port, context=cls.ctxs[who], timeout=60)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def refused(self, who, what, r, body):
        self.assertEqual(r.status, 429, "%s's %s: %s" % (who, what, body))
        self.assertRegex(r.getheader("Retry-After") or "", r"^\d+$", "%s's 429: %s" % (who, body))

    def exec_through_api_server(self, who):
        """The status of a WebSocket exec through the API server; 200 once
        its command's output and success came whole."""
        try:
            sock, _, rest = streaming.ws_upgrade(
                self.ctxs[who], self.u.port,
                "/api/v1/namespaces/default/pods/%s/exec?container=sh&command=echo&command=hi&stdout=1" % POD,
                streaming.V4)
        except streaming.Refused as e:
            return e.status
        try:
            msgs = streaming.ws_messages(sock, rest)
        finally:
            sock.close()
        self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"hi\n", (who, msgs))
        self.assertEqual(json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"], "Success", (who, msgs))
        return 200

    def test_direct_callers_unused_exec_urls_leave_others_their_exec(self):
        issued = {}
        for who in DIRECT:
            issued[who] = 0
            c = self.agent_conn(who)
            try:
                for i in range(URLS):
                    c.request("POST", EXEC)
                    r = c.getresponse()
                    body = r.read().decode()
                    if r.status == 302:
                        issued[who] += 1
                    else:
                        self.refused(who, "exec %d" % i, r, body)
            finally:
                c.close()
        # The URLs count until their lifetime (60 s) ends: the others ask now.
        got = {"eleventh caller's exec on the port": self.agent("eleventh", "POST", EXEC)[0],
               "administrator's exec through the API server": self.exec_through_api_server("admin"),
               "editor's exec through the API server": self.exec_through_api_server("editor")}
        self.assertEqual(got, {"eleventh caller's exec on the port": 302,
                               "administrator's exec through the API server": 200,
                               "editor's exec through the API server": 200}, issued)
        # The first callers met a share of their own, the last ones the
        # users' part of the agent's URLs.
        self.assertEqual(issued[DIRECT[0]], URLS, issued)
        self.assertLess(issued[DIRECT[-1]], URLS, issued)
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_direct_callers_follows_leave_others_their_logs(self):
        follows = []
        try:
            held = {}
            for who in DIRECT:
                held[who] = 0
                for i in range(FOLLOWS):
                    c = self.agent_conn(who)
                    c.request("GET", FOLLOW)
                    r = c.getresponse()
                    if r.status == 200:
                        # Under way: the agent holds its place.
                        self.assertTrue(r.read1(64))
                        follows.append(c)
                        held[who] += 1
                        continue
                    body = r.read().decode()
                    c.close()
                    self.refused(who, "follow %d" % i, r, body)
            got = {}
            c = self.agent_conn("eleventh")
            try:
                c.request("GET", FOLLOW)
                r = c.getresponse()
                got["eleventh caller's follow on the port"] = r.status
                self.assertTrue(r.read1(64))
            finally:
                c.close()
            pod = "/api/v1/namespaces/default/pods/%s/" % POD
            for who in ("admin", "viewer"):
                s, body = self.get(who, pod + "log?container=c&tailLines=1")
                got["%s's log through the API server" % who] = s
                if s == 200:
                    # The last line, and any the container wrote while it
                    # was read (one a second): never the log's start.
                    lines = body.splitlines()
                    self.assertTrue(body.endswith("\n") and lines and set(lines) == {"tick"}, body)
            self.assertEqual(got, {"eleventh caller's follow on the port": 200,
                                   "admin's log through the API server": 200,
                                   "viewer's log through the API server": 200}, held)
            self.assertEqual(held[DIRECT[0]], FOLLOWS, held)
            self.assertLess(held[DIRECT[-1]], FOLLOWS, held)
        finally:
            for c in follows:
                c.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
