"""StorageOS provisioning through the real unicorv binary against a
StorageOS API of the test's own over HTTPS (its certificate signed by a CA
of the test, which the binary trusts through SSL_CERT_FILE): a claim of a
StorageOS class gets a volume created with the admin secret's credentials,
and deleting the claim deletes it; an API address of plain HTTP never
receives the password. Driven over the API with Python's standard
library."""
import base64
import http.server
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import unittest

from lib.apiproc import Unicorv
from apicase import CLAIMS, ApiCase  # noqa: E402
from fake_flocker import make_pki  # noqa: E402

CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"
READY = "storage-provisioner is ready!\n"
AUTH = "Basic " + base64.b64encode(b"admin:hush-hush").decode()


class FakeStorageOS:
    """Volumes in memory; every request recorded with its authorization."""

    def __init__(self, pki=None):
        self.lock = threading.Lock()
        self.requests = []
        self.volumes = {}
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, obj=None):
                body = json.dumps(obj).encode() if obj is not None else b""
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self, method):
                n = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(n)) if n else None
                with api.lock:
                    api.requests.append((method, self.path, self.headers.get("Authorization"), body))
                    if self.path == "/version":
                        return self.reply(200, {"apiVersion": "1"})
                    if self.headers.get("Authorization") != AUTH:
                        return self.reply(401, {"error": "unauthorized"})
                    parts = self.path.split("?")[0].strip("/").split("/")
                    if method == "POST" and len(parts) == 4:
                        v = dict(body, id="11111111-2222-3333-4444-555555555555", labels={"made": "here"})
                        api.volumes[parts[2] + "/" + body["name"]] = v
                        return self.reply(200, v)
                    if method == "DELETE" and len(parts) == 5:
                        if api.volumes.pop(parts[2] + "/" + parts[4], None) is None:
                            return self.reply(404, {})
                        return self.reply(200)
                    self.reply(404, {})

            def do_GET(self):
                self.handle_any("GET")

            def do_POST(self):
                self.handle_any("POST")

            def do_DELETE(self):
                self.handle_any("DELETE")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if pki:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(pki["server.crt"], pki["server.key"])
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "%s://127.0.0.1:%d" % ("https" if pki else "http", self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StorageOSProvisioningTest(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="storageos-e2e-")
        cls.pki = make_pki(cls.dir)
        cls.api = FakeStorageOS(cls.pki)
        cls.plain = FakeStorageOS()
        cls.env = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = cls.pki["ca.crt"]
        cls.u = Unicorv()
        try:
            cls.u.start(ready=READY)
            for name, url in [("sos-admin", cls.api.url), ("sos-plain", cls.plain.url)]:
                data = {"apiAddress": url, "apiUsername": "admin", "apiPassword": "hush-hush"}
                s, b = cls.u.request("POST", "/api/v1/namespaces/default/secrets", {
                    "apiVersion": "v1", "kind": "Secret", "metadata": {"name": name},
                    "type": "corvane.internal/storageos",
                    "data": {k: base64.b64encode(v.encode()).decode() for k, v in data.items()}})
                assert s == 201, (s, b)
                s, b = cls.u.request("POST", CLASSES, {
                    "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": name},
                    "provisioner": "corvane.internal/storageos",
                    "parameters": {"pool": "fast", "adminSecretName": name, "adminSecretNamespace": "default"}})
                assert s == 201, (s, b)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        if cls.env is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = cls.env
        cls.api.close()
        cls.plain.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def claim(self, name, cls_name):
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name},
            "spec": {"storageClassName": cls_name, "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": "1536Mi"}}}})
        self.assertEqual(s, 201, c)

    def test_create_and_delete(self):
        self.claim("data", "sos-admin")
        c = self.bound_claim("data")
        name = c["spec"]["volumeName"]
        pv = self.get("/api/v1/persistentvolumes/" + name)
        self.assertEqual(pv["metadata"]["annotations"]["corvane.internal/createdby"], "storageos-dynamic-provisioner")
        self.assertEqual(pv["spec"]["capacity"]["storage"], "2Gi")
        src = pv["spec"]["storageos"]
        self.assertEqual((src["volumeName"], src["volumeNamespace"], src["fsType"]), (name, "default", "ext4"))
        self.assertEqual(src["secretRef"]["name"], "sos-admin")
        created = [r for r in self.api.requests if r[0] == "POST"]
        self.assertEqual(created[0][3]["size"], 2)
        self.assertEqual(created[0][3]["pool"], "fast")

        s, b = self.u.request("DELETE", CLAIMS + "/data")
        self.assertEqual(s, 200, b)
        self.eventually("volume %s deleted" % name,
                        lambda: self.get("/api/v1/persistentvolumes/" + name) is None)
        self.assertEqual(self.api.volumes, {})
        self.assertIn(("DELETE", "/v1/namespaces/default/volumes/%s?force=1" % name, AUTH, None), self.api.requests)

    def test_plain_http_never_gets_the_password(self):
        self.claim("plain", "sos-plain")
        def refused():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events")
            return s == 200 and any("credentials are never sent over plain HTTP" in e.get("message", "")
                                    for e in b["items"])
        self.eventually("a provisioning failure event", refused)
        self.assertEqual(self.plain.requests, [])


if __name__ == "__main__":
    unittest.main()
