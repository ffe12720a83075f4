"""An OpenID Connect issuer on the real unicorv binary that takes each
fetch, sends the head of its answer and one byte, and then nothing more
(while it is told to fail, it answers 503 at once instead).

100 GETs with a bearer token of the JSON web token's shape, each on a
connection of its own, once the first fetch failed: the first token's wait
starts a fetch from the event loops and the others join it, each holding
no handler thread. Once the server read every request, the process has
fewer than 16 `api-handler` threads (of the 32 of the budget), and the
administrator's, a component's (the scheduler's identity) and an ordinary
user's lists are answered while no token is yet. Each token is then
answered 401 at the fetch's time-out (30 s), and the issuer was asked that
once for all of them. Before, each waiting token held a handler thread
until the fetch ended: the 32 were held, and the others' requests queued
behind the tokens."""
import http.server
import os
import select
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from lib import bigmaps, threads
from lib.wait import until

TOKENS = 100
FEW_THREADS = 16
# A token of the JSON web token's shape; its key is the issuer's to give.
TOKEN = "eyJhbGciOiJFUzI1NiJ9.e30.c2ln"


class StalledIssuer:
    """Counts the fetches; while `failing` each gets 503, else a head and
    "{" and then nothing until close()."""

    def __init__(self, workdir):
        cert, key = os.path.join(workdir, "issuer.crt"), os.path.join(workdir, "issuer.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=issuer", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        self.ca_file = cert
        self.released = threading.Event()
        self.failing = threading.Event()
        self.failing.set()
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
                    if issuer.failing.is_set():
                        self.send_response(503)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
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


def unread_by_server(server_port, conns):
    """How many of `conns` (clients of 127.0.0.1:`server_port`) still have
    bytes the server has not read, by the server sockets' receive queues
    (/proc/net/tcp)."""
    ours = {s.getsockname()[1] for s in conns}
    unread = set(ours)
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) != server_port:
                continue
            port = int(remote.split(":")[1], 16)
            if port in ours and int(queues.split(":")[1], 16) == 0:
                unread.discard(port)
    return len(unread)


def answered(conns):
    """How many of `conns` have something to read (TLS 1.2: nothing comes
    after the handshake but the answer)."""
    poll = select.poll()
    for s in conns:
        poll.register(s.fileno(), select.POLLIN)
    return len(poll.poll(0))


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

    def send_token(self, ctx):
        # Past two fetches' time-outs, far short of one per token.
        raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=100)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\n\r\n"
                   % (self.SMALL, TOKEN)).encode())
        return s

    def test_tokens_behind_a_stalled_issuer_hold_no_handler_thread(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        # The background fetch at start-up fails at once; a first token's
        # 401 shows that no fetch is under way once the issuer stalls.
        until("the first fetch", lambda: self.issuer.count() >= 1, 60)
        with self.send_token(ctx) as probe:
            head = bigmaps.read_head(probe)
            self.assertTrue(head.startswith(b"HTTP/1.1 401"), head[:200])
        self.issuer.failing.clear()
        before = self.issuer.count()
        conns = []
        try:
            for _ in range(TOKENS):
                conns.append(self.send_token(ctx))
            until("the server to read every token's request", lambda: unread_by_server(self.u.port, conns) == 0, 60)
            until("the issuer to be asked", lambda: self.issuer.count() > before, 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", FEW_THREADS, "the waiting tokens' threads to go")
            self.assertEqual(answered(conns), 0, "a token was answered before its fetch ended")
            self.assert_others_answered([self.SMALL], 2)
            self.assertEqual(answered(conns), 0, "the others were answered after a waiting token")
            for s in conns:
                head = bigmaps.read_head(s)
                self.assertTrue(head.startswith(b"HTTP/1.1 401"), head[:200])
            self.assertEqual(self.issuer.count(), before + 1, "the tokens did not share one fetch")
        finally:
            for s in conns:
                s.close()


if __name__ == "__main__":
    unittest.main()
