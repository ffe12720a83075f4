"""Encryption at rest in the real binary. With an encryption provider file
naming secrets, a secret's value reaches the store's files only encrypted,
under the provider's and key's prefix, while config maps stay plain; the API
answers with the plaintext. After a restart whose file puts a new key first,
the old secret still reads and new ones are written with the new key. A file
of the wrong kind stops the start."""
import base64
import os
import unittest

from lib.apiproc import Unicorv

OPTION = "apiserver.Hoard.EncryptionProviderConfigFilepath="


def provider_file(path, kind, keys):
    lines = ["kind: %s" % kind, "apiVersion: v1", "resources:", "  - resources: [secrets]", "    providers:",
             "      - aescbc:", "          keys:"]
    for name, secret in keys:
        lines += ["            - name: %s" % name, "              secret: %s" % base64.b64encode(secret).decode()]
    lines += ["      - identity: {}"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def stored_bytes(state):
    """Every file of the store's member directory, concatenated."""
    out = b""
    for root, _, files in os.walk(os.path.join(state, "hoard")):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out += f.read()
    return out


class EncryptionAtRestTest(unittest.TestCase):
    def secret(self, u, name, value):
        s, b = u.request("POST", "/api/v1/namespaces/vault/secrets",
                         {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": name},
                          "data": {"v": base64.b64encode(value).decode()}})
        self.assertEqual(s, 201, b)

    def read(self, u, name):
        s, b = u.request("GET", "/api/v1/namespaces/vault/secrets/" + name)
        self.assertEqual(s, 200, b)
        return base64.b64decode(b["data"]["v"])

    def test_secrets_are_stored_encrypted_and_survive_a_key_rotation(self):
        u = Unicorv()
        self.addCleanup(u.close)
        path = os.path.join(u.state, "encryption.yaml")
        k1, k2 = os.urandom(32), os.urandom(32)
        provider_file(path, "EncryptionConfig", [("k1", k1)])
        u.start("--extra-config", OPTION + path)
        u.namespace("vault")
        marker = b"plain-secret-" + os.urandom(6).hex().encode()
        self.secret(u, "one", marker)
        s, b = u.request("POST", "/api/v1/namespaces/vault/configmaps",
                         {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "open"},
                          "data": {"v": "plain-config-" + marker.decode()}})
        self.assertEqual(s, 201, b)
        self.assertEqual(self.read(u, "one"), marker)
        stored = stored_bytes(u.state)
        self.assertIn(b"plain-config-" + marker, stored)  # what is not configured stays plain
        self.assertNotIn(marker, stored.replace(b"plain-config-" + marker, b""))
        self.assertIn(b"cvz:enc:aescbc:v1:k1:", stored)

        u.interrupt()
        provider_file(path, "EncryptionConfig", [("k2", k2), ("k1", k1)])
        u.start("--extra-config", OPTION + path)
        self.assertEqual(self.read(u, "one"), marker)
        second = b"second-secret-" + os.urandom(6).hex().encode()
        self.secret(u, "two", second)
        self.assertEqual(self.read(u, "two"), second)
        stored = stored_bytes(u.state)
        self.assertNotIn(second, stored)
        self.assertIn(b"cvz:enc:aescbc:v1:k2:", stored)

    def test_a_file_of_another_kind_stops_the_start(self):
        u = Unicorv()
        self.addCleanup(u.close)
        path = os.path.join(u.state, "encryption.yaml")
        provider_file(path, "Config", [("k1", os.urandom(32))])
        with self.assertRaises(AssertionError):  # no ready line: the API server keeps failing its start
            u.start("--extra-config", OPTION + path, timeout=20)
        failed = [line for line in u.out.splitlines() if line.startswith("apiserver: Exit with error: ")]
        self.assertTrue(failed, u.out)
        self.assertIn('invalid configuration kind "Config" provided', failed[0])


if __name__ == "__main__":
    unittest.main()
