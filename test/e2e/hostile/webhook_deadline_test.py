"""A token webhook that takes each call and never answers, on the real
unicorv binary: 100 requests with a bearer token each (no other credential)
and a body begun but never finished. A token the webhook must review waits
for no review before its body: the body is read first on the loops, as
its sender's share (32 bodies from one address), so the process's
`api-handler` threads stay fewer than 48, the administrator is answered,
the 68 bodies past the share get 429 at once, the webhook gets no call
(the review would follow the whole body), and the other 32 end at the
body's read time-out (60 s). Before, each held a handler thread while the
authenticator waited for the webhook (100 threads for 100 such requests),
until the webhook's own 30 s time-out ended the call."""
import os
import select
import socket
import ssl
import tempfile
import unittest

from lib import threads
from lib.apiproc import Unicorv
from lib.wait import until

REQUESTS = 100
SHARE = 32  # bodies arriving at once from one sender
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

    def test_unfinished_bodies_of_token_users_are_read_first_holding_no_handler_thread(self):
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
            poll = select.poll()
            for s in conns:
                poll.register(s.fileno(), select.POLLIN)
            refused = set()

            def past_the_share_refused():
                for fd, _ in poll.poll(0):
                    refused.add(fd)
                    poll.unregister(fd)
                return len(refused) >= REQUESTS - SHARE
            until("the bodies past the sender's share to be refused", past_the_share_refused, 30)
            self.assertLess(threads.named(self.u.proc.pid, "api-handler"), FEW_THREADS)
            s, b = self.u.request("GET", "/api/v1/namespaces")
            self.assertEqual(s, 200, b)
            ended = []
            for s in conns:
                got = b""
                while True:
                    d = s.recv(4096)
                    if not d:
                        break
                    got += d
                ended.append(got[:len(b"HTTP/1.1 429")])
            self.assertEqual(sorted(ended), [b""] * SHARE + [b"HTTP/1.1 429"] * (REQUESTS - SHARE))
            self.assertLess(threads.named(self.u.proc.pid, "api-handler"), FEW_THREADS)
            self.silent.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="the webhook was called before the body was whole"):
                self.silent.accept()
        finally:
            for s in conns:
                s.close()


if __name__ == "__main__":
    unittest.main()
