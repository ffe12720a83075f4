"""Four users with the edit role each begin 32 creates of 4 MiB on the real
unicorv binary and send 3 MiB of each, then nothing more: the API server
reads such bodies on its connections' loops, each holding its bytes of the
server's body budget (256 MiB) until it is whole. Together they would hold
all of it. Meanwhile an administrator's create, a component's (the
scheduler's own identity) and a fifth user's, each a body of a little under 1 MiB sent once
the server asked for it ("Expect: 100-continue"), are each answered 201:
a user holds at most its share of the budget, a part is kept for
administrators and components, and the last part of what users share is
for a user holding little."""
import json
import select
import socket
import threading
import unittest

from lib import bigmaps
from lib.wait import until

MB = 1 << 20
USERS = ["sender-%d" % i for i in range(4)]
BODIES_PER_USER = 32
DECLARED = 4 * MB
SENT = 3 * MB
# Under a step of the budget (1 MiB): what a user holding little may send.
SMALL_DATA = 1000 * 1000
NS = "bytes"
PATH = "/api/v1/namespaces/%s/configmaps" % NS


def tls(port, ctx):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60), server_hostname="localhost")
    return s


def head(path, length, expect=False):
    return ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
            "Content-Length: %d\r\n%s\r\n" % (path, length, "Expect: 100-continue\r\n" if expect else "")).encode()


class BodyBytesTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.u.namespace(NS)
        bigmaps.bind_view(cls.u, NS + "-edit", list(cls.VIEWERS), role="edit")
        ctx = cls.contexts["fifth"]
        until("the edit binding to take",
              lambda: cls.create(ctx, "probe")[0] == 201, 60)

    @classmethod
    def create(cls, ctx, name):
        """A small create whose body goes once the server asks for it: the
        status and the answer's head."""
        body = json.dumps({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name},
                           "data": {"blob": "x" * SMALL_DATA}}).encode()
        s = tls(cls.u.port, ctx)
        try:
            s.sendall(head(PATH, len(body), expect=True))
            first = bigmaps.read_head(s)
            if not first.startswith(b"HTTP/1.1 100"):
                return int(first.split(b" ", 2)[1]), first.decode("latin-1")
            s.sendall(body)
            answer = first.partition(b"\r\n\r\n")[2]
            if b"\r\n\r\n" not in answer:
                answer += bigmaps.read_head(s)
            return int(answer.split(b" ", 2)[1]), answer.decode("latin-1")
        except OSError as e:
            return 0, "the connection failed: %r" % e  # refused and closed while the body went
        finally:
            s.close()

    def test_four_users_stalled_bodies_leave_room_for_others(self):
        chunk = b" " * SENT
        conns, sent, lock = [], [], threading.Lock()

        def begin(user, i):
            s = tls(self.u.port, self.contexts[user])
            with lock:
                conns.append(s)
            try:
                s.sendall(head(PATH, DECLARED) + chunk)
            except OSError:
                pass  # refused on the way: its answer is read below
            with lock:
                sent.append(s)

        threads = [threading.Thread(target=begin, args=(u, i), daemon=True)
                   for u in USERS for i in range(BODIES_PER_USER)]
        for t in threads:
            t.start()
        refused = set()
        try:
            def settled():
                # Every body sent as far as it goes, and the server refusing
                # the ones past a bound.
                with lock:
                    done = len(sent) == len(threads)
                    ready = [s for s in conns if s not in refused]
                if ready:
                    for s in select.select(ready, [], [], 0)[0]:
                        refused.add(s)
                return done and refused
            until("the bodies sent and some refused", settled, 60, pause=0.1)
            for who, ctx in (("the administrator", self.u.context()),
                             ("the scheduler", self.contexts["system:corv-scheduler"]),
                             ("a fifth user", self.contexts["fifth"])):
                status, text = self.create(ctx, "small-" + who.split()[-1])
                self.assertEqual(status, 201, "%s: %s" % (who, text))
        finally:
            for s in conns:
                s.close()
            for t in threads:
                t.join(60)


if __name__ == "__main__":
    unittest.main()
