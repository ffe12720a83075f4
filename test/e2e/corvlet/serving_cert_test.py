"""The node agent's serving certificate under rotation, with the real
unicorv binary, Python's standard library and the openssl tool: a pair past
its rotation point is replaced through a certificate signing request that
the cluster's signer issues, and the agent's port presents the new pair from
the next handshake on, without a restart, while a connection opened before
keeps being served."""
import base64
import datetime
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from corvlet_test import NODE, AgentCase
from lib.certs import openssl
from lib.wait import until

CSRS = "/apis/certificates.cvz.internal/v1beta1/certificatesigningrequests"

CA_CONF = """[ca]
default_ca = old
[old]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
[any]
commonName = supplied
"""


def old_pair(d):
    """A serving pair of the test's own CA, valid since 2020 and for two
    more days: far past the point where the agent renews it."""
    ca_crt, ca_key, key, req, crt = (os.path.join(d, n) for n in ("ca.crt", "ca.key", "old.key", "old.csr", "old.crt"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_crt, "-subj", "/CN=old-ca", "-days", "3")
    openssl("req", "-new", *ec, "-keyout", key, "-out", req, "-subj", "/CN=old-serving")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(CA_CONF)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("01\n")
    end = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=2)).strftime("%Y%m%d%H%M%SZ")
    subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", ca_crt, "-keyfile", ca_key, "-in", req,
                    "-out", crt, "-notext", "-startdate", "20200101000000Z", "-enddate", end],
                   cwd=d, check=True, capture_output=True, timeout=60)
    return crt, key


def subject(der):
    """The subject line of a DER certificate."""
    return subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "oneline"],
                          input=der, check=True, capture_output=True, timeout=60).stdout.decode().strip()


class ServingCertRotation(AgentCase):
    @classmethod
    def setUpClass(cls):
        # Removed after tearDownClass, or at once should the start fail.
        cls.pki = tempfile.mkdtemp(prefix="corvlet-e2e-serving-")
        cls.addClassCleanup(shutil.rmtree, cls.pki, True)
        crt, key = old_pair(cls.pki)
        cls.start_agent("--feature-gates", "RotateCorvletServerCertificate=true",
                        "--extra-config", "corvlet.TLSCertFile=" + crt,
                        "--extra-config", "corvlet.TLSPrivateKeyFile=" + key)

    def dial(self, ctx=None):
        """A TLS connection to the agent's port; by default one that takes
        any certificate, so the test can look at what was presented."""
        if ctx is None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        sock = socket.create_connection(("127.0.0.1", self.u.corvlet_port), timeout=30)
        return ctx.wrap_socket(sock)

    def presented(self):
        try:
            with self.dial() as c:
                return c.getpeercert(binary_form=True)
        except OSError:
            return None

    def serving_request(self):
        """The agent's pending request for a serving certificate."""
        s, b = self.u.request("GET", CSRS)
        if s != 200:
            return None
        for csr in b.get("items") or []:
            if "server auth" not in csr["spec"].get("usages", []) or csr.get("status", {}).get("certificate"):
                continue
            text = subprocess.run(["openssl", "req", "-noout", "-subject", "-nameopt", "oneline"],
                                  input=base64.b64decode(csr["spec"]["request"]), check=True, capture_output=True,
                                  timeout=60).stdout.decode()
            if "CN = system:node:" + NODE in text:
                return csr
        return None

    def test_expiring_pair_is_replaced_through_a_signing_request(self):
        old = until("the agent's port", self.presented)
        self.assertIn("CN = old-serving", subject(old))
        held = self.dial()
        self.addCleanup(held.close)

        csr = until("the agent's certificate signing request", self.serving_request, timeout=60)
        self.assertEqual(csr["spec"]["usages"], ["digital signature", "key encipherment", "server auth"])
        if not any(c["type"] == "Approved" for c in csr.get("status", {}).get("conditions") or []):
            csr.setdefault("status", {})["conditions"] = [
                {"type": "Approved", "reason": "E2E", "message": "approved by the test"}]
            s, b = self.u.request("PUT", "%s/%s/approval" % (CSRS, csr["metadata"]["name"]), csr)
            self.assertEqual(s, 200, b)

        def issued():
            s, b = self.u.request("GET", "%s/%s" % (CSRS, csr["metadata"]["name"]))
            return s == 200 and b.get("status", {}).get("certificate")
        pem = base64.b64decode(until("the signed certificate", issued, timeout=60)).decode()
        new = ssl.PEM_cert_to_DER_cert(pem[:pem.index("-----END CERTIFICATE-----") + 25])
        until("the new pair on the agent's port", lambda: self.presented() == new, timeout=60)
        self.assertIn("CN = system:node:" + NODE, subject(new))

        # The new pair chains to the cluster's CA; the API server's client
        # certificate gets the pod list through it.
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))
        with self.dial(ctx) as c:
            c.sendall(b"GET /pods HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(64).startswith(b"HTTP/1.1 200 "))

        # The connection opened before the rotation keeps its pair and is served.
        self.assertEqual(held.getpeercert(binary_form=True), old)
        held.sendall(b"GET /pods HTTP/1.1\r\nHost: agent\r\n\r\n")
        self.assertTrue(held.recv(64).startswith(b"HTTP/1.1 401 "))

        # The pair is the store's current selection on disk.
        link = os.path.join(self.u.state, "corvlet-certs", "corvlet-server-current.pem")
        self.assertTrue(os.path.islink(link))
        with open(link) as f:
            self.assertIn(pem.split("-----END CERTIFICATE-----")[0], f.read())


if __name__ == "__main__":
    unittest.main()
