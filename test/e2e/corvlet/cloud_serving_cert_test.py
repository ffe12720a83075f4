"""The node agent on a cloud with serving-certificate rotation on, with the
real unicorv binary, the AWS fake (a program of this project on a loopback
port, with a CA of its own) and the openssl tool: the agent's request for a
serving certificate names the addresses and names the cloud gives its
instance, besides the host's own."""
import base64
import os
import shutil
import subprocess
import tempfile
import unittest

from cloud.cloud_test import Fake
from lib.apiproc import Unicorv
from lib.wait import until
from serving_cert_test import old_pair

CSRS = "/apis/certificates.cvz.internal/v1beta1/certificatesigningrequests"


class CloudServingCertificate(unittest.TestCase):
    def setUp(self):
        # The provider's credential chain starts with the environment.
        for k, v in {"AWS_ACCESS_KEY_ID": "AKIDFAKECLOUD", "AWS_SECRET_ACCESS_KEY": "fake-secret"}.items():
            old = os.environ.get(k)
            os.environ[k] = v
            self.addCleanup(lambda k=k, old=old: os.environ.pop(k) if old is None else os.environ.update({k: old}))
        self.fake = Fake("aws")
        self.addCleanup(self.fake.close)
        self.dir = tempfile.mkdtemp(prefix="corvlet-e2e-cloud-serving-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        path = os.path.join(self.dir, "cloud.conf")
        with open(path, "w") as f:
            f.write("[Global]\nZone = us-east-1a\nEC2Endpoint = {0}\nELBEndpoint = {0}\nMetadataURL = {0}\n"
                    "CAFile = {1}\n".format(self.fake.url, self.fake.ca_file))
        self.u = Unicorv(agent_node=True)
        self.addCleanup(self.u.close)
        # A pair past its rotation point, so the agent asks for a new one.
        crt, key = old_pair(self.dir)
        # The fake's own instance is node-1: 10.0.1.2, private name "node-1".
        self.u.start("--feature-gates", "RotateCorvletServerCertificate=true",
                     "--extra-config", "corvlet.TLSCertFile=" + crt,
                     "--extra-config", "corvlet.TLSPrivateKeyFile=" + key,
                     "--extra-config", "corvlet.HostnameOverride=host-a",
                     "--extra-config", "corvlet.CloudProvider=aws",
                     "--extra-config", "corvlet.CloudConfigFile=" + path,
                     ready="corvlet is ready!\n")

    def serving_request(self):
        """The text of the agent's request for a serving certificate."""
        s, b = self.u.request("GET", CSRS)
        if s != 200:
            return None
        for csr in b.get("items") or []:
            if "server auth" not in csr["spec"].get("usages", []):
                continue
            text = subprocess.run(["openssl", "req", "-noout", "-text"], input=base64.b64decode(csr["spec"]["request"]),
                                  check=True, capture_output=True, timeout=60).stdout.decode()
            if "CN = system:node:node-1" in text or "CN=system:node:node-1" in text:
                return text
        return None

    def test_the_serving_request_names_the_clouds_addresses(self):
        try:
            text = until("the agent's serving certificate request", self.serving_request, timeout=120)
        except AssertionError:
            with open(os.path.join(self.u.state, "stderr.log")) as f:
                print(f.read()[-8000:])
            raise
        # The cloud's instance address (no interface of this host holds it)
        # and name, after the host's names.
        self.assertIn("IP Address:10.0.1.2", text)
        self.assertIn("DNS:host-a", text)
        self.assertIn("DNS:node-1", text)


if __name__ == "__main__":
    unittest.main()
