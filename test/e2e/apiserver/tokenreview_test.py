"""Token reviews over the real unicorv binary: the API server checks a
bearer token for a caller with its own token authenticators. The service
account's token is signed with openssl by the test, as the token controller
would sign it, and stored in a service-account token secret."""
import base64
import json
import os
import subprocess
import time
import unittest
import uuid

from lib.apiproc import Unicorv

REVIEWS = "/apis/authentication.cvz.internal/v1/tokenreviews"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class TokenReviewTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        tokens = os.path.join(self.u.state, "tokens.csv")
        self.admin_token = uuid.uuid4().hex
        with open(tokens, "w") as f:
            f.write("%s,operator,op-1,system:masters\n" % self.admin_token)
        self.u.start("--extra-config", "apiserver.Authentication.TokenFile.TokenFile=" + tokens,
                     "--extra-config", "apiserver.Authentication.BootstrapToken.Allow=true")

    def sign(self, claims, key=None):
        signing_input = b64(json.dumps({"alg": "RS256", "typ": "JWT"}).encode()) + "." + \
            b64(json.dumps(claims).encode())
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key or self.u.cert("apiserver.key")],
                             input=signing_input.encode(), capture_output=True, check=True).stdout
        return signing_input + "." + b64(sig)

    def service_account_token(self, ns, name):
        u = self.u
        self.assertIn(u.request("POST", "/api/v1/namespaces",
                                {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}})[0], (201,))
        s, sa = u.request("POST", "/api/v1/namespaces/%s/serviceaccounts" % ns,
                          {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"name": name}})
        self.assertEqual(s, 201, sa)
        secret = name + "-token"
        self.claims = {
            "iss": "corvane/serviceaccount",
            "sub": "system:serviceaccount:%s:%s" % (ns, name),
            "corvane.internal/serviceaccount/namespace": ns,
            "corvane.internal/serviceaccount/secret.name": secret,
            "corvane.internal/serviceaccount/service-account.name": name,
            "corvane.internal/serviceaccount/service-account.uid": sa["metadata"]["uid"],
        }
        token = self.sign(self.claims)
        s, b = u.request("POST", "/api/v1/namespaces/%s/secrets" % ns, {
            "apiVersion": "v1", "kind": "Secret", "type": "corvane.internal/service-account-token",
            "metadata": {"name": secret, "annotations": {"corvane.internal/service-account.name": name,
                                                          "corvane.internal/service-account.uid":
                                                              sa["metadata"]["uid"]}},
            "data": {"token": base64.b64encode(token.encode()).decode()}})
        self.assertEqual(s, 201, b)
        return token

    def foreign_key(self):
        path = os.path.join(self.u.state, "foreign.key")
        subprocess.run(["openssl", "genrsa", "-out", path, "2048"], check=True, capture_output=True)
        return path

    def review(self, token):
        s, b = self.u.request("POST", REVIEWS, {"apiVersion": "authentication.cvz.internal/v1",
                                                "kind": "TokenReview", "spec": {"token": token}})
        self.assertEqual(s, 201, b)
        return b["status"]

    def test_reviews_answer_who_holds_the_token(self):
        sa_token = self.service_account_token("builds", "builder")
        cases = [
            ("token file", self.admin_token, True, "operator", "system:masters"),
            ("service account", sa_token, True, "system:serviceaccount:builds:builder",
             "system:serviceaccounts:builds"),
            ("unknown", uuid.uuid4().hex, False, None, None),
            # The account's claims, signed by a key the server does not trust.
            ("foreign key", self.sign(self.claims, self.foreign_key()), False, None, None),
        ]
        for name, token, ok, user, group in cases:
            with self.subTest(name):
                st = self.review(token)
                self.assertEqual(bool(st.get("authenticated")), ok, st)
                if ok:
                    self.assertEqual(st["user"]["username"], user)
                    self.assertIn(group, st["user"]["groups"])

    def test_bootstrap_tokens_are_taken_once_allowed(self):
        def data(**kv):
            return {k: base64.b64encode(v.encode()).decode() for k, v in kv.items()}
        self.u.wait_for("/api/v1/namespaces/corv-system")
        s, b = self.u.request("POST", "/api/v1/namespaces/corv-system/secrets", {
            "apiVersion": "v1", "kind": "Secret", "type": "bootstrap.corvane.internal/token",
            "metadata": {"name": "bootstrap-token-abcdef"},
            "data": data(**{"token-id": "abcdef", "token-secret": "0123456789abcdef",
                            "usage-bootstrap-authentication": "true"})})
        self.assertEqual(s, 201, b)
        # The server reads the secret from its informer: it shows up shortly.
        deadline = time.time() + 30
        while True:
            st = self.review("abcdef.0123456789abcdef")
            if st.get("authenticated") or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(st.get("authenticated"), st)
        self.assertEqual(st["user"]["username"], "system:bootstrap:abcdef")
        self.assertIn("system:bootstrappers", st["user"]["groups"])
        self.assertFalse(self.review("abcdef.0123456789abcdeX").get("authenticated"))


if __name__ == "__main__":
    unittest.main()
