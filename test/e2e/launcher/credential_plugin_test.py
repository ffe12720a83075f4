"""The credential plug-ins are there in the real binary from its start: the
scheduler, given a client configuration file whose user names the "oidc"
auth-provider, sends that user's ID token to the server the file names (a
recording HTTPS server of this test on loopback: credentials only travel
over TLS)."""
import base64
import http.server
import json
import os
import ssl
import subprocess
import threading
import time
import unittest

from lib.apiproc import Unicorv


def id_token():
    """An unsigned token whose "exp" lies far ahead: the plug-in sends it as it is."""
    part = lambda obj: base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    return "%s.%s.sig" % (part({"alg": "none"}), part({"exp": int(time.time()) + 3600 * 24, "sub": "sched"}))


class Recorder(http.server.BaseHTTPRequestHandler):
    seen = []
    lock = threading.Lock()

    def do_GET(self):
        with self.lock:
            self.seen.append(self.headers.get("Authorization", ""))
        body = b'{"kind":"Status","apiVersion":"v1","status":"Failure","code":404}'
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT = do_GET

    def log_message(self, *args):
        pass


class CredentialPluginTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.cert, key = (os.path.join(self.u.state, n) for n in ("recorder.crt", "recorder.key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "2", "-subj", "/CN=recorder", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def test_the_scheduler_sends_the_oidc_token(self):
        url = "https://127.0.0.1:%d" % self.server.server_address[1]
        token = id_token()
        config = {
            "apiVersion": "v1", "kind": "Config", "current-context": "recorded",
            "clusters": [{"name": "recorder", "cluster": {"server": url, "certificate-authority": self.cert}}],
            "users": [{"name": "sched", "user": {"auth-provider": {"name": "oidc", "config": {
                "idp-issuer-url": url, "client-id": "unicorv", "id-token": token}}}}],
            "contexts": [{"name": "recorded", "context": {"cluster": "recorder", "user": "sched"}}],
        }
        path = os.path.join(self.u.state, "scheduler-oidc.corvconfig")
        with open(path, "w") as f:
            json.dump(config, f)
        self.u.start("--extra-config", "scheduler.Corvconfig=" + path)
        want = "Bearer " + token
        deadline = time.time() + 90
        while True:
            with Recorder.lock:
                seen = list(Recorder.seen)
            if want in seen:
                break
            if time.time() > deadline:
                raise AssertionError("no request with the ID token reached the recorder; saw %r" % seen[:5])
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
