"""One user with the edit role opens 16 WebSocket execs through the API
server whose command leaves a background child holding its output
(`sleep 60 &`), on the real unicorv binary with the pods on the test bed's
private engine. The engine ends such an exec's streams late, one session of
a container at a time. Another user's exec in another pod, started while
all 16 are open, gets its command's status and a normal close while most
of them are still open: the node agent holds no exec's end behind another
user's lingering sessions."""
import json
import sys
import threading
import unittest

from lib import bigmaps, node, streaming
from lib.node import BUSYBOX
from session_threads_test import BINARY, Reader, command, send

LINGER_POD, OTHER_POD = "linger", "other"
LINGERING = 16
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&"


class LingeringExecsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        for pod in (LINGER_POD, OTHER_POD):
            node.running_pod(cls.u, pod, [
                {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
        users = bigmaps.allowed_users(cls.u, cls.work.name, "lingering-edit", ["lingerer", "other"],
                                      "/api/v1/namespaces/default/pods/" + OTHER_POD, role="edit")
        cls.lingerer, cls.other = users["lingerer"], users["other"]

    def open(self, ctx, pod, query):
        sock, proto, rest = streaming.ws_upgrade(ctx, self.u.port, EXEC % pod + query, BINARY)
        self.assertEqual(proto, BINARY)
        return sock, Reader(sock, rest, False)

    def test_an_exec_ends_while_another_users_lingering_execs_are_open(self):
        lock = threading.Lock()
        ended = []  # the lingering sessions' ends, in order
        socks, readers = [], []

        def drain(i, r):
            msgs, code = r.rest_of_session()
            with lock:
                ended.append((i, code, [d for ch, d in msgs if ch == 3]))
        try:
            for i in range(LINGERING):
                sock, r = self.open(self.lingerer, LINGER_POD,
                                    command("sh", "-c", "sleep 60 & echo up") + "&stdout=1&stderr=1")
                sock.settimeout(300)  # they end one by one, seconds apart
                socks.append(sock)
                t = threading.Thread(target=drain, args=(i, r), daemon=True)
                t.start()
                readers.append(t)
            sock, r = self.open(self.other, OTHER_POD,
                                command("sh", "-c", "head -c 3; exit 7") + "&stdin=1&stdout=1&stderr=1")
            socks.append(sock)
            send(sock, 0, b"abc")
            msgs, code = r.rest_of_session()
            with lock:
                before = list(ended)
            print("the other user's exec ended after %d of %d lingering sessions" % (len(before), LINGERING),
                  file=sys.stderr)
            self.assertEqual(code, 1000, msgs)
            self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"abc", msgs)
            statuses = [json.loads(d) for ch, d in msgs if ch == 3]
            self.assertEqual([s["details"]["causes"] for s in statuses],
                             [[{"reason": "ExitCode", "message": "7"}]], msgs)
            self.assertLess(len(before), LINGERING // 2,
                            "the other user's exec ended only after these lingering ones: %r" % before)
            # The lingering sessions still end, each with its status.
            for t in readers:
                t.join()
            self.assertEqual(sorted(i for i, _, _ in ended), list(range(LINGERING)))
            for i, code, st in ended:
                self.assertEqual((code, [json.loads(d)["status"] for d in st]), (1000, ["Success"]), i)
        finally:
            for s in socks:
                s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
