"""Exec, attach and port forwarding to real containers of the real binary's
node agent on the test bed's private engine: through the API server's pod
subresources over SPDY (the v4 channel protocol) and WebSocket, and through
the runtime's one-use streaming URL that the agent serves under /cri/ (the
URL asked for over the runtime socket with curl's gRPC framing). The SPDY
client is the independent Python peer of the SPDY tests; the WebSocket
client is written here from the framing rules. The API server audits every
request to a log (an audit policy at level Metadata), so each upgrade passes
through the audit filter too."""
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import unittest
import urllib.parse

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until
from spdy_peer import FIN, Peer  # the SPDY tests' peer, on the path the registration sets

V4 = "v4.channel.cvz.internal"


class Refused(Exception):
    def __init__(self, status, body):
        super().__init__("%d %s" % (status, body))
        self.status, self.body = status, body


def upgrade(ctx, port, path, headers, method="POST"):
    """A TLS connection to 127.0.0.1:port that asked for `path` with these
    upgrade headers: (socket, answer headers, bytes read past the head)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    req = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
    if method == "POST":
        req += "Content-Length: 0\r\n"
    req += "".join("%s: %s\r\n" % kv for kv in headers)
    sock.sendall((req + "\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise Refused(0, buf.decode("latin-1"))
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields.setdefault(k.strip().lower(), []).append(v.strip())
    if status != 101:
        body = rest
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        except OSError:
            pass
        raise Refused(status, body.decode("latin-1"))
    return sock, fields, rest


class SpdyClient:
    """Streams over the Python peer's framing: opens streams, sends data,
    and collects each stream's data until its FIN (or reset)."""

    def __init__(self, sock, rest):
        self.peer = Peer(sock)
        self.peer.buf = rest
        self.next_id = 1
        self.data, self.done, self.replied = {}, set(), set()

    def open(self, headers, fin=False):
        sid = self.next_id
        self.next_id += 2
        self.peer.control(1, FIN if fin else 0,
                          struct.pack(">IIBB", sid, 0, 0, 0) + self.peer.headers_out(headers))
        self.data[sid] = b""
        until("the reply to stream %d" % sid, lambda: self.pump_until(lambda: sid in self.replied), 60)
        return sid

    def send(self, sid, payload, fin=False):
        self.peer.data(sid, FIN if fin else 0, payload)

    def pump_until(self, cond):
        while not cond():
            f = self.peer.read_frame()
            if f is None:
                return cond()
            if f["type"] == "SYN_REPLY":
                self.replied.add(f["stream"])
            elif f["type"] == "DATA":
                d = f["data"].encode("latin-1")
                self.data[f["stream"]] = self.data.get(f["stream"], b"") + d
                if d:  # give the credit back, so long answers keep coming
                    self.peer.control(9, 0, struct.pack(">II", f["stream"], len(d)))
                    self.peer.control(9, 0, struct.pack(">II", 0, len(d)))
                if f["flags"] & FIN:
                    self.done.add(f["stream"])
            elif f["type"] == "RST_STREAM":
                self.done.add(f["stream"])
                self.replied.add(f["stream"])
            elif f["type"] == "GOAWAY":
                return cond()
        return True

    def read_all(self, *sids):
        self.pump_until(lambda: all(s in self.done for s in sids))
        return [self.data[s] for s in sids]


def ws_upgrade(ctx, port, path, protocol):
    key = base64.b64encode(os.urandom(16)).decode()
    sock, fields, rest = upgrade(ctx, port, path, [("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                                   ("Sec-WebSocket-Key", key), ("Sec-WebSocket-Version", "13"),
                                                   ("Sec-WebSocket-Protocol", protocol)], method="GET")
    want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    assert fields.get("sec-websocket-accept") == [want], fields
    return sock, fields["sec-websocket-protocol"][0], rest


def ws_messages(sock, rest):
    """Every (channel, data) the server sends until it closes."""
    buf, out = [rest], []

    def need(n):
        while len(buf[0]) < n:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buf[0] += chunk
        got, buf[0] = buf[0][:n], buf[0][n:]
        return got

    while True:
        h = need(2)
        if h is None:
            return out
        op, n = h[0] & 0x0F, h[1] & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", need(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", need(8))
        payload = need(n) if n else b""
        if op == 0x8:
            mask = os.urandom(4)
            sock.sendall(bytes([0x88, 0x80 | 2]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:2])))
            return out
        if op in (0x1, 0x2) and payload:
            out.append((payload[0], payload[1:]))


def grpc_call(sock_path, method, message):
    """One unary call on the runtime socket with curl's HTTP/2: the reply's
    message bytes."""
    frame = b"\0" + struct.pack(">I", len(message)) + message
    p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--unix-socket", sock_path, "-H",
                        "content-type: application/grpc", "-H", "te: trailers", "--data-binary", "@-",
                        "http://localhost/runtime.RuntimeService/" + method],
                       input=frame, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert len(p.stdout) >= 5, p.stdout
    (n,) = struct.unpack(">I", p.stdout[1:5])
    return p.stdout[5:5 + n]


def pb_string(field, value):
    v = value.encode()
    return bytes([field << 3 | 2, len(v)]) + v


def pb_first_string(msg):
    """The first length-delimited field of a message (the URL of a reply)."""
    assert msg and msg[0] & 7 == 2, msg
    n, at, shift = 0, 1, 0
    while True:
        b = msg[at]
        n |= (b & 0x7F) << shift
        at += 1
        shift += 7
        if not b & 0x80:
            break
    return msg[at:at + n].decode()


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        u = node.agent(cls.engine.endpoint)
        policy = os.path.join(u.state, "audit-policy.yaml")
        with open(policy, "w") as f:
            f.write("apiVersion: audit.cvz.internal/v1alpha1\nkind: Policy\nrules:\n- level: Metadata\n")
        cls.audit_log = os.path.join(u.state, "audit.log")
        cls.u = node.start(u, "--feature-gates", "AdvancedAuditing=true",
                           "--extra-config", "apiserver.Audit.PolicyFile=" + policy,
                           "--extra-config", "apiserver.Audit.LogOptions.Path=" + cls.audit_log, fast_status=False)
        try:
            cls.create_pod()
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    @classmethod
    def create_pod(cls):
        node.post(cls.u, "/api/v1/namespaces/default/pods", node.pod_body("streams", [
            {"name": "web", "image": BUSYBOX, "command": [
                "sh", "-c",
                "mkdir -p /www && echo hello-from-httpd > /www/index.html && exec httpd -f -p 8080 -h /www"]},
            {"name": "cat", "image": BUSYBOX, "command": ["cat"], "stdin": True}]))

        def running():
            s, p = cls.u.request("GET", "/api/v1/namespaces/default/pods/streams")
            st = p.get("status", {}) if s == 200 else {}
            cs = st.get("containerStatuses", [])
            if st.get("phase") == "Running" and len(cs) == 2 and all(c.get("ready") for c in cs):
                return p
            return None
        cls.pod = until("the pod to run", running, 180)

    def container_id(self, name):
        for c in self.pod["status"]["containerStatuses"]:
            if c["name"] == name:
                return c["containerID"].split("://", 1)[1]
        raise AssertionError("no container " + name)

    def exec_over_spdy(self, port, path, ctx, stderr=False):
        sock, fields, rest = upgrade(ctx, port, path, [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"),
                                                       ("X-Stream-Protocol-Version", V4)])
        self.assertEqual(fields.get("x-stream-protocol-version"), [V4])
        c = SpdyClient(sock, rest)
        error = c.open({"streamtype": "error"})
        out = c.open({"streamtype": "stdout"})
        if stderr:
            c.open({"streamtype": "stderr"})
        got_out, got_status = c.read_all(out, error)
        sock.close()
        return got_out, json.loads(got_status)

    # Through the API server.

    def test_exec_over_spdy_through_the_apiserver(self):
        out, status = self.exec_over_spdy(
            self.u.port, "/api/v1/namespaces/default/pods/streams/exec?container=web&command=echo&command=hi&stdout=1",
            self.u.context())
        self.assertEqual(out, b"hi\n")
        self.assertEqual(status["status"], "Success")

    def test_exit_code_over_spdy_through_the_apiserver(self):
        out, status = self.exec_over_spdy(
            self.u.port, "/api/v1/namespaces/default/pods/streams/exec?container=web&command=sh&command=-c"
                         "&command=exit%203&stdout=1", self.u.context())
        self.assertEqual(status["reason"], "NonZeroExitCode")
        self.assertEqual(status["details"]["causes"], [{"reason": "ExitCode", "message": "3"}])

    def test_exec_over_websocket_through_the_apiserver(self):
        sock, proto, rest = ws_upgrade(
            self.u.context(), self.u.port,
            "/api/v1/namespaces/default/pods/streams/exec?container=web&command=echo&command=hi&stdout=1", V4)
        self.assertEqual(proto, V4)
        msgs = ws_messages(sock, rest)
        sock.close()
        self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"hi\n")
        self.assertEqual(json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"], "Success")

    def audited(self, marker):
        """The audit log's lines of the request whose URI holds `marker`,
        once its last stage is written (the handler returns when the session
        ends, after the client saw it end)."""
        def complete():
            with open(self.audit_log) as f:
                lines = [line for line in f if marker in line]
            return lines if any('stage="ResponseComplete"' in line for line in lines) else None
        return until("the audit of " + marker, complete, 60)

    def test_upgrades_are_audited(self):
        spdy = "/api/v1/namespaces/default/pods/streams/exec?container=web&command=echo&command=audited-spdy&stdout=1"
        out, status = self.exec_over_spdy(self.u.port, spdy, self.u.context())
        self.assertEqual(out, b"audited-spdy\n")
        ws = "/api/v1/namespaces/default/pods/streams/exec?container=web&command=echo&command=audited-ws&stdout=1"
        sock, proto, rest = ws_upgrade(self.u.context(), self.u.port, ws, V4)
        msgs = ws_messages(sock, rest)
        sock.close()
        self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"audited-ws\n")
        for marker, method in (("audited-spdy", "create"), ("audited-ws", "get")):
            lines = self.audited(marker)
            # Received, then (for a request the server counts as long-running)
            # started, then complete: every stage after the first says 101.
            self.assertIn(len(lines), (2, 3), lines)
            for i, line in enumerate(lines):
                self.assertIn('method="%s"' % method, line)
                self.assertIn('namespace="default"', line)
                self.assertIn('response="%s"' % ("<deferred>" if i == 0 else "101"), line)
            self.assertIn('stage="RequestReceived"', lines[0])
            self.assertIn('stage="ResponseComplete"', lines[-1])
            if len(lines) == 3:
                self.assertIn('stage="ResponseStarted"', lines[1])

    def test_attach_through_the_apiserver(self):
        sock, fields, rest = upgrade(
            self.u.context(), self.u.port,
            "/api/v1/namespaces/default/pods/streams/attach?container=cat&stdin=1&stdout=1",
            [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"), ("X-Stream-Protocol-Version", V4)])
        c = SpdyClient(sock, rest)
        error = c.open({"streamtype": "error"})
        stdin = c.open({"streamtype": "stdin"})
        out = c.open({"streamtype": "stdout"})
        c.send(stdin, b"ping over attach\n")
        c.pump_until(lambda: b"ping over attach\n" in c.data[out])
        sock.close()
        self.assertIn(b"ping over attach\n", c.data[out])

    def test_port_forward_through_the_apiserver(self):
        sock, fields, rest = upgrade(
            self.u.context(), self.u.port, "/api/v1/namespaces/default/pods/streams/portforward",
            [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"), ("X-Stream-Protocol-Version", "portforward.cvz.internal")])
        c = SpdyClient(sock, rest)
        error = c.open({"streamtype": "error", "port": "8080", "requestid": "0"})
        data = c.open({"streamtype": "data", "port": "8080", "requestid": "0"})
        c.send(data, b"GET /index.html HTTP/1.0\r\n\r\n", fin=True)
        (answer,) = c.read_all(data)
        sock.close()
        self.assertIn(b"200 OK", answer)
        self.assertIn(b"hello-from-httpd", answer)

    # Through the runtime's one-use URL on the agent.

    def runtime_url(self, method, message):
        sock = os.path.join(self.u.state, "runtime", "devedaruza.sock")
        return pb_first_string(grpc_call(sock, method, message))

    def test_exec_through_the_runtime_url(self):
        url = self.runtime_url("Exec", pb_string(1, self.container_id("web")) + pb_string(2, "echo") +
                               pb_string(2, "hi"))
        self.assertTrue(url.startswith("/cri/exec/"), url)
        # Without a terminal the runtime's URL streams standard error as well.
        out, status = self.exec_over_spdy(self.u.corvlet_port, url, self.u.context(), stderr=True)
        self.assertEqual(out, b"hi\n")
        self.assertEqual(status, {"metadata": {}, "status": "Success"})
        # A token serves once.
        with self.assertRaises(Refused) as e:
            self.exec_over_spdy(self.u.corvlet_port, url, self.u.context(), stderr=True)
        self.assertEqual(e.exception.status, 404)

    def test_websocket_exec_through_the_runtime_url(self):
        url = self.runtime_url("Exec", pb_string(1, self.container_id("web")) + pb_string(2, "sh") +
                               pb_string(2, "-c") + pb_string(2, "echo hi; exit 2"))
        sock, proto, rest = ws_upgrade(self.u.context(), self.u.corvlet_port, url, "v4.base64.channel.cvz.internal")
        self.assertEqual(proto, "v4.base64.channel.cvz.internal")
        msgs = [(ch - ord("0"), base64.b64decode(d)) for ch, d in ws_messages(sock, rest)]
        sock.close()
        self.assertEqual(msgs[0], (1, b""))  # ready
        self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"hi\n")
        status = json.loads(b"".join(d for ch, d in msgs if ch == 3))
        self.assertEqual(status["details"]["causes"], [{"reason": "ExitCode", "message": "2"}])

    def test_port_forward_through_the_runtime_url(self):
        sandbox = self.sandbox_id()
        url = self.runtime_url("PortForward", pb_string(1, sandbox))
        self.assertTrue(url.startswith("/cri/portforward/"), url)
        sock, fields, rest = upgrade(self.u.context(), self.u.corvlet_port, url,
                                     [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"),
                                      ("X-Stream-Protocol-Version", "portforward.cvz.internal")])
        c = SpdyClient(sock, rest)
        c.open({"streamtype": "error", "port": "8080"})
        data = c.open({"streamtype": "data", "port": "8080"})
        c.send(data, b"GET /index.html HTTP/1.0\r\n\r\n", fin=True)
        (answer,) = c.read_all(data)
        sock.close()
        self.assertIn(b"hello-from-httpd", answer)

    def test_streaming_urls_need_a_client_certificate(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        with self.assertRaises((Refused, ssl.SSLError, ConnectionError)) as e:
            upgrade(ctx, self.u.corvlet_port, "/cri/exec/AAAAAAAA",
                    [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1")])
        if isinstance(e.exception, Refused):
            self.assertEqual(e.exception.status, 401)

    def sandbox_id(self):
        uid = self.pod["metadata"]["uid"]
        f = json.dumps({"label": ["io.corvane.pod.uid=" + uid, "io.corvane.docker.type=podsandbox"]})
        s, b = self.engine.request("GET", "/containers/json?filters=" + urllib.parse.quote(f))
        self.assertEqual(s, 200, b)
        items = json.loads(b)
        self.assertEqual(len(items), 1, items)
        return items[0]["Id"]


if __name__ == "__main__":
    unittest.main()
