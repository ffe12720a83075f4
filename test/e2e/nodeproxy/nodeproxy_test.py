"""Pod logs, node proxying and an exec upgrade through the real API server
to a fake node agent: an HTTPS server of this test with its own
certificate, which the API server is told to trust."""
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from lib.apiproc import Unicorv


def local_address():
    """A non-loopback address of this machine (loopback targets are refused)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.250", 9))  # nothing is sent by a UDP connect
        addr = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if addr.startswith("127.") else addr


class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Agent.seen.append((self.path, dict(self.headers)))
        if self.path.startswith("/containerLogs/"):
            if "follow=true" in self.path:
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for line in (b"first\n", b"second\n"):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
                return
            if "/missing" in self.path:
                self.reply(404, b"container not running")
                return
            self.reply(200, b"hello from the log\n")
            return
        if self.path.startswith("/exec/"):
            self.send_response(101)
            self.send_header("Connection", "Upgrade")
            self.send_header("Upgrade", self.headers.get("Upgrade", "SPDY/3.1"))
            self.end_headers()
            self.wfile.flush()
            data = self.rfile.read(5)
            self.wfile.write(b"echo:" + data)
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(200, ("agent saw " + self.path).encode())

    do_POST = do_GET

    def reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class NodeProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.addr = local_address()
        if cls.addr is None:
            raise unittest.SkipTest("no non-loopback address for the fake node agent")
        cls.tmp = tempfile.mkdtemp(prefix="unicorv-nodeproxy-")
        cert, cls.agent = cls.serve_agent("agent")
        # Same address, a certificate the API server was not told to trust.
        _, cls.stranger = cls.serve_agent("stranger")

        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", "apiserver.CorvletConfig.CAFile=" + cert)
        except Exception:
            cls.u.close()
            raise
        for name, server in (("n1", cls.agent), ("n2", cls.stranger)):
            s, b = cls.u.request("POST", "/api/v1/nodes", cls.node(name, server))
            assert s == 201, (s, b)
        pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web", "namespace": "default"},
               "spec": {"nodeName": "n1", "automountServiceAccountToken": False, "containers": [{"name": "c", "image": "img"}]}}
        # A service without selector whose one endpoint is a plain HTTP server here.
        cls.web = http.server.ThreadingHTTPServer((cls.addr, 0), Agent)
        threading.Thread(target=cls.web.serve_forever, daemon=True).start()
        s, b = cls.u.request("POST", "/api/v1/namespaces/default/services", {
            "metadata": {"name": "web"}, "spec": {"ports": [{"name": "http", "port": 80}]}})
        assert s == 201, (s, b)
        s, b = cls.u.request("POST", "/api/v1/namespaces/default/endpoints", {
            "metadata": {"name": "web"},
            "subsets": [{"addresses": [{"ip": cls.addr}],
                         "ports": [{"name": "http", "port": cls.web.server_address[1]}]}]})
        assert s == 201, (s, b)
        cls.u.wait_for("/api/v1/namespaces/default/serviceaccounts", check=lambda s, b: s in (201, 409),
                       method="POST", body={"metadata": {"name": "default"}})
        cls.u.wait_for("/api/v1/namespaces/default/pods", check=lambda s, b: s == 201,
                       method="POST", body=pod)

    @classmethod
    def serve_agent(cls, name):
        cert, key = os.path.join(cls.tmp, name + ".crt"), os.path.join(cls.tmp, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:" + cls.addr,
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        server = http.server.ThreadingHTTPServer((cls.addr, 0), Agent)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return cert, server

    @classmethod
    def node(cls, name, server):
        return {"apiVersion": "v1", "kind": "Node", "metadata": {"name": name},
                "status": {"addresses": [{"type": "InternalIP", "address": cls.addr}],
                           "daemonEndpoints": {"corvletEndpoint": {"Port": server.server_address[1]}}}}

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.agent.shutdown()
        cls.stranger.shutdown()
        cls.web.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def get(self, path, headers=None):
        c = self.u.conn()
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            return r.status, r.getheader("Content-Type"), r.read().decode()
        finally:
            c.close()

    def test_pod_log(self):
        cases = [
            ("", 200, "hello from the log\n", "/containerLogs/default/web/c"),
            ("?follow=true&tailLines=10", 200, "first\nsecond\n", "tailLines=10"),
        ]
        for query, code, body, sent in cases:
            with self.subTest(query=query):
                s, ctype, text = self.get("/api/v1/namespaces/default/pods/web/log" + query)
                self.assertEqual((s, text), (code, body))
                self.assertTrue(ctype.startswith("text/plain"), ctype)
                self.assertIn(sent, Agent.seen[-1][0])
        s, _, text = self.get("/api/v1/namespaces/default/pods/web/log?container=missing")
        self.assertEqual(s, 400, text)

    def test_node_proxy(self):
        s, _, text = self.get("/api/v1/nodes/n1/proxy/stats/summary?only=cpu")
        self.assertEqual((s, text), (200, "agent saw /stats/summary?only=cpu"))
        self.assertNotIn("authorization", {k.lower() for k in Agent.seen[-1][1]})

    def test_service_proxy(self):
        s, _, text = self.get("/api/v1/namespaces/default/services/web:http/proxy/a//b/")
        self.assertEqual((s, text), (200, "agent saw /a/b/"))

    def test_untrusted_agent_is_refused(self):
        seen = len(Agent.seen)
        s, _, text = self.get("/api/v1/nodes/n2/proxy/stats")
        self.assertGreaterEqual(s, 500, text)
        self.assertEqual(len(Agent.seen), seen, "the request reached an agent that failed verification")

    def test_exec_upgrade(self):
        raw = socket.create_connection(("localhost", self.u.port), timeout=30)
        conn = self.u.context().wrap_socket(raw, server_hostname="localhost")
        try:
            conn.sendall(b"POST /api/v1/namespaces/default/pods/web/exec?command=sh&stdin=true HTTP/1.1\r\n"
                         b"Host: localhost\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
                         b"Content-Length: 0\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 101"), got)
            conn.sendall(b"abcde")
            rest = got.split(b"\r\n\r\n", 1)[1]
            while len(rest) < 10:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                rest += chunk
            self.assertEqual(rest, b"echo:abcde")
        finally:
            conn.close()
        self.assertTrue(Agent.seen[-1][0].startswith("/exec/default/web/c?"), Agent.seen[-1][0])


if __name__ == "__main__":
    unittest.main()
