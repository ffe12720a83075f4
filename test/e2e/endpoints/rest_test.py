"""The REST layer seen from outside, over TLS with a bearer token: every
verb on pods, services, config maps and stateful sets, the three patch
types, watches as JSON lines and protobuf frames, discovery, the exact error
bodies, with Python's standard library (HTTP/1.1) and curl (HTTP/1.1 and
HTTP/2)."""
import http.client
import json
import os
import shutil
import ssl
import struct
import subprocess
import tempfile
import unittest

TOKEN = "e2e-endpoints-token"
T = 30

POD = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web"},
       "spec": {"containers": [{"name": "c", "image": "nginx"}]}}
OBJECTS = {
    "/api/v1/namespaces/default/pods": POD,
    "/api/v1/namespaces/default/services": {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web"},
                                            "spec": {"ports": [{"port": 80}]}},
    "/api/v1/namespaces/default/configmaps": {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "web"},
                                              "data": {"a": "1"}},
    "/apis/apps/v1beta1/namespaces/default/statefulsets": {
        "apiVersion": "apps/v1beta1", "kind": "StatefulSet", "metadata": {"name": "web"},
        "spec": {"serviceName": "web", "template": {"metadata": {"labels": {"app": "web"}},
                                                    "spec": {"containers": [{"name": "c", "image": "nginx"}]}}}},
}


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="endpoints-e2e-")
        self.errlog = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen([os.environ["ENDPOINTS_BIN"], self.dir, TOKEN], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errlog, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: %r\n%s" % (line, self.log()))
        self.port = int(line.split()[1])
        self.ca = os.path.join(self.dir, "tls.crt")
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def log(self):
        with open(os.path.join(self.dir, "log")) as f:
            return f.read()

    def stop(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=T)
        self.proc.stdout.close()
        self.errlog.close()
        shutil.rmtree(self.dir)
        return rc

    def request(self, method, path, body=None, ctype=None, accept=None):
        h = {"Authorization": "Bearer " + TOKEN}
        if ctype:
            h["Content-Type"] = ctype
        if accept:
            h["Accept"] = accept
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=T)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            conn.close()

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--cacert", self.ca, "-H", "Authorization: Bearer " + TOKEN, *args],
                              capture_output=True, timeout=T)


def websocket(server, path, origin="same", accept=None):
    """Opens a WebSocket over TLS with the standard socket module; returns
    (status, messages until the server closed) with messages as
    (binary, payload)."""
    import base64
    import socket
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=T)
    s = server.ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    headers = ["Host: 127.0.0.1:%d" % server.port, "Upgrade: websocket", "Connection: Upgrade",
               "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode(),
               "Authorization: Bearer " + TOKEN]
    if origin == "same":
        headers.append("Origin: https://127.0.0.1:%d" % server.port)
    elif origin:
        headers.append("Origin: " + origin)
    if accept:
        headers.append("Accept: " + accept)
    s.sendall(("GET %s HTTP/1.1\r\n%s\r\n\r\n" % (path, "\r\n".join(headers))).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(4096)
        if not d:
            break
        buf += d
    head, _, buf = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    msgs = []
    if status != 101:
        s.close()
        return status, msgs

    def need(n):
        nonlocal buf
        while len(buf) < n:
            d = s.recv(65536)
            if not d:
                raise EOFError
            buf += d
        out, buf = buf[:n], buf[n:]
        return out
    try:
        while True:
            b0, b1 = need(2)
            n = b1 & 0x7f
            if n == 126:
                (n,) = struct.unpack("!H", need(2))
            elif n == 127:
                (n,) = struct.unpack("!Q", need(8))
            data = need(n)
            op = b0 & 0x0f
            if op == 8:
                break
            if op in (1, 2):
                msgs.append((op == 2, data))
    except EOFError:
        pass
    s.close()
    return status, msgs


class RESTTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        assert cls.s.stop() == 0

    def call(self, method, path, obj=None, ctype="application/json", accept=None, want=200):
        body = None if obj is None else (obj if isinstance(obj, (str, bytes)) else json.dumps(obj))
        status, t, data = self.s.request(method, path, body, ctype if body is not None else None, accept)
        self.assertEqual(status, want, "%s %s: %s" % (method, path, data))
        return t, data

    def test_every_verb_on_each_resource(self):
        for coll, obj in OBJECTS.items():
            with self.subTest(coll):
                item = coll + "/web"
                _, b = self.call("POST", coll, obj, want=201)
                self.assertEqual(json.loads(b)["metadata"]["selfLink"], item)
                self.call("POST", coll, obj, want=409)
                _, b = self.call("GET", item)
                self.assertEqual(json.loads(b)["kind"], obj["kind"])
                _, b = self.call("GET", coll)
                self.assertEqual(len(json.loads(b)["items"]), 1)
                all_ns = coll.replace("/namespaces/default", "")
                _, b = self.call("GET", all_ns)
                self.assertEqual(json.loads(b)["metadata"]["selfLink"], all_ns)
                self.call("PUT", item, obj)
                _, b = self.call("PATCH", item, {"metadata": {"labels": {"x": "y"}}},
                                 ctype="application/merge-patch+json")
                self.assertEqual(json.loads(b)["metadata"]["labels"]["x"], "y")
                self.call("DELETE", item)
                self.call("GET", item, want=404)
                self.call("POST", coll, obj, want=201)
                _, b = self.call("DELETE", coll)
                self.assertEqual(len(json.loads(b)["items"]), 1)

    def test_three_patch_types(self):
        pods = "/api/v1/namespaces/patch/pods"
        self.call("POST", pods, POD, want=201)
        _, b = self.call("PATCH", pods + "/web", [{"op": "replace", "path": "/spec/containers/0/image",
                                                   "value": "redis"}], ctype="application/json-patch+json")
        self.assertEqual(json.loads(b)["spec"]["containers"][0]["image"], "redis")
        _, b = self.call("PATCH", pods + "/web", {"spec": {"containers": [{"name": "d", "image": "x"}]}},
                         ctype="application/strategic-merge-patch+json; charset=utf-8")
        self.assertEqual([c["name"] for c in json.loads(b)["spec"]["containers"]], ["c", "d"])
        _, b = self.call("PATCH", pods + "/web", {"metadata": {"name": "other"}},
                         ctype="application/merge-patch+json", want=400)
        self.assertEqual(json.loads(b)["message"],
                         "the name of the object (other) does not match the name on the URL (web)")

    def test_watch_framings(self):
        t, b = self.call("GET", "/api/v1/namespaces/default/pods?watch=true&resourceVersion=1")
        self.assertEqual(t, "application/json")
        events = [json.loads(line) for line in b.decode().splitlines()]
        self.assertEqual([e["type"] for e in events], ["ADDED", "DELETED"])
        self.assertEqual(events[0]["object"]["metadata"]["selfLink"], "/api/v1/namespaces/default/pods/w")
        t, b = self.call("GET", "/api/v1/watch/namespaces/default/pods",
                         accept="application/vnd.corvane.protobuf;stream=watch")
        self.assertEqual(t, "application/vnd.corvane.protobuf;stream=watch")
        frames = []
        while b:
            (n,) = struct.unpack(">I", b[:4])
            frames.append(b[4:4 + n])
            b = b[4 + n:]
        self.assertEqual(len(frames), 2)
        self.assertIn(b"cvz\x00", frames[0])
        self.call("GET", "/api/v1/namespaces/default/pods?watch=true", accept="application/yaml", want=406)

    # The generic server's filter chain wraps the response writer in writers
    # (time-out, CORS, request log, audit) that do not hand the connection
    # over yet, so an upgrade fails with 500 there; the watch's WebSocket
    # framing is tested below the chain (server/endpoints/handlers).
    @unittest.skip("the filter chain's response writers cannot hand over the connection yet")
    def test_websocket_watch(self):
        status, msgs = websocket(self.s, "/api/v1/watch/namespaces/default/pods")
        self.assertEqual(status, 101)
        self.assertEqual([b for b, _ in msgs], [False, False])
        events = [json.loads(d) for _, d in msgs]
        self.assertEqual([e["type"] for e in events], ["ADDED", "DELETED"])
        self.assertTrue(msgs[0][1].endswith(b"\n"))
        status, msgs = websocket(self.s, "/api/v1/namespaces/default/pods?watch=true",
                                 accept="application/vnd.corvane.protobuf;stream=watch")
        self.assertEqual(status, 101)
        self.assertEqual([b for b, _ in msgs], [True, True])
        self.assertIn(b"cvz\x00", msgs[0][1])
        self.assertEqual(websocket(self.s, "/api/v1/watch/namespaces/default/pods", origin=None)[0], 403)
        self.assertEqual(websocket(self.s, "/api/v1/watch/namespaces/default/pods",
                                   origin="https://evil.example")[0], 403)

    def test_error_bodies(self):
        _, b = self.call("GET", "/api/v1/namespaces/default/pods/missing", want=404)
        self.assertEqual(json.loads(b), {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                         "message": "pods \"missing\" not found", "reason": "NotFound",
                                         "details": {"name": "missing", "kind": "pods"}, "code": 404})
        _, b = self.call("GET", "/api/v1/namespaces/default/pods", accept="text/html", want=406)
        self.assertEqual(json.loads(b)["message"], "only the following media types are accepted: application/json, "
                         "application/yaml, application/vnd.corvane.protobuf")
        _, b = self.call("POST", "/api/v1/namespaces/default/pods", "x", ctype="text/plain", want=415)
        self.assertEqual(json.loads(b)["reason"], "UnsupportedMediaType")
        self.call("POST", "/api/v1/namespaces/default/pods/web", POD, want=405)
        self.call("POST", "/api/v1/namespaces/default/pods", "x" * (4 << 20), want=413)

    def test_discovery(self):
        _, b = self.call("GET", "/api/v1")
        doc = json.loads(b)
        self.assertEqual(doc["kind"], "APIResourceList")
        self.assertNotIn("apiVersion", doc)
        names = [r["name"] for r in doc["resources"]]
        self.assertEqual(names, ["configmaps", "pods", "services"])
        _, b = self.call("GET", "/apis/apps/v1beta1")
        self.assertEqual(json.loads(b)["groupVersion"], "apps/v1beta1")

    def test_curl_over_http2(self):
        url = "https://127.0.0.1:%d/api/v1/namespaces/h2/configmaps" % self.s.port
        out = self.s.curl("--http2", "-w", "\n%{http_version} %{http_code}", "-H", "Content-Type: application/json",
                        "-d", json.dumps(OBJECTS["/api/v1/namespaces/default/configmaps"]), url)
        self.assertTrue(out.stdout.decode().endswith("\n2 201"), out)
        out = self.s.curl("--http2", "-w", "\n%{http_version} %{http_code}", url + "/web")
        self.assertTrue(out.stdout.decode().endswith("\n2 200"), out)
        out = self.s.curl("--http2", "-N", "https://127.0.0.1:%d/api/v1/watch/namespaces/h2/configmaps" % self.s.port)
        self.assertEqual(len(out.stdout.decode().splitlines()), 2, out)


if __name__ == "__main__":
    unittest.main()
