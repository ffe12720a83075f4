"""A token webhook that takes each call and never answers, on the real
unicorv binary: 40 requests with a bearer token each (no other credential)
and a body begun but never finished. The server asks the authenticator
before it reads such a body, on a handler thread, where no request
deadline runs yet; the webhook's own time-out (30 s) ends each call, so
the process's `api-handler` threads fall back to fewer than 16 within 90 s,
and each request is answered 401 without its body. Before, each held its
thread for as long as the client stayed (60 threads still held after
130 s)."""
import os
import socket
import ssl
import tempfile
import unittest

from lib import threads
from lib.apiproc import Unicorv
from lib.wait import until

REQUESTS = 40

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


class WebhookDeadlineTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        # The kernel takes the webhook's connections; nobody reads them.
        self.silent = socket.socket()
        self.silent.bind(("127.0.0.1", 0))
        self.silent.listen(4 * REQUESTS)
        config = os.path.join(self.work.name, "hook.corvconfig")
        with open(config, "w") as f:
            f.write(CORVCONFIG % ("127.0.0.1:%d" % self.silent.getsockname()[1]))
        self.u = Unicorv()
        try:
            self.u.start("--extra-config", "apiserver.Authentication.WebHook.ConfigFile=" + config)
        except BaseException:
            self.u.close()
            raise

    def tearDown(self):
        self.u.close()
        self.silent.close()
        self.work.cleanup()

    def test_unfinished_bodies_of_token_users_end_at_the_webhooks_time_out(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        conns = []
        try:
            for i in range(REQUESTS):
                raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=120)
                s = ctx.wrap_socket(raw, server_hostname="localhost")
                s.sendall(("POST /api/v1/namespaces/default/configmaps HTTP/1.1\r\nHost: localhost\r\n"
                           "Authorization: Bearer token-%d\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000\r\n\r\n{" % i).encode())
                conns.append(s)
            until("the calls to be under way", lambda: threads.named(self.u.proc.pid, "api-handler") >= REQUESTS // 2,
                  30)
            s, b = self.u.request("GET", "/api/v1/namespaces")
            self.assertEqual(s, 200, b)
            threads.until_fewer(self.u.proc.pid, "api-handler", 16, "the handler threads to go back", 90)
            for s in conns[:3]:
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
