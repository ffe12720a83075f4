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

A token the webhook authenticates is served as its user, over HTTP/1.1 and
HTTP/2 (curl), and its answer is kept: the same token again makes no call;
a refused one gets 401."""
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


if __name__ == "__main__":
    unittest.main()
