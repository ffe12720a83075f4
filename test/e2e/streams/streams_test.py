"""Exec, attach and port forwarding to real containers of the real binary's
node agent on the test bed's private engine: through the API server's pod
subresources over SPDY (the v4 channel protocol) and WebSocket, and through
the runtime's one-use streaming URL that the agent serves under /cri/ (the
URL asked for over the runtime socket with curl's gRPC framing). The SPDY
client is the independent Python peer of the SPDY tests; the WebSocket
client is the shared one (lib/streaming.py). The API server audits every
request to a log (an audit policy at level Metadata), so each upgrade passes
through the audit filter too."""
import base64
import json
import os
import ssl
import struct
import subprocess
import unittest
import urllib.parse

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until
from lib.streaming import V4, Refused, SpdyClient, upgrade, ws_messages, ws_upgrade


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

    def test_terminal_size_reaches_the_exec_terminal(self):
        sock, _, rest = upgrade(self.u.context(), self.u.port,
                                "/api/v1/namespaces/default/pods/streams/exec?container=web&command=sh"
                                "&stdin=1&stdout=1&tty=1",
                                [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"), ("X-Stream-Protocol-Version", V4)])
        try:
            c = SpdyClient(sock, rest)
            c.open({"streamtype": "error"})
            stdin = c.open({"streamtype": "stdin"})
            out = c.open({"streamtype": "stdout"})
            resize = c.open({"streamtype": "resize"})
            # Two events in one frame, the second split over two: the last wins.
            c.send(resize, b'{"Width":80,"Height":24}{"Width":1')
            c.send(resize, b'23,"Height":45}')
            asked = [0]

            def sized():
                # The shell prints the marker's value, not the typed text.
                asked[0] += 1
                c.send(stdin, b"stty size; echo done-$((%d+1000))\n" % asked[0])
                mark = b"done-%d" % (asked[0] + 1000)
                c.pump_until(lambda: mark in c.data[out])
                line = c.data[out].split(mark)[-2].strip().splitlines()[-1]
                return line == b"45 123"
            until("the terminal 123 wide and 45 high", sized, 30)
            c.send(stdin, b"exit\n")
        finally:
            sock.close()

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
        # A session is a create whatever the HTTP method that opened it.
        for marker, method in (("audited-spdy", "create"), ("audited-ws", "create")):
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

    def test_a_refused_version_is_answered_with_what_each_side_speaks(self):
        url = self.runtime_url("Exec", pb_string(1, self.container_id("web")) + pb_string(2, "true"))
        with self.assertRaises(Refused) as e:
            upgrade(self.u.context(), self.u.corvlet_port, url,
                    [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"), ("X-Stream-Protocol-Version", "v9.x")])
        self.assertEqual(e.exception.status, 403)
        server = ("[v4.channel.cvz.internal v3.channel.cvz.internal v2.channel.cvz.internal "
                  "channel.cvz.internal]")
        prefix = "unable to upgrade: unable to negotiate protocol: client supports [v9.x], "
        self.assertEqual(e.exception.body, prefix + "server accepts " + server + prefix + "server supports " + server)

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
