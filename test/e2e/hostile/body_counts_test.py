"""Twelve users with the edit role each begin 33 creates on the real unicorv
binary, small bodies of which they send a little and then nothing: the API
server reads such bodies on its connections' loops, each holding one of
the 512 places for bodies under way until it is whole (a user at most 32,
a quarter kept for administrators and components). Twelve users at their
share would hold every place the others have. Once each user has had a body
refused, a thirteenth user's create, the administrator's and a component's
(the scheduler's own identity), each sent once the server asked for it
("Expect: 100-continue"), are answered 201: the last places of what users
share are for a user with one body under way. Each of the twelve still has
its next body refused after them, so their bodies held their places
meanwhile."""
import json
import select
import socket
import threading
import unittest

from lib import bigmaps
from lib.wait import until

USERS = ["counted-%d" % i for i in range(12)]
SHARE = 32
# Small bodies: what fills is the count of bodies, not the bytes.
DECLARED = 64 << 10
SENT = 1 << 10
NS = "counts"
PATH = "/api/v1/namespaces/%s/configmaps" % NS


def tls(port, ctx):
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60), server_hostname="localhost")


def head(length, expect=False):
    return ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
            "Content-Length: %d\r\n%s\r\n" % (PATH, length, "Expect: 100-continue\r\n" if expect else "")).encode()


def status(data):
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0


class BodyCountsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["thirteenth", "system:corv-scheduler"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.u.namespace(NS)
        bigmaps.bind_view(cls.u, NS + "-edit", list(cls.VIEWERS), role="edit")
        until("the edit binding to take", lambda: cls.create(cls.contexts["thirteenth"], "probe")[0] == 201, 60)

    @classmethod
    def create(cls, ctx, name):
        """A small create whose body goes once the server asks for it: the
        status and the answer's head."""
        body = json.dumps({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name},
                           "data": {"k": "v"}}).encode()
        s = tls(cls.u.port, ctx)
        try:
            s.sendall(head(len(body), expect=True))
            first = bigmaps.read_head(s)
            if not first.startswith(b"HTTP/1.1 100"):
                return status(first), first.decode("latin-1")
            s.sendall(body)
            answer = first.partition(b"\r\n\r\n")[2]
            if b"\r\n\r\n" not in answer:
                answer += bigmaps.read_head(s)
            return status(answer), answer.decode("latin-1")
        finally:
            s.close()

    def test_twelve_users_at_their_share_of_bodies_leave_one_more_user_a_place(self):
        conns, lock = [], threading.Lock()
        refused = {u: [] for u in USERS}  # the statuses of each user's bodies answered

        def begin(user):
            s = tls(self.u.port, self.contexts[user])
            with lock:
                conns.append((user, s))
            try:
                s.sendall(head(DECLARED) + b" " * SENT)
            except OSError:
                pass  # refused on the way: its answer is read below

        def answered():
            with lock:
                ready = [s for _, s in conns]
            for s in select.select(ready, [], [], 0)[0] if ready else []:
                user = next(u for u, c in conns if c is s)
                with lock:
                    conns.remove((user, s))
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                refused[user].append(status(data))
                s.close()

        starts = [threading.Thread(target=begin, args=(u,), daemon=True) for u in USERS for _ in range(SHARE + 1)]
        for t in starts:
            t.start()
        held = []
        try:
            for t in starts:
                t.join(60)

            def each_refused():
                answered()
                return all(refused[u] for u in USERS)
            until("each user to have a body refused", each_refused, 60, pause=0.1)
            for u in USERS:
                self.assertEqual(set(refused[u]), {429}, u)
            for who, ctx in (("one more user", self.contexts["thirteenth"]),
                             ("the administrator", self.u.context()),
                             ("the scheduler", self.contexts["system:corv-scheduler"])):
                code, text = self.create(ctx, "small-" + who.split()[-1])
                self.assertEqual(code, 201, "%s: %s" % (who, text))
            # The twelve still hold their places: the next body of each is
            # refused at once.
            for u in USERS:
                s = tls(self.u.port, self.contexts[u])
                held.append(s)
                s.sendall(head(DECLARED) + b" " * SENT)
                self.assertEqual(status(bigmaps.read_head(s)), 429, u)
        finally:
            with lock:
                for _, s in conns:
                    s.close()
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
