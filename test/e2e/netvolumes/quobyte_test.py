"""Quobyte provisioning through the real unicorv binary against a Quobyte
API server of the test's own (JSON-RPC over HTTP with the administrator
secret's user and password): a claim of a Quobyte class gets a volume
"corvane-dynamic-pvc-<uuid>" in the class's tenant, and deleting the claim
resolves that name and deletes the volume. Standard library only."""
import base64
import http.server
import json
import threading
import unittest

from lib.apiproc import Unicorv
from apicase import CLAIMS, ApiCase  # noqa: E402

CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"
READY = "storage-provisioner is ready!\n"


class FakeQuobyte:
    def __init__(self):
        self.calls = []  # (authorization, method, params)
        self.volumes = {}  # name -> uuid
        q = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                req = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                m, p = req["method"], req["params"]
                q.calls.append((self.headers.get("Authorization"), m, p))
                result = {}
                if m == "createVolume":
                    q.volumes[p["name"]] = "uuid-%d" % len(q.calls)
                    result = {"volume_uuid": q.volumes[p["name"]]}
                elif m == "resolveVolumeName":
                    result = {"volume_uuid": q.volumes.get(p["volume_name"], "")}
                elif m == "deleteVolume":
                    for name, u in list(q.volumes.items()):
                        if u == p["volume_uuid"]:
                            del q.volumes[name]
                body = json.dumps({"jsonrpc": "2.0", "id": req["id"], "result": result}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuobyteProvisioningTest(ApiCase):
    def setUp(self):
        self.q = FakeQuobyte()
        self.u = Unicorv()
        try:
            self.u.start(ready=READY)
        except Exception:
            self.u.close()
            self.q.close()
            raise

    def tearDown(self):
        self.u.close()
        self.q.close()

    def test_provision_and_delete(self):
        s, b = self.u.request("POST", "/api/v1/namespaces/default/secrets", {
            "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "qadmin"}, "type": "corvane.internal/quobyte",
            "data": {"user": base64.b64encode(b"admin").decode(), "password": base64.b64encode(b"pw").decode()}})
        self.assertEqual(s, 201, b)
        s, b = self.u.request("POST", CLASSES, {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "quobyte"},
            "provisioner": "corvane.internal/quobyte",
            "parameters": {"quobyteAPIServer": self.q.url, "adminSecretName": "qadmin", "registry": "reg:7861",
                           "quobyteTenant": "t1", "user": "alice"}})
        self.assertEqual(s, 201, b)
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data"},
            "spec": {"storageClassName": "quobyte", "accessModes": ["ReadWriteMany"],
                     "resources": {"requests": {"storage": "5Gi"}}}})
        self.assertEqual(s, 201, c)
        claim = self.bound_claim("data")
        pv = self.get("/api/v1/persistentvolumes/" + claim["spec"]["volumeName"])
        src = pv["spec"]["quobyte"]
        self.assertTrue(src["volume"].startswith("corvane-dynamic-pvc-"), src)
        self.assertEqual((src["registry"], src.get("user")), ("reg:7861", "alice"))
        self.assertEqual(pv["spec"]["capacity"]["storage"], "5Gi")
        auth, method, params = self.q.calls[0]
        self.assertEqual(auth, "Basic " + base64.b64encode(b"admin:pw").decode())
        self.assertEqual(method, "createVolume")
        self.assertEqual(params, {"name": src["volume"], "root_user_id": "alice", "root_group_id": "",
                                  "configuration_name": "BASE", "tenant_id": "t1"})

        s, b = self.u.request("DELETE", CLAIMS + "/data")
        self.assertEqual(s, 200, b)
        self.eventually("the Quobyte volume deleted", lambda: src["volume"] not in self.q.volumes)
        self.eventually("the volume deleted", lambda: self.get("/api/v1/persistentvolumes/" + pv["metadata"]["name"]) is None)
        self.assertEqual([m for _, m, _ in self.q.calls], ["createVolume", "resolveVolumeName", "deleteVolume"])


if __name__ == "__main__":
    unittest.main()
