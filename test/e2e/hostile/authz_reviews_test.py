"""An authorization webhook (after Node and RBAC) on the real unicorv
binary, a stand-in that holds the reviews for users "flood-*", "posing-*"
and "writing-*" unanswered until released (then refuses them), allows the
users "hooked" and "poser" and refuses the rest with a reason of its own.

Ten users without RBAC rights send 80 GETs of one named object, each on a
connection of its own. The review's call is made from the event loops and
the request waits holding no handler thread: once the webhook holds every
call, the process has fewer than 48 `api-handler` threads, and the
administrator's, a component's (the scheduler's identity) and an eleventh
user's small lists are answered meanwhile; once released, each flooding
request is answered 403 with the webhook's reason. Before, each waiting
review held a thread of its own (one started per request past the 32 of
the budget).

The same for the checks that a requester may impersonate whom its
Impersonate-* headers name: ten users without RBAC rights each send 8 GETs
impersonating "fifth", the webhook holds those reviews, and the process
still has fewer than 48 `api-handler` threads and answers the others;
once released, each is answered 403 with the webhook's reason. Before,
each held a thread of its own. And for 80 creates whose body follows the
header (Expect: 100-continue): the body is read first, holding no thread
(the server asks for it at once), then the review waits as a GET's does.
Before, the server asked the webhook before the body, on a thread, and
sent no 100 Continue.

Users RBAC allows are served without a review; the webhook's answers are
kept (allowed and refused alike), over HTTP/1.1 and HTTP/2 (curl); a user
the webhook lets impersonate another user and group is served as them,
each check asked in turn."""
import os
import socket
import subprocess
import tempfile
import threading
import unittest

from lib import bigmaps, threads
from lib.review_hook import ReviewHook
from lib.wait import until

USERS, EACH = 10, 8
FEW_THREADS = 48
NAMED = "/api/v1/namespaces/small/configmaps/big-0"
REASON = "the hook says no"


def review_status(user):
    if user in ("hooked", "poser"):
        return {"allowed": True}
    return {"allowed": False, "reason": REASON}


class AuthzReviewsTest(bigmaps.ViewersTest):
    VIEWERS = ("system:corv-scheduler", "fifth")

    @classmethod
    def setUpClass(cls):
        cls.posing = threading.Event()
        cls.writing = threading.Event()

        def hold(user):
            if user.startswith("posing-"):
                return cls.posing
            if user.startswith("writing-"):
                return cls.writing
            return user.startswith("flood-")
        cls.hook = ReviewHook("SubjectAccessReview", lambda spec: spec.get("user", ""), hold, review_status,
                              USERS * EACH, answer_held=True)
        cls.conf_dir = tempfile.TemporaryDirectory()
        config = os.path.join(cls.conf_dir.name, "hook.corvconfig")
        with open(config, "w") as f:
            f.write(cls.hook.config("authorize"))
        cls.ARGS = ("--extra-config", "apiserver.Authorization.Mode=Node,RBAC,Webhook",
                    "--extra-config", "apiserver.Authorization.WebhookConfigFile=" + config)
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

    def held_then_refused(self, prefix, send, release, refusal):
        """Each of USERS users named `prefix`-N sends EACH requests (`send`
        writes one on a connection) whose reviews the webhook holds: few
        handler threads while it holds them, the others answered; once
        `release` is set, each is refused 403 with `refusal(N)` in it."""
        conns = []
        try:
            for i in range(USERS):
                ctx = self.context_for("%s-%d" % (prefix, i))
                for _ in range(EACH):
                    raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=120)
                    s = ctx.wrap_socket(raw, server_hostname="localhost")
                    conns.append(s)
                    send(s)
            until("the webhook to hold every review", lambda: self.hook.count(prefix + "-") >= USERS * EACH, 60)
            held = threads.named(self.u.proc.pid, "api-handler")
            self.assertLess(held, FEW_THREADS)
            self.assert_others_answered([self.SMALL], 2)
            release.set()
            for n, s in enumerate(conns):
                got = b""
                while True:
                    d = s.recv(65536)
                    if not d:
                        break
                    got += d
                self.assertTrue(got.startswith(b"HTTP/1.1 403"), got[:200])
                self.assertIn(refusal(n // EACH).encode(), got)
        finally:
            for s in conns:
                s.close()

    def test_reviews_waiting_on_a_silent_webhook_hold_no_handler_thread(self):
        def send(s):
            s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                       "Connection: close\r\n\r\n" % NAMED).encode())
        self.held_then_refused("flood", send, self.hook.released, lambda n: REASON)

    def test_impersonation_checks_waiting_on_a_silent_webhook_hold_no_handler_thread(self):
        def send(s):
            s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                       "Impersonate-User: fifth\r\nConnection: close\r\n\r\n" % NAMED).encode())
        self.held_then_refused(
            "posing", send, self.posing,
            lambda n: 'User "posing-%d" cannot impersonate users at the cluster scope.: "%s"' % (n, REASON))

    def test_creates_waiting_on_a_silent_webhook_have_their_body_read_first_and_hold_no_thread(self):
        body = '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"written"}}'

        def send(s):
            s.sendall(("POST /api/v1/namespaces/small/configmaps HTTP/1.1\r\nHost: localhost\r\n"
                       "Content-Type: application/json\r\nContent-Length: %d\r\nExpect: 100-continue\r\n"
                       "Connection: close\r\n\r\n" % len(body)).encode())
            first = bigmaps.read_head(s)
            self.assertTrue(first.startswith(b"HTTP/1.1 100 Continue"), first[:200])
            s.sendall(body.encode())
        self.held_then_refused(
            "writing", send, self.writing,
            lambda n: 'User "writing-%d" cannot create configmaps in the namespace "small".: "%s"' % (n, REASON))

    def test_the_webhook_is_asked_after_rbac_and_its_answers_kept(self):
        ca = self.u.cert("ca.crt")
        for u in ("hooked", "refused"):
            self.context_for(u)
        cases = [
            # (user, HTTP/2, status, reviews for the user once answered)
            ("fifth", False, 200, 0),
            ("hooked", False, 200, 1),
            ("hooked", False, 200, 1),
            ("hooked", True, 200, 1),
            ("refused", True, 403, 1),
            ("refused", False, 403, 1),
        ]
        for user, h2, status, calls in cases:
            with self.subTest(user=user, h2=h2):
                out = subprocess.run(
                    ["curl", "-sS", "--http2" if h2 else "--http1.1", "--cacert", ca,
                     "--cert", os.path.join(self.work.name, user + ".crt"),
                     "--key", os.path.join(self.work.name, user + ".key"),
                     "-w", "\n%{http_code} %{http_version}",
                     "https://localhost:%d%s" % (self.u.port, NAMED)],
                    capture_output=True, text=True, timeout=60, check=True).stdout
                body, _, tail = out.rpartition("\n")
                self.assertEqual(tail.split(), [str(status), "2" if h2 else "1.1"])
                if status == 403:
                    self.assertIn(REASON, body)
                    self.assertIn('User "%s" cannot get' % user, body)
                self.assertEqual(self.hook.count(user), calls)

    def test_impersonation_the_webhook_allows_is_served_as_whom_it_names(self):
        ca = self.u.cert("ca.crt")
        for u in ("poser", "refuser"):
            self.context_for(u)
        cases = [
            # (requester, impersonation headers, HTTP/2, status, text in the answer,
            #  reviews for the requester once answered)
            ("poser", ["Impersonate-User: fifth"], False, 200, '"kind": "ConfigMap"', 1),
            ("poser", ["Impersonate-User: fifth", "Impersonate-Group: viewers"], True, 200, '"kind": "ConfigMap"', 2),
            ("poser", ["Impersonate-User: fifth", "Impersonate-Group: viewers", "Impersonate-Group: others"],
             False, 200, '"kind": "ConfigMap"', 3),
            ("refuser", ["Impersonate-User: fifth"], True, 403,
             'User "refuser" cannot impersonate users at the cluster scope.: "%s"' % REASON, 1),
            ("refuser", ["Impersonate-User: fifth", "Impersonate-Group: viewers"], False, 403,
             'User "refuser" cannot impersonate users at the cluster scope.: "%s"' % REASON, 1),
        ]
        for user, headers, h2, status, text, calls in cases:
            with self.subTest(user=user, headers=headers, h2=h2):
                cmd = ["curl", "-sS", "--http2" if h2 else "--http1.1", "--cacert", ca,
                       "--cert", os.path.join(self.work.name, user + ".crt"),
                       "--key", os.path.join(self.work.name, user + ".key"),
                       "-w", "\n%{http_code} %{http_version}"]
                for h in headers:
                    cmd += ["-H", h]
                out = subprocess.run(cmd + ["https://localhost:%d%s" % (self.u.port, NAMED)],
                                     capture_output=True, text=True, timeout=60, check=True).stdout
                body, _, tail = out.rpartition("\n")
                self.assertEqual(tail.split(), [str(status), "2" if h2 else "1.1"])
                self.assertIn(text, body)
                self.assertEqual(self.hook.count(user), calls)


if __name__ == "__main__":
    unittest.main()
