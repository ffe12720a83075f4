"""A token webhook on the real unicorv binary, a stand-in that holds the
calls for tokens "fresh-*" unanswered, authenticates "good-*" as the
user "reviewed" (bound to the view role) and refuses the rest.

200 GETs without a client certificate, each on a connection of its own
with a fresh token, must each be reviewed. The review's call is made from
the event loops and the request waits holding no handler thread: once the
webhook holds every call, the process has fewer than 48 `api-handler`
threads, and the administrator's, a component's (the scheduler's
identity) and an ordinary user's small lists are answered meanwhile; each
flooding request is answered 401 once its call's time-out (30 s) passed.
Before, each waiting review held a thread of its own (one started per
request past the 32 of the budget).

The same for 100 POSTs with a fresh token each whose body follows its
header (Expect: 100-continue): the body is read first, holding no thread
(the server asks for it at once), then the review waits as a GET's does,
and each is answered 401 once its call's time-out passed. Before, the
server asked the webhook before the body, each request holding a thread
of its own until the call's time-out, and sent no 100 Continue.

A token the webhook authenticates is served as its user, over HTTP/1.1 and
HTTP/2 (curl), its body's create too, and its answer is kept: the same
token again makes no call; a refused one gets 401."""
import os
import socket
import ssl
import subprocess
import tempfile
import unittest

from lib import bigmaps, threads
from lib.review_hook import ReviewHook
from lib.wait import until

REQUESTS = 200
BODIES = 100
FEW_THREADS = 48


def review_status(token):
    if token.startswith("good-"):
        return {"authenticated": True, "user": {"username": "reviewed", "groups": ["reviewers"]}}
    return {"authenticated": False}


class TokenReviewsTest(bigmaps.ViewersTest):
    VIEWERS = ("system:corv-scheduler", "fifth", "reviewed")

    @classmethod
    def setUpClass(cls):
        cls.hook = ReviewHook("TokenReview", lambda spec: spec["token"], lambda token: token.startswith("fresh-"),
                              review_status, REQUESTS)
        cls.conf_dir = tempfile.TemporaryDirectory()
        config = os.path.join(cls.conf_dir.name, "hook.corvconfig")
        with open(config, "w") as f:
            f.write(cls.hook.config("authenticate"))
        cls.ARGS = ("--extra-config", "apiserver.Authentication.WebHook.ConfigFile=" + config)
        try:
            super().setUpClass()
        except BaseException:
            cls.hook.close()
            cls.conf_dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.hook.close()
        cls.conf_dir.cleanup()

    def test_reviews_waiting_on_a_silent_webhook_hold_no_handler_thread(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        conns = []
        try:
            for i in range(REQUESTS):
                raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=120)
                s = ctx.wrap_socket(raw, server_hostname="localhost")
                s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer fresh-%d\r\n\r\n"
                           % (self.SMALL, i)).encode())
                conns.append(s)
            until("the webhook to hold every review", lambda: self.hook.count("fresh-") >= REQUESTS, 60)
            held = threads.named(self.u.proc.pid, "api-handler")
            self.assertLess(held, FEW_THREADS)
            self.assert_others_answered([self.SMALL], 2)
            for s in conns:
                head = b""
                while b"\r\n" not in head:
                    d = s.recv(4096)
                    if not d:
                        break
                    head += d
                self.assertTrue(head.startswith(b"HTTP/1.1 401"), head[:200])
        finally:
            for s in conns:
                s.close()

    def post_after_continue(self, ctx, token, name):
        """A create whose body goes once the server asked for it; gives the
        connection and the first answer the server sent."""
        body = '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"%s"}}' % name
        raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=120)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(("POST /api/v1/namespaces/small/configmaps HTTP/1.1\r\nHost: localhost\r\n"
                   "Authorization: Bearer %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                   "Expect: 100-continue\r\n\r\n" % (token, len(body))).encode())
        first = bigmaps.read_head(s)
        if first.startswith(b"HTTP/1.1 100"):
            s.sendall(body.encode())
        return s, first

    def test_bodies_of_tokens_waiting_on_a_silent_webhook_are_read_first_and_hold_no_thread(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        conns = []
        try:
            for i in range(BODIES):
                s, first = self.post_after_continue(ctx, "fresh-body-%d" % i, "held-%d" % i)
                conns.append(s)
                self.assertTrue(first.startswith(b"HTTP/1.1 100 Continue"), first[:200])
            until("the webhook to hold every review", lambda: self.hook.count("fresh-body-") >= BODIES, 60)
            held = threads.named(self.u.proc.pid, "api-handler")
            self.assertLess(held, FEW_THREADS)
            self.assert_others_answered([self.SMALL], 2)
            for s in conns:
                got = b""
                while b"HTTP/1.1 401" not in got:
                    d = s.recv(4096)
                    if not d:
                        break
                    got += d
                self.assertIn(b"HTTP/1.1 401", got, got[:300])
        finally:
            for s in conns:
                s.close()

    def test_a_token_the_webhook_authenticates_is_served_and_its_answer_kept(self):
        ca = self.u.cert("ca.crt")
        ctx = ssl.create_default_context(cafile=ca)
        cases = [
            # (token, HTTP/2, status, calls for the token once answered)
            ("good-1", False, 200, 1),
            ("good-1", False, 200, 1),
            ("good-1", True, 200, 1),
            ("good-2", True, 200, 1),
            ("bad-1", False, 401, 1),
        ]
        for token, h2, status, calls in cases:
            with self.subTest(token=token, h2=h2):
                if h2:
                    out = subprocess.run(
                        ["curl", "-sS", "--http2", "--cacert", ca, "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                         "-H", "Authorization: Bearer " + token,
                         "https://localhost:%d%s" % (self.u.port, self.SMALL)],
                        capture_output=True, text=True, timeout=60, check=True).stdout.split()
                    self.assertEqual(out, [str(status), "2"])
                else:
                    s = socket.create_connection(("127.0.0.1", self.u.port), timeout=60)
                    with ctx.wrap_socket(s, server_hostname="localhost") as t:
                        t.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\n"
                                   "Connection: close\r\n\r\n" % (self.SMALL, token)).encode())
                        got = b""
                        while True:
                            d = t.recv(65536)
                            if not d:
                                break
                            got += d
                    self.assertTrue(got.startswith(b"HTTP/1.1 %d" % status), got[:300])
                    if status == 200:
                        self.assertIn(b'"kind":"ConfigMapList"', got)
                self.assertEqual(self.hook.count(token), calls)

    def test_a_body_whose_token_the_webhook_reviews_is_created_after_it(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        bigmaps.bind_view(self.u, "reviewed-edits", ["reviewed"], role="edit")
        cases = [
            # (token, status, calls for the token once answered)
            ("good-body-1", 201, 1),
            ("bad-body-1", 401, 1),
        ]
        for token, status, calls in cases:
            with self.subTest(token=token):
                tries = []

                def answered():
                    s, first = self.post_after_continue(ctx, token, "made-%d" % len(tries))
                    with s:
                        # Read first, or refused unread: the same answer.
                        tries.append(bigmaps.read_head(s) if first.startswith(b"HTTP/1.1 100") else first)
                    # The role binding reaches the authorizer through an informer.
                    return not tries[-1].startswith(b"HTTP/1.1 403")
                until("the create answered", answered, 30)
                self.assertTrue(tries[-1].startswith(b"HTTP/1.1 %d" % status), tries[-1][:300])
                self.assertEqual(self.hook.count(token), calls)


if __name__ == "__main__":
    unittest.main()
