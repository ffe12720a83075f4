"""The API server's plain-HTTP port on loopback (every caller the
superuser), on the real unicorv binary: 100 creates whose bodies are begun
and never finished, and 20 requests whose header is never finished.

The bodies are read on the connections' loops, holding no handler thread:
the process's threads serving that port stay under 16 (those of its pool,
`api-insecure`, and the server's default pool's `http-handler`), a get and
a create there are answered meanwhile, and the port's read time-outs (10 s
for a header, 60 s for a request) end every one of the 120. Before, each
body held a handler thread of the port while it waited, with no deadline:
the pool's 60 threads were all taken, the get waited past its client's
minute, and none of them ever ended."""
import http.client
import json
import select
import socket
import unittest

from lib import threads
from lib.apiproc import Unicorv
from lib.ports import reserve_port
from lib.wait import until

BODIES, HEADERS = 100, 20
PATH = "/api/v1/namespaces/default/configmaps"
STALLED_BODY = (b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1000000\r\n\r\n{\"data\":")
STALLED_HEADER = b"GET /api/v1/namespaces HTTP/1.1\r\nHost: localhost\r\n"
# The read time-out (60 s) and room for a loaded machine.
ENDED_WITHIN = 60 + 120


def port_threads(pid):
    """The threads of the port's own pool, and of the default pool the
    port's server had before (the process's other servers have some)."""
    return threads.named(pid, "api-insecure"), threads.named(pid, "http-handler")


class InsecurePortTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.port = reserve_port()
        try:
            cls.u.start("--extra-config", "apiserver.InsecureServing.BindPort=%d" % cls.port)
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            c.request(method, path, body=json.dumps(body) if body is not None else None,
                      headers={"Content-Type": "application/json", "Accept": "application/json"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def test_unfinished_requests_hold_no_thread_and_end(self):
        conns = []
        _, others = port_threads(self.u.proc.pid)
        try:
            for data in [STALLED_BODY] * BODIES + [STALLED_HEADER] * HEADERS:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
                conns.append(s)
                s.sendall(data)
            status, body = self.request("GET", "/api/v1/namespaces/default")
            self.assertEqual(status, 200, body[:300])
            status, body = self.request("POST", PATH, {"apiVersion": "v1", "kind": "ConfigMap",
                                                       "metadata": {"name": "meanwhile"}})
            self.assertEqual(status, 201, body[:300])
            seen = []

            def few():
                # A burst's idle threads end after 2 s.
                seen.append(port_threads(self.u.proc.pid))
                return sum(seen[-1]) - others < 16
            try:
                until("the port's handler threads to fall below 16", few, 60, pause=0.5)
            except AssertionError as e:
                raise AssertionError("%s: (pool, default pool) %r, %d before" % (e, seen[-6:], others)) from None
            open_ = set(conns)

            def ended():
                for s in select.select(list(open_), [], [], 0)[0] if open_ else []:
                    try:
                        while s.recv(65536):
                            pass
                    except OSError:
                        pass
                    open_.discard(s)
                return not open_
            until("the port's read time-outs to end every unfinished request", ended, ENDED_WITHIN, pause=1)
        finally:
            for s in conns:
                s.close()


if __name__ == "__main__":
    unittest.main()
