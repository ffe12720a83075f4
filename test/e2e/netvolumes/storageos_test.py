"""StorageOS provisioning through the real unicorv binary against a
StorageOS API of the test's own over HTTPS (its certificate signed by a CA
of the test, which the binary trusts through SSL_CERT_FILE): a claim of a
StorageOS class gets a volume created with the admin secret's credentials,
and deleting the claim deletes it; an API address of plain HTTP never
receives the password. Driven over the API with Python's standard
library."""
import base64
import threading
import unittest

from apicase import CLAIMS, CLASSES, FakeService, JsonHandler, TlsFakeCase, create  # noqa: E402

AUTH = "Basic " + base64.b64encode(b"admin:hush-hush").decode()


class FakeStorageOS(FakeService):
    """Volumes in memory; every request recorded with its authorization."""

    def __init__(self, pki=None):
        self.lock = threading.Lock()
        self.requests = []
        self.volumes = {}
        api = self

        class Handler(JsonHandler):
            def handle_any(self, method):
                body = self.json_body()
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

        self.serve(Handler, pki)


class StorageOSProvisioningTest(TlsFakeCase):
    FAKE = FakeStorageOS

    @classmethod
    def make_objects(cls):
        for name, url in [("sos-admin", cls.fake.url), ("sos-plain", cls.plain.url)]:
            data = {"apiAddress": url, "apiUsername": "admin", "apiPassword": "hush-hush"}
            create(cls.u, "/api/v1/namespaces/default/secrets", {
                "apiVersion": "v1", "kind": "Secret", "metadata": {"name": name},
                "type": "corvane.internal/storageos",
                "data": {k: base64.b64encode(v.encode()).decode() for k, v in data.items()}})
            create(cls.u, CLASSES, {
                "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": name},
                "provisioner": "corvane.internal/storageos",
                "parameters": {"pool": "fast", "adminSecretName": name, "adminSecretNamespace": "default"}})

    def test_create_and_delete(self):
        self.claim("data", "sos-admin", "1536Mi")
        c = self.bound_claim("data")
        name = c["spec"]["volumeName"]
        pv = self.get("/api/v1/persistentvolumes/" + name)
        self.assertEqual(pv["metadata"]["annotations"]["corvane.internal/createdby"], "storageos-dynamic-provisioner")
        self.assertEqual(pv["spec"]["capacity"]["storage"], "2Gi")
        src = pv["spec"]["storageos"]
        self.assertEqual((src["volumeName"], src["volumeNamespace"], src["fsType"]), (name, "default", "ext4"))
        self.assertEqual(src["secretRef"]["name"], "sos-admin")
        created = [r for r in self.fake.requests if r[0] == "POST"]
        self.assertEqual(created[0][3]["size"], 2)
        self.assertEqual(created[0][3]["pool"], "fast")

        s, b = self.u.request("DELETE", CLAIMS + "/data")
        self.assertEqual(s, 200, b)
        self.eventually("volume %s deleted" % name,
                        lambda: self.get("/api/v1/persistentvolumes/" + name) is None)
        self.assertEqual(self.fake.volumes, {})
        self.assertIn(("DELETE", "/v1/namespaces/default/volumes/%s?force=1" % name, AUTH, None), self.fake.requests)

    def test_plain_http_never_gets_the_password(self):
        self.claim("plain", "sos-plain", "1536Mi")
        def refused():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events")
            return s == 200 and any("credentials are never sent over plain HTTP" in e.get("message", "")
                                    for e in b["items"])
        self.eventually("a provisioning failure event", refused)
        self.assertEqual(self.plain.requests, [])


if __name__ == "__main__":
    unittest.main()
