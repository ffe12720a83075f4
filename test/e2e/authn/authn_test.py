"""The access filters over real HTTPS, driven with curl and Python's own
HTTPS client: 401 without valid credentials, 403 with the refusal text,
client certificates, bearer tokens, impersonation and its client errors."""
import json
import os
import ssl
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

DRIVER = os.environ.get("AUTHN_DRIVER", os.path.join(os.path.dirname(__file__), "../../../build/test/e2e/authn/authn_e2e_chain_driver"))

V1 = '{"apiVersion":"abac.authorization.corvane.internal/v1beta1","kind":"Policy","spec":%s}'
POLICY = "\n".join([
    V1 % json.dumps({"group": "system:masters", "namespace": "*", "resource": "*", "apiGroup": "*", "nonResourcePath": "*"}),
    V1 % json.dumps({"user": "alice", "namespace": "ns1", "resource": "pods", "apiGroup": ""}),
    V1 % json.dumps({"user": "alice", "namespace": "*", "resource": "users", "apiGroup": ""}),
]) + "\n"


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        with open(os.path.join(d, "tokens.csv"), "w") as f:
            f.write("alice-token,alice,1,devs\n")
        with open(os.path.join(d, "policy.jsonl"), "w") as f:
            f.write("# who may do what\n" + POLICY)
        cls.proc = subprocess.Popen([DRIVER, d], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline().split()
        assert line and line[0] == "LISTEN", line
        cls.base = "https://" + line[1]
        cls.ca = os.path.join(d, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=60)
        cls.dir.cleanup()

    def curl(self, path, *args):
        out = subprocess.run(["curl", "-sS", "--cacert", self.ca, "-w", "\n%{http_code}", *args, self.base + path],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        body, code = out.rsplit("\n", 1)
        return int(code), body

    def python_get(self, path, headers):
        ctx = ssl.create_default_context(cafile=self.ca)
        req = urllib.request.Request(self.base + path, headers=headers)
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_without_or_with_bad_credentials_401(self):
        for args in ([], ["-H", "Authorization: Bearer nope"], ["-H", "Authorization: Basic YTpi"]):
            code, body = self.curl("/api/v1/namespaces/ns1/pods", *args)
            self.assertEqual((code, body), (401, "Unauthorized\n"), args)

    def test_bearer_token_and_refusal_text(self):
        code, body = self.curl("/api/v1/namespaces/ns1/pods", "-H", "Authorization: Bearer alice-token")
        self.assertEqual((code, body), (200, "user=alice groups=devs,system:authenticated\n"))
        code, body = self.curl("/api/v1/namespaces/ns2/pods", "-H", "Authorization: Bearer alice-token")
        self.assertEqual((code, body), (403, 'User "alice" cannot list pods in the namespace "ns2".: "No policy matched."'))

    def test_http2(self):
        out = subprocess.run(["curl", "-sS", "--http2", "--cacert", self.ca, "-w", "\n%{http_version} %{http_code}",
                              "-H", "Authorization: Bearer alice-token", self.base + "/api/v1/namespaces/ns2/pods"],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        body, tail = out.rsplit("\n", 1)
        self.assertEqual(tail, "2 403")
        self.assertEqual(body, 'User "alice" cannot list pods in the namespace "ns2".: "No policy matched."')
        out = subprocess.run(["curl", "-sS", "--http2", "--cacert", self.ca, "-w", "%{http_version} %{http_code}",
                              "-o", "/dev/null", self.base + "/healthz"],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        self.assertEqual(out, "2 401")

    def test_client_certificate(self):
        d = self.dir.name
        code, body = self.curl("/healthz", "--cert", os.path.join(d, "admin.pem"), "--key", os.path.join(d, "admin.key"))
        self.assertEqual((code, body), (200, "user=admin groups=system:masters,system:authenticated\n"))

    def test_client_certificate_extended_key_usages(self):
        """A certificate of the client CA that names extended key usages must
        name client authentication (or any usage) among them."""
        d = self.dir.name
        cases = [("none", None, 200), ("clientAuth", "clientAuth", 200), ("server and client", "serverAuth,clientAuth", 200),
                 ("any", "anyExtendedKeyUsage", 200), ("serverAuth only", "serverAuth", 401),
                 ("codeSigning and emailProtection", "codeSigning,emailProtection", 401)]
        for name, eku, want in cases:
            with self.subTest(eku=name):
                key, csr, crt, ext = (os.path.join(d, "eku." + x) for x in ("key", "csr", "crt", "cnf"))
                with open(ext, "w") as f:
                    f.write("extendedKeyUsage=%s\n" % eku if eku else "basicConstraints=CA:FALSE\n")
                subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", key, "-out", csr, "-subj", "/O=system:masters/CN=eve"], check=True, capture_output=True)
                subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(d, "ca.pem"),
                                "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-out", crt, "-days", "1",
                                "-extfile", ext], check=True, capture_output=True)
                for proto in ("--http1.1", "--http2"):
                    code, body = self.curl("/healthz", proto, "--cert", crt, "--key", key)
                    if want == 200:
                        self.assertEqual((code, body), (200, "user=eve groups=system:masters,system:authenticated\n"), proto)
                    else:
                        self.assertEqual((code, body), (401, "Unauthorized\n"), proto)

    def test_impersonation(self):
        status, body = self.python_get("/api/v1/namespaces/ns1/pods",
                                       {"Authorization": "Bearer alice-token", "Impersonate-User": "bob"})
        self.assertEqual(status, 403)
        self.assertTrue(body.startswith('User "bob" cannot list pods in the namespace "ns1".'), body)
        status, body = self.python_get("/api/v1/namespaces/ns1/pods",
                                       {"Authorization": "Bearer alice-token", "Impersonate-Group": "system:masters"})
        self.assertEqual(status, 400, body)
        status, body = self.python_get("/api/v1/namespaces/ns1/pods",
                                       {"Authorization": "Bearer alice-token", "Impersonate-User": "bob",
                                        "Impersonate-Group": "system:masters"})
        self.assertEqual(status, 403)
        self.assertTrue(body.startswith('User "alice" cannot impersonate groups at the cluster scope.'), body)


if __name__ == "__main__":
    unittest.main()
