"""A token webhook that takes each call and never answers, on the real
unicorv binary: 200 GETs without a client certificate, each on a
connection of its own with a bearer token never seen before, so each must
be reviewed by the webhook. The review's call is made from the event
loops and the request waits holding no handler thread: once the webhook
holds every call, the process has fewer than 48 `api-handler` threads,
and the administrator's, a component's (the scheduler's identity) and an
ordinary user's small lists are answered meanwhile; each flooding request
is answered 401 once its call's time-out (30 s) passed. Before, each
waiting review held a thread of its own (one started per request past the
32 of the budget)."""
import os
import tempfile
import socket
import ssl
import threading
import unittest

from lib import bigmaps, threads
from lib.wait import until

REQUESTS = 200
FEW_THREADS = 48

CORVCONFIG = """apiVersion: v1
kind: Config
clusters:
- name: hook
  cluster:
    server: http://%s/authenticate
users:
- name: api
contexts:
- name: hook
  context: {cluster: hook, user: api}
current-context: hook
"""


class SilentHook:
    """Accepts every connection and holds it unread."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(REQUESTS)
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)

    def calls(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


class TokenReviewsTest(bigmaps.ViewersTest):
    VIEWERS = ("system:corv-scheduler", "fifth")

    @classmethod
    def setUpClass(cls):
        cls.hook = SilentHook()
        cls.conf_dir = tempfile.TemporaryDirectory()
        config = os.path.join(cls.conf_dir.name, "hook.corvconfig")
        with open(config, "w") as f:
            f.write(CORVCONFIG % ("127.0.0.1:%d" % cls.hook.sock.getsockname()[1]))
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
        calls_before = self.hook.calls()
        conns = []
        try:
            for i in range(REQUESTS):
                raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=120)
                s = ctx.wrap_socket(raw, server_hostname="localhost")
                s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer fresh-%d\r\n\r\n"
                           % (self.SMALL, i)).encode())
                conns.append(s)
            until("the webhook to hold every review", lambda: self.hook.calls() - calls_before >= REQUESTS, 60)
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


if __name__ == "__main__":
    unittest.main()
