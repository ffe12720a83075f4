"""ScaleIO provisioning through the real unicorv binary against a gateway
of the test's own over HTTPS (its certificate signed by a CA of the test,
which the binary trusts through SSL_CERT_FILE): a claim of a ScaleIO class
gets a volume of at least 8 GiB created in the named system, protection
domain and pool, with the password of the claim namespace's secret sent to
the login only; a gateway of plain HTTP never receives it. Driven over the
API with Python's standard library."""
import base64
import threading
import unittest

from apicase import CLASSES, FakeService, JsonHandler, TlsFakeCase, create  # noqa: E402

LOGIN = "Basic " + base64.b64encode(b"sio-admin:pass-word").decode()
TOKEN = "Basic " + base64.b64encode(b"sio-admin:tok-1").decode()


class FakeGateway(FakeService):
    """One system "sio" with protection domain "pd" and pool "sp"; volumes
    in memory; every request recorded with its authorization."""

    def __init__(self, pki=None):
        self.lock = threading.Lock()
        self.requests = []
        self.volumes = {}  # id -> record
        gw = self

        class Handler(JsonHandler):
            def handle_any(self, method):
                body = self.json_body()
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

        self.serve(Handler, pki)


class ScaleIOProvisioningTest(TlsFakeCase):
    FAKE = FakeGateway

    @classmethod
    def make_objects(cls):
        create(cls.u, "/api/v1/namespaces/default/secrets", {
            "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "sio-secret"},
            "type": "corvane.internal/scaleio",
            "data": {"username": base64.b64encode(b"sio-admin").decode(),
                     "password": base64.b64encode(b"pass-word").decode()}})
        for name, url in [("sio", cls.fake.url), ("sio-plain", cls.plain.url)]:
            create(cls.u, CLASSES, {
                "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": name},
                "provisioner": "corvane.internal/scaleio",
                "parameters": {"gateway": url, "system": "sio", "protectionDomain": "pd",
                               "storagePool": "sp", "secretRef": "sio-secret"}})

    def test_a_claim_gets_a_volume(self):
        self.claim("data", "sio", "1Gi")
        c = self.bound_claim("data")
        name = c["spec"]["volumeName"]
        self.assertRegex(name, "^cvzvol-[0-9a-f]{11}$")
        pv = self.get("/api/v1/persistentvolumes/" + name)
        self.assertEqual(pv["metadata"]["annotations"]["corvane.internal/createdby"], "scaleio-dynamic-provisioner")
        self.assertEqual(pv["spec"]["capacity"]["storage"], "8Gi")
        src = pv["spec"]["scaleIO"]
        self.assertEqual((src["gateway"], src["system"], src["volumeName"], src["secretRef"]["name"]),
                         (self.fake.url, "sio", name, "sio-secret"))
        created = [r for r in self.fake.requests if r[0] == "POST" and r[1] == "/api/types/Volume/instances"]
        self.assertEqual(len(created), 1)
        self.assertEqual(created[0][3]["name"], name)
        self.assertEqual(created[0][3]["volumeSizeInKb"], str(8 << 20))
        self.assertEqual((created[0][3]["storagePoolId"], created[0][3]["protectionDomainId"]), ("sp1", "pd1"))
        # The password went to the login alone.
        self.assertTrue(all(r[2] != LOGIN for r in self.fake.requests if r[1] != "/api/login"))

    def test_plain_http_never_gets_the_password(self):
        self.claim("plain", "sio-plain", "1Gi")

        def refused():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events")
            return s == 200 and any("is not an https URL" in e.get("message", "") for e in b["items"])
        self.eventually("a provisioning failure event", refused)
        self.assertEqual(self.plain.requests, [])


if __name__ == "__main__":
    unittest.main()
