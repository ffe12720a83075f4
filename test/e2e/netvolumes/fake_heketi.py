"""A Heketi service of the test's own on a loopback port: it checks each
request's HS256 token against the user and key (issuer, signature and the
hash of method and path), runs volume creates and deletes through its
queue (202, then 303 or 204), and answers cluster and node information for
one cluster of two storage hosts."""
import base64
import hashlib
import hmac
import http.server
import json
import threading

from apicase import Dispatch


def _b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class FakeHeketi:
    def __init__(self, user, key):
        self.user, self.key = user, key
        self.lock = threading.Lock()
        self.requests = []  # "METHOD path"
        self.created = []   # request bodies of creates
        self.volumes = {}   # id -> record
        self.pending = {}   # queue path -> result path ("" when done without one)
        self.next = 0
        heketi = self

        class Handler(Dispatch):
            def reply(self, code, body=b"", location=None):
                self.send_response(code)
                if location:
                    self.send_header("Location", location)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with heketi.lock:
                    heketi.requests.append("%s %s" % (method, self.path))
                    if not heketi.authorized(method, self.path, self.headers.get("Authorization", "")):
                        return self.reply(401, b"bad token")
                    return heketi.serve(self, method, self.path, body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def authorized(self, method, path, header):
        if not header.lower().startswith("bearer "):
            return False
        try:
            head, claims, sig = header[7:].split(".")
            want = hmac.new(self.key.encode(), (head + "." + claims).encode(), hashlib.sha256).digest()
            c = json.loads(_b64url_decode(claims))
        except Exception:
            return False
        qsh = hashlib.sha256(("%s&%s" % (method, path)).encode()).hexdigest()
        return hmac.compare_digest(want, _b64url_decode(sig)) and c.get("iss") == self.user and c.get("qsh") == qsh

    def serve(self, h, method, path, body):
        if method == "POST" and path == "/volumes":
            req = json.loads(body)
            self.created.append(req)
            self.next += 1
            vid = "id%d" % self.next
            self.volumes[vid] = {"id": vid, "name": "vol_" + vid, "cluster": "c1", "size": req["size"], "gid": req["gid"]}
            self.pending["/queue/" + vid] = "/volumes/" + vid
            return h.reply(202, location="/queue/" + vid)
        if path.startswith("/queue/"):
            target = self.pending.pop(path, None)
            if target is None:
                return h.reply(404, b"no such operation")
            return h.reply(303, location=target) if target else h.reply(204)
        if method == "GET" and path.startswith("/volumes/"):
            v = self.volumes.get(path[len("/volumes/"):])
            return h.reply(200, json.dumps(v).encode()) if v else h.reply(404, b"Id not found")
        if method == "DELETE" and path.startswith("/volumes/"):
            if self.volumes.pop(path[len("/volumes/"):], None) is None:
                return h.reply(404, b"Id not found")
            self.pending["/queue/del-" + path] = ""
            return h.reply(202, location="/queue/del-" + path)
        if path == "/clusters/c1":
            return h.reply(200, json.dumps({"id": "c1", "nodes": ["n1", "n2"]}).encode())
        if path in ("/nodes/n1", "/nodes/n2"):
            host = "192.168.7.1" if path.endswith("1") else "192.168.7.2"
            return h.reply(200, json.dumps({"hostnames": {"manage": ["m"], "storage": [host]}}).encode())
        return h.reply(404, b"not found")
