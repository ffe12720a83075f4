"""A node whose agent takes every connection and never answers: four users
each proxy sixteen requests to it through the real unicorv binary
(/api/v1/nodes/NAME/proxy/...). The wait for the agent's answer head is
made on the process's event loops:

- once the stand-in holds all 64 connections, the process's handler
  threads ("api-handler") fall below half the pool while every request
  still waits (before, each wait held a handler thread outside the pool's
  count: the pool grew from a few threads to one a wait);
- meanwhile the administrator's, a component's (the scheduler's identity)
  and a fifth user's reads that need a handler thread are answered 200,
  and a fifth user's proxied request to an agent that answers gets its
  answer whole, over HTTP/1.1 and over HTTP/2 (curl);
- every waiting request ends with 504 "timeout awaiting response headers"
  once the head's deadline passed (before, they waited as long as the
  agent kept the connection), over HTTP/2 too.

The stand-ins listen on a non-loopback address of this machine: the API
server refuses loopback and link-local node addresses."""
import http.client
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from lib import bigmaps, threads
from lib.wait import until

USERS = ["proxying-%d" % i for i in range(4)]
PER_USER = 16
HANDLER_THREADS = 32
ONE = bigmaps.ViewersTest.SMALL + "/big-0"
# Reads of the others that are answered on a handler thread.
PROMPT_READS = [bigmaps.ViewersTest.SMALL, ONE + "?resourceVersion=0"]
TRIES = 3


def local_address():
    """A non-loopback address of this machine, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.250", 9))  # a UDP connect sends nothing
        addr = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if addr.startswith("127.") else addr


ADDR = local_address()


class Silent:
    """Takes every connection and its TLS handshake, reads the request's
    head, and then never answers; counts the connections it was sent a head
    on that the other side has not closed."""

    def __init__(self, addr, ctx):
        self.sock = socket.create_server((addr, 0), backlog=256)
        self.port = self.sock.getsockname()[1]
        self.ctx = ctx
        self.lock = threading.Lock()
        self.conns = []
        self.heads = 0
        self.open = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self._hold, args=(c,), daemon=True).start()

    def _hold(self, c):
        try:
            s = self.ctx.wrap_socket(c, server_side=True)
            with self.lock:
                self.conns.append(s)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        with self.lock:
            self.heads += 1
            self.open += 1
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
        with self.lock:
            self.open -= 1

    def taken(self):
        """How many requests' heads came."""
        with self.lock:
            return self.heads

    def held(self):
        """How many connections that sent a head are still open."""
        with self.lock:
            return self.open

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ("agent saw " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def node(name, port, addr=ADDR):
    return {"apiVersion": "v1", "kind": "Node", "metadata": {"name": name},
            "status": {"addresses": [{"type": "InternalIP", "address": addr}],
                       "daemonEndpoints": {"corvletEndpoint": {"Port": port}}}}


class Waits:
    """One proxied GET of `path` a client, each on its own connection,
    keeping its status and body."""

    def __init__(self, port, jobs, path):
        self.lock = threading.Lock()
        self.answers = []
        self.threads = [threading.Thread(target=self._run, args=(port, ctx, path), daemon=True) for ctx in jobs]
        for t in self.threads:
            t.start()

    def _run(self, port, ctx, path):
        c = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=300)
        try:
            c.request("GET", path)
            r = c.getresponse()
            answer = (r.status, r.read().decode())
        except (OSError, http.client.HTTPException) as e:
            answer = (None, repr(e))
        finally:
            c.close()
        with self.lock:
            self.answers.append(answer)

    def answered(self):
        with self.lock:
            return list(self.answers)

    def join(self):
        for t in self.threads:
            t.join(300)
        return self.answered()


class AgentStandIns:
    """Two node agent stand-ins for a test class whose API server trusts
    their certificate: `agent`, a TLS server of the handler class AGENT, and
    `silent`, which completes TLS, reads and never answers; add_nodes
    registers them as the nodes "answering" and "silent". They listen on
    ADDR."""
    AGENT = None
    ADDR = ADDR

    @classmethod
    def start_stand_ins(cls):
        cls.tmp = tempfile.mkdtemp(prefix="unicorv-agents-")
        cert, key = os.path.join(cls.tmp, "agent.crt"), os.path.join(cls.tmp, "agent.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=agent", "-addext", "subjectAltName=IP:" + cls.ADDR,
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        cls.agent = http.server.ThreadingHTTPServer((cls.ADDR, 0), cls.AGENT)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        cls.agent.socket = ctx.wrap_socket(cls.agent.socket, server_side=True)
        threading.Thread(target=cls.agent.serve_forever, daemon=True).start()
        cls.silent = Silent(cls.ADDR, ctx)
        cls.ARGS = ("--extra-config", "apiserver.CorvletConfig.CAFile=" + cert)

    @classmethod
    def add_nodes(cls):
        for name, port in (("silent", cls.silent.port), ("answering", cls.agent.server_address[1])):
            s, b = cls.u.request("POST", "/api/v1/nodes", node(name, port, cls.ADDR))
            assert s == 201, (s, b)

    @classmethod
    def stop_stand_ins(cls):
        cls.agent.shutdown()
        cls.silent.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stop_stand_ins()


@unittest.skipIf(ADDR is None, "no non-loopback address for the node agent stand-ins")
class ProxyHeadsTest(AgentStandIns, bigmaps.ViewersTest):
    AGENT = Agent
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    @classmethod
    def setUpClass(cls):
        cls.start_stand_ins()
        try:
            super().setUpClass()
        except BaseException:
            cls.stop_stand_ins()
            raise
        try:
            cls.add_nodes()
            s, b = cls.u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", {
                "metadata": {"name": "node-proxy"},
                "rules": [{"apiGroups": [""], "resources": ["nodes", "nodes/proxy"], "verbs": ["get"]}]})
            assert s == 201, (s, b)
            bigmaps.bind_view(cls.u, "node-proxy", USERS + ["fifth"], role="node-proxy")
            for u in USERS + ["fifth"]:
                until("nodes/proxy allowed for " + u,
                      lambda: bigmaps.status_of(cls.u.port, cls.contexts[u], "/api/v1/nodes/answering") == 200, 60)
        except BaseException:
            cls.tearDownClass()
            raise


    def get_http11(self, ctx, path):
        """Status and body of a GET over HTTP/1.1, read by the standard
        library's parser (a streamed answer comes chunked)."""
        sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.u.port), timeout=60),
                               server_hostname="localhost")
        try:
            sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
            res = http.client.HTTPResponse(sock)
            res.begin()
            return res.status, res.read()
        finally:
            sock.close()

    def curl_h2(self, path, ctx_files):
        cert, key = ctx_files
        return subprocess.Popen(
            ["curl", "-sS", "--http2", "--max-time", "300", "--cacert", self.u.cert("ca.crt"), "--cert", cert,
             "--key", key, "-o", "-", "-w", "\n%{http_version} %{http_code}", "https://localhost:%d%s" % (
                 self.u.port, path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_waits_for_a_silent_agent_hold_no_handler_thread_and_end_at_the_deadline(self):
        fifth = (os.path.join(self.work.name, "fifth.crt"), os.path.join(self.work.name, "fifth.key"))
        h2_wait = self.curl_h2("/api/v1/nodes/silent/proxy/over-h2", fifth)
        waits = Waits(self.u.port, [self.contexts[u] for u in USERS for _ in range(PER_USER)],
                      "/api/v1/nodes/silent/proxy/stats/summary")
        try:
            total = len(USERS) * PER_USER + 1
            until("the silent agent to hold every proxied request", lambda: self.silent.taken() >= total, 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the requests wait", 60)
            self.assertEqual(waits.answered(), [], "answered before the agent said anything")

            self.assert_others_answered(PROMPT_READS, TRIES)
            for ctx in (self.contexts["fifth"], self.u.context()):
                self.assertEqual(self.get_http11(ctx, "/api/v1/nodes/answering/proxy/a/b?c=d"),
                                 (200, b"agent saw /a/b?c=d"))
            h2 = self.curl_h2("/api/v1/nodes/answering/proxy/x/y", fifth)
            out, err = h2.communicate(timeout=120)
            self.assertEqual(out, "agent saw /x/y\n2 200", err)
        except BaseException:
            self.silent.close()  # the waits end with it
            waits.join()
            h2_wait.communicate(timeout=300)
            raise
        answers = waits.join()
        out, err = h2_wait.communicate(timeout=300)
        self.assertEqual(len(answers), len(USERS) * PER_USER)
        for status, body in answers:
            self.assertEqual(status, 504, body)
            self.assertIn("timeout awaiting response headers", body)
        self.assertTrue(out.endswith("\n2 504"), (out, err))
        self.assertIn("timeout awaiting response headers", out)


if __name__ == "__main__":
    unittest.main()
