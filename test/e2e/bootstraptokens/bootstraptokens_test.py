"""The bootstrap token controllers of the real unicorv binary, switched on
through the launcher's extra configuration (they are off by default), driven
over its API with Python's standard library: the signer signs the public
cluster information with each signing token and drops the signature with the
token; the cleaner deletes expired tokens. The same list switches the node
cache-lifetime controller off, as the controller manager's log says."""
import base64
import json
import os
import time
import unittest

from lib.apiproc import Unicorv

SECRETS = "/api/v1/namespaces/corv-system/secrets"
INFO = "/api/v1/namespaces/corv-public/configmaps/cluster-info"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def token(token_id, **data):
    body = {"token-id": token_id, "token-secret": "0123456789abcdef"}
    body.update(data)
    return {"apiVersion": "v1", "kind": "Secret", "type": "bootstrap.corvane.internal/token",
            "metadata": {"name": "bootstrap-token-" + token_id}, "data": {k: b64(v) for k, v in body.items()}}


class BootstrapTokensTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", "controller-manager.Controllers=*,bootstrapsigner,tokencleaner,-ttl",
                        ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise
        for ns in ("corv-system", "corv-public"):
            if cls.u.request("GET", "/api/v1/namespaces/" + ns)[0] == 404:
                cls.u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                             "metadata": {"name": ns}})

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def call(self, method, path, body=None, expect=(200, 201)):
        s, b = self.u.request(method, path, body)
        self.assertIn(s, expect, b)
        return b

    def eventually(self, what, fn, timeout=60):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def test_signer_signs_the_cluster_information_with_each_signing_token(self):
        self.call("POST", "/api/v1/namespaces/corv-public/configmaps", {
            "apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "cluster-info"},
            "data": {"corvconfig": "apiVersion: v1\n", "other": "kept"}})
        self.call("POST", SECRETS, token("abc123", **{"usage-bootstrap-signing": "true"}))
        self.call("POST", SECRETS, token("nosign", **{"usage-bootstrap-signing": "yes"}))
        info = self.eventually("the signature", lambda: (lambda d: d if "jws-corvconfig-abc123" in d else None)(
            self.call("GET", INFO).get("data") or {}))
        header, payload, signature = info["jws-corvconfig-abc123"].split(".")
        self.assertEqual(payload, "")  # detached: the content is the config map's entry
        self.assertTrue(signature)
        head = json.loads(base64.urlsafe_b64decode(header + "=" * (-len(header) % 4)))
        self.assertEqual(head, {"alg": "HS256", "kid": "abc123"})
        self.assertEqual((info["corvconfig"], info["other"]), ("apiVersion: v1\n", "kept"))
        self.assertNotIn("jws-corvconfig-nosign", info)

        self.call("DELETE", SECRETS + "/bootstrap-token-abc123")
        self.eventually("the signature dropped with its token",
                        lambda: "jws-corvconfig-abc123" not in (self.call("GET", INFO).get("data") or {}))

    def test_cleaner_deletes_expired_tokens_only(self):
        self.call("POST", SECRETS, token("old111", expiration="2020-01-01T00:00:00Z"))
        self.call("POST", SECRETS, token("bad222", expiration="not a time"))
        self.call("POST", SECRETS, token("new333", expiration="2999-01-01T00:00:00Z"))
        self.call("POST", SECRETS, token("ever44"))
        for gone in ("old111", "bad222"):
            self.eventually("token %s deleted" % gone,
                            lambda gone=gone: self.u.request("GET", SECRETS + "/bootstrap-token-" + gone)[0] == 404)
        for kept in ("new333", "ever44"):
            self.assertEqual(self.u.request("GET", SECRETS + "/bootstrap-token-" + kept)[0], 200)

    def test_the_controller_list_is_followed(self):
        with open(os.path.join(self.u.state, "stderr.log")) as f:
            log = f.read()
        self.assertIn('"ttl" is disabled', log)
        for name in ("bootstrapsigner", "tokencleaner", "endpoint"):
            self.assertIn('Started "%s"' % name, log)
            self.assertNotIn('"%s" is disabled' % name, log)


if __name__ == "__main__":
    unittest.main()
