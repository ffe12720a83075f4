"""The API server limited to one TLS 1.2 cipher suite by its standard name
(through the launcher's --extra-config): curl gets through with that suite
and is refused the handshake with another."""
import subprocess
import unittest

from lib.apiproc import Unicorv

SUITES = "apiserver.SecureServing.CipherSuites="


class CipherSuitesTest(unittest.TestCase):
    def test_only_the_named_suite_is_served(self):
        u = Unicorv()
        try:
            u.start("--extra-config", SUITES + "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")

            def curl(openssl_cipher):
                return subprocess.run(
                    ["curl", "-sS", "--tlsv1.2", "--tls-max", "1.2", "--ciphers", openssl_cipher,
                     "--cacert", u.cert("ca.crt"), "--cert", u.cert("apiserver.crt"), "--key", u.cert("apiserver.key"),
                     "-o", "/dev/null", "-w", "%{http_code}", "https://localhost:%d/healthz" % u.port],
                    capture_output=True, text=True, timeout=60)

            ok = curl("ECDHE-RSA-AES128-GCM-SHA256")
            self.assertEqual((ok.returncode, ok.stdout), (0, "200"), ok.stderr)
            other = curl("ECDHE-RSA-AES256-GCM-SHA384")
            self.assertEqual(other.returncode, 35, other.stderr)  # curl: TLS handshake failed
        finally:
            u.close()


if __name__ == "__main__":
    unittest.main()
