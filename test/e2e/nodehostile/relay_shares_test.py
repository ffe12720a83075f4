"""Ten users with the view role each follow one pod's log 100 times through
the API server, on the real unicorv binary with the pod on the test bed's
private engine. The API server relays them all to the node agent under its
own client certificate, naming the user each is for; the agent holds each
named user to a share of what it keeps for the API server's relays, and
keeps the last of that for users holding few streams. So the follows past
what the ten may hold are refused with 429 and Retry-After, and meanwhile
the administrator's `tailLines=1`, an eleventh viewer's log and another
user's WebSocket exec are still answered."""
import http.client
import json
import unittest

from lib import bigmaps, node, streaming
from lib.node import BUSYBOX

POD = "logger"
SCRIPT = "for i in 1 2 3; do echo line $i; done; while true; do echo tick; sleep 1; done"
VIEWERS = ["watcher-%d" % i for i in range(10)]
# A user's share at the agent: six users fill the named users' part.
FOLLOWS = 100


class RelaySharesTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", SCRIPT]},
            {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
        pod = "/api/v1/namespaces/default/pods/" + POD
        cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "relay-view", VIEWERS + ["viewer"], pod)
        cls.ctxs.update(bigmaps.allowed_users(cls.u, cls.work.name, "relay-edit", ["editor"], pod, role="edit"))
        cls.ctxs["admin"] = cls.u.context()

    @classmethod
    def conn(cls, who):
        return http.client.HTTPSConnection("127.0.0.1", cls.u.port, context=cls.ctxs[who], timeout=60)

    @classmethod
    def get(cls, who, path):
        c = cls.conn(who)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def test_viewers_following_a_log_leave_the_administrator_and_others_their_logs_and_exec(self):
        pod = "/api/v1/namespaces/default/pods/%s/" % POD
        follows = []
        try:
            refused = {}
            for who in VIEWERS:
                refused[who] = 0
                for i in range(FOLLOWS):
                    c = self.conn(who)
                    c.request("GET", pod + "log?container=c&follow=true")
                    r = c.getresponse()
                    if r.status == 200:
                        # Under way: the agent holds its place.
                        self.assertTrue(r.read1(64))
                        follows.append(c)
                        continue
                    body = r.read().decode()
                    c.close()
                    self.assertEqual(r.status, 429, "%s's follow %d: %s" % (who, i, body))
                    self.assertRegex(r.getheader("Retry-After") or "", r"^\d+$", "%s's 429: %s" % (who, body))
                    refused[who] += 1
            s, body = self.get("admin", pod + "log?container=c&tailLines=1")
            self.assertEqual(s, 200, body)
            self.assertTrue(body.endswith("\n") and body.count("\n") == 1, body)
            s, body = self.get("viewer", pod + "log?container=c&tailLines=1")
            self.assertEqual(s, 200, body)
            sock, proto, rest = streaming.ws_upgrade(
                self.ctxs["editor"], self.u.port, pod + "exec?container=sh&command=echo&command=hi&stdout=1",
                streaming.V4)
            try:
                msgs = streaming.ws_messages(sock, rest)
            finally:
                sock.close()
            self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"hi\n", msgs)
            self.assertEqual(json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"], "Success", msgs)
            # The first users met a share of their own at the agent, the
            # last ones the users' part of the relays.
            self.assertEqual(refused[VIEWERS[0]], 0, refused)
            self.assertGreater(refused[VIEWERS[-1]], 0, refused)
            self.assertLess(refused[VIEWERS[-1]], FOLLOWS, refused)
        finally:
            for c in follows:
                c.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
