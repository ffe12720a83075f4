"""ScaleIO provisioning through the real unicorv binary against a gateway
of the test's own over HTTPS (its certificate signed by a CA of the test,
which the binary trusts through SSL_CERT_FILE): a claim of a ScaleIO class
gets a volume of at least 8 GiB created in the named system, protection
domain and pool, with the password of the claim namespace's secret sent to
the login only; a gateway of plain HTTP never receives it. Driven over the
API with Python's standard library."""
import base64
import http.server
import json
import os
import shutil
import ssl
import tempfile
import threading
import unittest

from lib.apiproc import Unicorv
from apicase import CLAIMS, ApiCase  # noqa: E402
from fake_flocker import make_pki  # noqa: E402

CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"
READY = "storage-provisioner is ready!\n"
LOGIN = "Basic " + base64.b64encode(b"sio-admin:pass-word").decode()
TOKEN = "Basic " + base64.b64encode(b"sio-admin:tok-1").decode()


class FakeGateway:
    """One system "sio" with protection domain "pd" and pool "sp"; volumes
    in memory; every request recorded with its authorization."""

    def __init__(self, pki=None):
        self.lock = threading.Lock()
        self.requests = []
        self.volumes = {}  # id -> record
        gw = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, obj):
                body = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self, method):
                n = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(n)) if n else None
                auth = self.headers.get("Authorization")
                with gw.lock:
                    gw.requests.append((method, self.path, auth, body))
                    if self.path == "/api/login":
                        return self.reply(200, "tok-1") if auth == LOGIN else self.reply(401, {"message": "no"})
                    if auth != TOKEN:
                        return self.reply(401, {"message": "unauthorized"})
                    if self.path == "/api/types/System/instances":
                        return self.reply(200, [{"id": "sys1", "name": "sio"}])
                    if self.path == "/api/instances/System::sys1/relationships/ProtectionDomain":
                        return self.reply(200, [{"id": "pd1", "name": "pd"}])
                    if self.path == "/api/instances/ProtectionDomain::pd1/relationships/StoragePool":
                        return self.reply(200, [{"id": "sp1", "name": "sp"}])
                    if method == "POST" and self.path == "/api/types/Volume/instances":
                        vid = "v%d" % (len(gw.volumes) + 1)
                        gw.volumes[vid] = {"id": vid, "name": body["name"], "mappedSdcInfo": []}
                        return self.reply(200, {"id": vid})
                    if self.path.startswith("/api/instances/Volume::"):
                        vol = gw.volumes.get(self.path[len("/api/instances/Volume::"):])
                        return self.reply(200, vol) if vol else self.reply(404, {"message": "no such volume"})
                    self.reply(404, {"message": "unknown"})

            def do_GET(self):
                self.handle_any("GET")

            def do_POST(self):
                self.handle_any("POST")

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


class ScaleIOProvisioningTest(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="scaleio-e2e-")
        cls.pki = make_pki(cls.dir)
        cls.gw = FakeGateway(cls.pki)
        cls.plain = FakeGateway()
        cls.env = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = cls.pki["ca.crt"]
        cls.u = Unicorv()
        try:
            cls.u.start(ready=READY)
            s, b = cls.u.request("POST", "/api/v1/namespaces/default/secrets", {
                "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "sio-secret"},
                "type": "corvane.internal/scaleio",
                "data": {"username": base64.b64encode(b"sio-admin").decode(),
                         "password": base64.b64encode(b"pass-word").decode()}})
            assert s == 201, (s, b)
            for name, url in [("sio", cls.gw.url), ("sio-plain", cls.plain.url)]:
                s, b = cls.u.request("POST", CLASSES, {
                    "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": name},
                    "provisioner": "corvane.internal/scaleio",
                    "parameters": {"gateway": url, "system": "sio", "protectionDomain": "pd",
                                   "storagePool": "sp", "secretRef": "sio-secret"}})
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
        cls.gw.close()
        cls.plain.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def claim(self, name, cls_name):
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name},
            "spec": {"storageClassName": cls_name, "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": "1Gi"}}}})
        self.assertEqual(s, 201, c)

    def test_a_claim_gets_a_volume(self):
        self.claim("data", "sio")
        c = self.bound_claim("data")
        name = c["spec"]["volumeName"]
        self.assertRegex(name, "^cvzvol-[0-9a-f]{11}$")
        pv = self.get("/api/v1/persistentvolumes/" + name)
        self.assertEqual(pv["metadata"]["annotations"]["corvane.internal/createdby"], "scaleio-dynamic-provisioner")
        self.assertEqual(pv["spec"]["capacity"]["storage"], "8Gi")
        src = pv["spec"]["scaleIO"]
        self.assertEqual((src["gateway"], src["system"], src["volumeName"], src["secretRef"]["name"]),
                         (self.gw.url, "sio", name, "sio-secret"))
        created = [r for r in self.gw.requests if r[0] == "POST" and r[1] == "/api/types/Volume/instances"]
        self.assertEqual(len(created), 1)
        self.assertEqual(created[0][3]["name"], name)
        self.assertEqual(created[0][3]["volumeSizeInKb"], str(8 << 20))
        self.assertEqual((created[0][3]["storagePoolId"], created[0][3]["protectionDomainId"]), ("sp1", "pd1"))
        # The password went to the login alone.
        self.assertTrue(all(r[2] != LOGIN for r in self.gw.requests if r[1] != "/api/login"))

    def test_plain_http_never_gets_the_password(self):
        self.claim("plain", "sio-plain")

        def refused():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events")
            return s == 200 and any("is not an https URL" in e.get("message", "") for e in b["items"])
        self.eventually("a provisioning failure event", refused)
        self.assertEqual(self.plain.requests, [])


if __name__ == "__main__":
    unittest.main()
