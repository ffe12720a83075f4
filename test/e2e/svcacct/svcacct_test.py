"""The endpoints, service-account, token and certificate controllers of the
real unicorv binary, driven over its API with Python's standard library (no
node agent runs: the test marks pods ready through pods/status itself)."""
import base64
import json
import os
import ssl
import subprocess
import tempfile
import time
import unittest

from lib.apiproc import Unicorv


class SvcacctTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        # No signer settings: the launcher hands the signer its own authority.
        try:
            cls.u.start(ready="controller-manager is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def eventually(self, what, fn, timeout=60):
        """Polls fn until it answers something true, and returns that."""
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            if time.time() > deadline:
                self.fail("%s never happened; stderr ends: %s" % (what, self.stderr_tail()))
            time.sleep(0.2)

    def stderr_tail(self):
        try:
            with open(os.path.join(self.u.state, "stderr.log")) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def create(self, path, obj):
        s, b = self.u.request("POST", path, obj)
        self.assertEqual(s, 201, b)
        return b

    def namespace(self, name):
        self.create("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}})
        return name

    def token_of_default(self, ns):
        """The account "default" of ns once it lists a token secret, and that secret."""
        def referenced():
            s, sa = self.u.request("GET", "/api/v1/namespaces/%s/serviceaccounts/default" % ns)
            if s != 200 or not sa.get("secrets"):
                return None
            s, sec = self.u.request("GET", "/api/v1/namespaces/%s/secrets/%s" % (ns, sa["secrets"][0]["name"]))
            return (sa, sec) if s == 200 else None
        return self.eventually("a token secret for %s/default" % ns, referenced)

    def set_ready(self, ns, name, ip, ready):
        path = "/api/v1/namespaces/%s/pods/%s/status" % (ns, name)
        for _ in range(50):
            s, pod = self.u.request("GET", path)
            self.assertEqual(s, 200, pod)
            pod["status"]["podIP"] = ip
            pod["status"]["phase"] = "Running"
            pod["status"]["conditions"] = [{"type": "Ready", "status": "True" if ready else "False"}]
            s, b = self.u.request("PUT", path, pod)
            if s == 200:
                return
            self.assertEqual(s, 409, b)
        self.fail("status of %s/%s kept conflicting" % (ns, name))

    def test_endpoints_names_labels_and_services_without_selector(self):
        ns = self.namespace("endpoints-names")
        self.token_of_default(ns)
        self.u.node("node-2")
        for name, sub in (("named", "db"), ("elsewhere", "other")):
            self.create("/api/v1/namespaces/%s/pods" % ns, {
                "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "labels": {"app": "db"}},
                "spec": {"nodeName": "node-2", "automountServiceAccountToken": False,
                         "hostname": name, "subdomain": sub,
                         "containers": [{"name": "c", "image": "busybox"}]}})
        self.set_ready(ns, "named", "10.2.0.1", True)
        self.set_ready(ns, "elsewhere", "10.2.0.2", True)
        self.create("/api/v1/namespaces/%s/services" % ns, {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "db", "labels": {"v": "1"}},
            "spec": {"selector": {"app": "db"}, "ports": [{"port": 5432}]}})

        def endpoints(name, check):
            def get():
                s, ep = self.u.request("GET", "/api/v1/namespaces/%s/endpoints/%s" % (ns, name))
                return ep if s == 200 and check(ep) else None
            return self.eventually("endpoints %s as wanted" % name, get)

        def hosts(ep):
            return sorted((a["ip"], a.get("hostname", "")) for ss in ep.get("subsets", [])
                          for a in ss.get("addresses", []))

        # Only the pod whose subdomain is the service's name gets its host name.
        ep = endpoints("db", lambda ep: hosts(ep) == [("10.2.0.1", "named"), ("10.2.0.2", "")])
        self.assertEqual(ep["metadata"]["labels"], {"v": "1"})
        self.assertEqual(ep["subsets"][0]["addresses"][0]["nodeName"], "node-2")

        # An annotation put on the endpoints survives a rewrite made for a
        # new service label, though the addresses stay the same.
        ep["metadata"].setdefault("annotations", {})["note"] = "kept"
        s, b = self.u.request("PUT", "/api/v1/namespaces/%s/endpoints/db" % ns, ep)
        self.assertEqual(s, 200, b)
        s, svc = self.u.request("GET", "/api/v1/namespaces/%s/services/db" % ns)
        svc["metadata"]["labels"] = {"v": "2"}
        s, b = self.u.request("PUT", "/api/v1/namespaces/%s/services/db" % ns, svc)
        self.assertEqual(s, 200, b)
        ep = endpoints("db", lambda ep: ep["metadata"].get("labels") == {"v": "2"})
        self.assertEqual(ep["metadata"]["annotations"]["note"], "kept")
        self.assertEqual(hosts(ep), [("10.2.0.1", "named"), ("10.2.0.2", "")])

        # A service without a selector keeps the endpoints its owner wrote,
        # and one matching no pod gets empty endpoints with its labels.
        self.create("/api/v1/namespaces/%s/services" % ns, {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "manual"},
            "spec": {"ports": [{"port": 80}]}})
        self.create("/api/v1/namespaces/%s/endpoints" % ns, {
            "apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "manual"},
            "subsets": [{"addresses": [{"ip": "10.9.9.9"}], "ports": [{"port": 80}]}]})
        self.create("/api/v1/namespaces/%s/services" % ns, {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "nobody", "labels": {"empty": "yes"}},
            "spec": {"selector": {"app": "none"}, "ports": [{"port": 80}]}})
        ep = endpoints("nobody", lambda ep: True)
        self.assertEqual(ep["metadata"].get("labels"), {"empty": "yes"})
        self.assertEqual(ep.get("subsets") or [], [])
        # A change to the selectorless service queues it; its endpoints
        # still stand once a service made after the change is synced.
        s, svc = self.u.request("GET", "/api/v1/namespaces/%s/services/manual" % ns)
        svc["metadata"]["labels"] = {"touched": "yes"}
        s, b = self.u.request("PUT", "/api/v1/namespaces/%s/services/manual" % ns, svc)
        self.assertEqual(s, 200, b)
        self.create("/api/v1/namespaces/%s/services" % ns, {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "later"},
            "spec": {"selector": {"app": "none"}, "ports": [{"port": 80}]}})
        endpoints("later", lambda ep: True)
        s, ep = self.u.request("GET", "/api/v1/namespaces/%s/endpoints/manual" % ns)
        self.assertEqual(s, 200, ep)
        self.assertEqual([a["ip"] for a in ep["subsets"][0]["addresses"]], ["10.9.9.9"])
        self.assertNotIn("labels", ep["metadata"])

    def test_service_endpoints_follow_ready_pods(self):
        ns = self.namespace("endpoints-e2e")
        self.token_of_default(ns)  # pods are admitted once the account exists
        self.u.node("node-1")
        for name in ["a", "b"]:
            self.create("/api/v1/namespaces/%s/pods" % ns, {
                "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "labels": {"app": "web"}},
                "spec": {"nodeName": "node-1", "automountServiceAccountToken": False,
                         "containers": [{"name": "c", "image": "busybox",
                                         "ports": [{"name": "http", "containerPort": 8080}]}]}})
        self.create("/api/v1/namespaces/%s/services" % ns, {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": "web", "labels": {"tier": "front"}},
            "spec": {"selector": {"app": "web"}, "ports": [{"name": "http", "port": 80, "targetPort": "http"}]}})
        self.set_ready(ns, "a", "10.1.0.1", True)
        self.set_ready(ns, "b", "10.1.0.2", False)

        def addresses(want_ready, want_not_ready):
            def check():
                s, ep = self.u.request("GET", "/api/v1/namespaces/%s/endpoints/web" % ns)
                if s != 200:
                    return None
                ready = sorted(a["ip"] for ss in ep.get("subsets", []) for a in ss.get("addresses", []))
                not_ready = sorted(a["ip"] for ss in ep.get("subsets", []) for a in ss.get("notReadyAddresses", []))
                return ep if (ready, not_ready) == (want_ready, want_not_ready) else None
            return check

        ep = self.eventually("endpoints with a ready and b not", addresses(["10.1.0.1"], ["10.1.0.2"]))
        self.assertEqual(ep["metadata"]["labels"], {"tier": "front"})
        self.assertEqual(ep["subsets"][0]["ports"], [{"name": "http", "port": 8080, "protocol": "TCP"}])
        ref = ep["subsets"][0]["addresses"][0]["targetRef"]
        self.assertEqual((ref["kind"], ref["name"]), ("Pod", "a"))

        # A service that tolerates unready pods lists them with the ready
        # ones; a value other than true or false counts as false.
        for name, value, want in (("tolerant", "true", (["10.1.0.1", "10.1.0.2"], [])),
                                  ("odd", "yes", (["10.1.0.1"], ["10.1.0.2"]))):
            self.create("/api/v1/namespaces/%s/services" % ns, {
                "apiVersion": "v1", "kind": "Service",
                "metadata": {"name": name,
                             "annotations": {"service.alpha.corvane.internal/tolerate-unready-endpoints": value}},
                "spec": {"selector": {"app": "web"}, "ports": [{"name": "http", "port": 80, "targetPort": "http"}]}})

            def listed(name=name, want=want):
                s, ep = self.u.request("GET", "/api/v1/namespaces/%s/endpoints/%s" % (ns, name))
                got = (sorted(a["ip"] for ss in ep.get("subsets", []) for a in ss.get("addresses", [])),
                       sorted(a["ip"] for ss in ep.get("subsets", []) for a in ss.get("notReadyAddresses", [])))
                return s == 200 and got == want
            self.eventually("endpoints of %s" % name, listed)

        self.set_ready(ns, "b", "10.1.0.2", True)
        self.eventually("both ready", addresses(["10.1.0.1", "10.1.0.2"], []))
        self.set_ready(ns, "a", "10.1.0.1", False)
        self.eventually("a no longer ready", addresses(["10.1.0.2"], ["10.1.0.1"]))

        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/services/web" % ns)
        self.assertEqual(s, 200, b)
        self.eventually("endpoints gone with their service",
                        lambda: self.u.request("GET", "/api/v1/namespaces/%s/endpoints/web" % ns)[0] == 404)

    def test_token_secrets_follow_their_account(self):
        ns = self.namespace("tokens-e2e")
        sa, first = self.token_of_default(ns)
        secrets = "/api/v1/namespaces/%s/secrets" % ns
        # A token secret a user makes names only its account: the controller
        # fills in the token, the namespace, the authority and the account's UID.
        self.create(secrets, {"apiVersion": "v1", "kind": "Secret", "type": "corvane.internal/service-account-token",
                              "metadata": {"name": "mine",
                                           "annotations": {"corvane.internal/service-account.name": "default"}}})
        mine = self.eventually("the user's token secret filled in", lambda: (lambda r: r[1] if r[0] == 200 and (
            r[1].get("data") or {}).get("token") else None)(self.u.request("GET", secrets + "/mine")))
        self.assertEqual(sorted(mine["data"]), ["ca.crt", "namespace", "token"])
        self.assertEqual(mine["metadata"]["annotations"]["corvane.internal/service-account.uid"], sa["metadata"]["uid"])

        # The referenced token deleted: the account lists a new one in its place.
        s, b = self.u.request("DELETE", secrets + "/" + first["metadata"]["name"])
        self.assertEqual(s, 200, b)
        again, second = self.eventually("a new token for the account", lambda: (lambda got: got if got[1][
            "metadata"]["name"] != first["metadata"]["name"] else None)(self.token_of_default(ns)))
        self.assertEqual([r["name"] for r in again["secrets"]], [second["metadata"]["name"]])

        # The account deleted: its token secrets go with it, and "default"
        # is made again with a token of its own.
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/serviceaccounts/default" % ns)
        self.assertEqual(s, 200, b)

        def only_the_new_accounts_token():
            s, sa = self.u.request("GET", "/api/v1/namespaces/%s/serviceaccounts/default" % ns)
            if s != 200 or sa["metadata"]["uid"] == again["metadata"]["uid"] or not sa.get("secrets"):
                return None
            items = self.u.request("GET", secrets)[1]["items"]
            names = sorted(i["metadata"]["name"] for i in items)
            return sa if names == [sa["secrets"][0]["name"]] else None
        fresh = self.eventually("the old tokens gone and the new account's token made", only_the_new_accounts_token)
        self.assertNotIn(fresh["secrets"][0]["name"], ("mine", second["metadata"]["name"]))

    def test_new_namespace_gets_default_account_whose_token_authenticates(self):
        ns = self.namespace("accounts-e2e")
        sa, secret = self.token_of_default(ns)
        self.assertEqual(secret["type"], "corvane.internal/service-account-token")
        ann = secret["metadata"]["annotations"]
        self.assertEqual(ann["corvane.internal/service-account.name"], "default")
        self.assertEqual(ann["corvane.internal/service-account.uid"], sa["metadata"]["uid"])
        data = {k: base64.b64decode(v).decode() for k, v in secret["data"].items()}
        self.assertEqual(data["namespace"], ns)
        with open(self.u.cert("ca.crt")) as f:
            self.assertEqual(data["ca.crt"], f.read())

        # The token is answered as the account, by a TokenReview and on a
        # request that carries it.
        review = self.create("/apis/authentication.cvz.internal/v1/tokenreviews", {
            "apiVersion": "authentication.cvz.internal/v1", "kind": "TokenReview",
            "spec": {"token": data["token"]}})
        self.assertTrue(review["status"].get("authenticated"), review)
        self.assertEqual(review["status"]["user"]["username"], "system:serviceaccount:%s:default" % ns)

        c = self.u.conn(admin=False)
        try:
            c.request("POST", "/apis/authorization.cvz.internal/v1/selfsubjectaccessreviews",
                      body=json.dumps({"apiVersion": "authorization.cvz.internal/v1",
                                       "kind": "SelfSubjectAccessReview",
                                       "spec": {"resourceAttributes": {"verb": "get", "resource": "pods",
                                                                       "namespace": ns}}}),
                      headers={"Authorization": "Bearer " + data["token"], "Content-Type": "application/json",
                               "Accept": "application/json"})
            r = c.getresponse()
            body = r.read().decode()
            self.assertNotEqual(r.status, 401, body)
        finally:
            c.close()

        # Deleting the account makes a new one, with a new token.
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/serviceaccounts/default" % ns)
        self.assertEqual(s, 200, b)
        self.eventually("the old token secret deleted", lambda: self.u.request(
            "GET", "/api/v1/namespaces/%s/secrets/%s" % (ns, secret["metadata"]["name"]))[0] == 404)
        sa2, _ = self.token_of_default(ns)
        self.assertNotEqual(sa2["metadata"]["uid"], sa["metadata"]["uid"])

    def test_pod_that_mounts_the_token_is_admitted(self):
        ns = self.namespace("mount-e2e")
        _, secret = self.token_of_default(ns)
        pod = self.create("/api/v1/namespaces/%s/pods" % ns, {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
            "spec": {"containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(pod["spec"]["serviceAccountName"], "default")
        volumes = [v for v in pod["spec"].get("volumes", []) if "secret" in v]
        self.assertEqual([v["secret"]["secretName"] for v in volumes], [secret["metadata"]["name"]])

    def test_node_client_request_is_approved_and_signed_by_the_cluster_authority(self):
        with tempfile.TemporaryDirectory() as d:
            key, req, crt = (os.path.join(d, n) for n in ("node.key", "node.csr", "node.crt"))
            subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-subj", "/O=system:nodes/CN=system:node:n1", "-out", req],
                           check=True, capture_output=True)
            with open(req, "rb") as f:
                request = base64.b64encode(f.read()).decode()
            self.create("/apis/certificates.cvz.internal/v1beta1/certificatesigningrequests", {
                "apiVersion": "certificates.cvz.internal/v1beta1", "kind": "CertificateSigningRequest",
                "metadata": {"name": "node-n1"},
                "spec": {"request": request, "usages": ["digital signature", "key encipherment", "client auth"]}})

            def issued():
                s, b = self.u.request("GET", "/apis/certificates.cvz.internal/v1beta1/certificatesigningrequests/node-n1")
                return b if s == 200 and b.get("status", {}).get("certificate") else None
            csr = self.eventually("the certificate", issued)
            approved = [c for c in csr["status"]["conditions"] if c["type"] == "Approved"]
            self.assertEqual([c["reason"] for c in approved], ["AutoApproved"])
            with open(crt, "wb") as f:
                f.write(base64.b64decode(csr["status"]["certificate"]))

            out = subprocess.run(["openssl", "verify", "-CAfile", self.u.cert("ca.crt"), crt],
                                 capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            text = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-subject", "-ext",
                                   "keyUsage,extendedKeyUsage,basicConstraints"],
                                  check=True, capture_output=True, text=True).stdout
            self.assertIn("CN = system:node:n1", text)
            self.assertIn("Digital Signature, Key Encipherment", text)
            self.assertIn("TLS Web Client Authentication", text)
            self.assertNotIn("TLS Web Server Authentication", text)
            self.assertIn("CA:FALSE", text)
            # The private key matches the issued certificate: it loads as a client pair.
            ssl.create_default_context().load_cert_chain(crt, key)


if __name__ == "__main__":
    unittest.main()
