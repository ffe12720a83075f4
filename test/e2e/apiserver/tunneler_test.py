"""The SSH tunneler of the real binary starts when its settings are given:
the API server makes the RSA key pair at the configured path (private key
and public key, both readable by the owner only) and checks the tunnels'
sync in its health check "SSH Tunnel Check". No node here has an SSH server,
so no tunnel opens; that is not what is tested."""
import os
import stat
import subprocess
import time
import unittest

from lib.apiproc import Unicorv


class TunnelerTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)

    def test_settings_start_the_tunneler(self):
        key = os.path.join(self.u.state, "tunnel-key")
        self.u.start("--extra-config", "apiserver.SSHUser=corv", "--extra-config", "apiserver.SSHKeyfile=" + key)
        body = self.u.wait_for("/healthz?verbose", lambda s, b: s == 200 and "SSH Tunnel Check" in str(b))
        self.assertIn("[+]SSH Tunnel Check ok", body)

        deadline = time.time() + 30
        while not os.path.exists(key + ".pub"):
            if time.time() > deadline:
                raise AssertionError("no public key at " + key + ".pub")
            time.sleep(0.1)
        for path, kind in ((key, "RSA PRIVATE KEY"), (key + ".pub", "PUBLIC KEY")):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
            with open(path) as f:
                self.assertTrue(f.read().startswith("-----BEGIN %s-----" % kind), path)
        out = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-text"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("2048 bit", out.stdout)


if __name__ == "__main__":
    unittest.main()
