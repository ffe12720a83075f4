"""An OpenID Connect issuer that takes each fetch, sends the head of its
answer and one byte, and then nothing more, on the real unicorv binary.

Tokens that need the issuer's keys wait for the fetch under way and share
its end: each fetch ends at its time-out (30 s), so every such token is
answered 401, and the issuer is asked fewer times than there were tokens.
An administrator's, a component's and an ordinary user's lists are answered
meanwhile. Before, the first fetch held the lock every such token waits on
for as long as the issuer stayed silent: no token was ever answered."""
import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from lib import bigmaps

TOKENS = 8
# A token of the JSON web token's shape; its key is the issuer's to give.
TOKEN = "eyJhbGciOiJFUzI1NiJ9.e30.c2ln"


class StalledIssuer:
    """Counts the fetches; each gets a head and "{" and then waits until
    close()."""

    def __init__(self, workdir):
        cert, key = os.path.join(workdir, "issuer.crt"), os.path.join(workdir, "issuer.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=issuer", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        self.ca_file = cert
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.calls = 0
        issuer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with issuer.lock:
                    issuer.calls += 1
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "100")
                    self.end_headers()
                    self.wfile.write(b"{")
                    self.wfile.flush()
                except OSError:
                    return
                issuer.released.wait()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return self.calls

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class StalledIssuerTest(bigmaps.ViewersTest):
    VIEWERS = ("system:corv-scheduler", "fifth")

    @classmethod
    def setUpClass(cls):
        cls.work_dir = tempfile.TemporaryDirectory()
        cls.issuer = StalledIssuer(cls.work_dir.name)
        prefix = "apiserver.Authentication.OIDC."
        cls.ARGS = ("--extra-config", prefix + "IssuerURL=" + cls.issuer.url,
                    "--extra-config", prefix + "ClientID=unicorv",
                    "--extra-config", prefix + "CAFile=" + cls.issuer.ca_file,
                    "--extra-config", prefix + "UsernameClaim=sub")
        try:
            super().setUpClass()
        except BaseException:
            cls.issuer.close()
            cls.work_dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.issuer.close()
        cls.work_dir.cleanup()

    def test_tokens_behind_a_stalled_issuer_are_refused_at_the_fetchs_time_out(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        conns = []
        try:
            for _ in range(TOKENS):
                # Past two fetches' time-outs, far short of one per token.
                raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=100)
                s = ctx.wrap_socket(raw, server_hostname="localhost")
                s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\n\r\n"
                           % (self.SMALL, TOKEN)).encode())
                conns.append(s)
            self.assert_others_answered([self.SMALL], 2)
            for s in conns:
                head = bigmaps.read_head(s)
                self.assertTrue(head.startswith(b"HTTP/1.1 401"), head[:200])
            self.assertGreaterEqual(self.issuer.count(), 1)
            self.assertLess(self.issuer.count(), TOKENS, "each token fetched on its own")
        finally:
            for s in conns:
                s.close()


if __name__ == "__main__":
    unittest.main()
