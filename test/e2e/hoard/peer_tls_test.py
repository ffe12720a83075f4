"""A three-member store whose peers talk TLS with client certificates (made
here with openssl): replication, the cluster version the leader reads from
its peers, and a fourth member that joins by asking the peers for the member
list, all over https peer URLs. And three members with peer auto TLS, each
with its own generated certificate: they form a cluster over encrypted peer
connections whose certificates nobody vouches for, and say so at start."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

from hoardcluster import Cluster, reconfigure
from hoardproc import Store, pb


def make_certs(d):
    """A CA and one key pair it signed for 127.0.0.1, good for both ends."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in ("ca.key", "ca.crt", "peer.key", "peer.csr", "peer.crt"))
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=peer test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=peer")
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


def wait_for(cond, what, timeout=60):
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def values(m, key):
    return [kv.value for kv in m.stub("KV").Range(pb.RangeRequest(key=key), timeout=10).kvs]


class HttpsPeers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="unicorv-peer-tls-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ca, self.cert, self.key = make_certs(self.dir)
        self.tls = ["hoard.PeerTLSInfo.CertFile=" + self.cert, "hoard.PeerTLSInfo.KeyFile=" + self.key,
                    "hoard.PeerTLSInfo.TrustedCAFile=" + self.ca, "hoard.PeerTLSInfo.ClientCertAuth=true"]
        self.cluster = Cluster(3, extra=self.tls, peer_scheme="https").start()
        self.addCleanup(self.cluster.stop)

    def test_replicates_decides_the_version_and_takes_a_joining_member(self):
        m0, m1, m2 = self.cluster.members
        reconfigure(lambda: m0.stub("KV").Put(pb.PutRequest(key=b"k", value=b"v"), timeout=10))
        wait_for(lambda: values(m2, b"k") == [b"v"], "the write on m2")

        # The peer port asks for a client certificate: one without is refused.
        ctx = ssl.create_default_context(cafile=self.ca)
        with self.assertRaises(OSError):
            urllib.request.urlopen(m1.peer_url + "/version", timeout=10, context=ctx).read()

        # The leader reads its peers' versions over TLS to raise the cluster's.
        def cluster_versions():
            out = []
            for m in self.cluster.members:
                with urllib.request.urlopen("http://%s/version" % m.addr, timeout=10) as resp:
                    out.append(json.loads(resp.read())["hoardcluster"])
            return out
        wait_for(lambda: cluster_versions() == ["3.1.0"] * 3, "cluster version 3.1.0")

        new = Store(name="m3", extra=self.tls + ["hoard.ClusterState=existing"], peer_scheme="https")
        new.initial_cluster = ",".join("%s=%s" % (m.name, m.peer_url) for m in self.cluster.members + [new])
        added = reconfigure(lambda: m0.stub("Cluster").MemberAdd(pb.MemberAddRequest(peerURLs=[new.peer_url]),
                                                                 timeout=30)).member.ID
        self.addCleanup(new.kill)
        new.start()
        self.assertEqual(self.cluster.status(new).header.member_id, added)
        self.assertEqual(values(new, b"k"), [b"v"])
        new.stub("KV").Put(pb.PutRequest(key=b"late", value=b"w"), timeout=10)
        for m in self.cluster.members:
            wait_for(lambda: values(m, b"late") == [b"w"], "the joined member's write on " + m.name)


class AutoTLSPeers(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3, extra=["hoard.PeerAutoTLS=true"], peer_scheme="https").start()
        self.addCleanup(self.cluster.stop)

    def test_members_with_generated_certificates_form_a_cluster(self):
        m0, m1, m2 = self.cluster.members
        reconfigure(lambda: m0.stub("KV").Put(pb.PutRequest(key=b"k", value=b"v"), timeout=10))
        for m in (m1, m2):
            wait_for(lambda: values(m, b"k") == [b"v"], "the write on " + m.name)
        m2.stub("KV").Put(pb.PutRequest(key=b"from-m2", value=b"w"), timeout=10)
        wait_for(lambda: values(m0, b"from-m2") == [b"w"], "m2's write on m0")

        # Each peer port speaks TLS with a certificate of its own member,
        # generated in that member's data directory.
        certs = set()
        for m in self.cluster.members:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", m.peer_port), timeout=10) as sock:
                with ctx.wrap_socket(sock) as tls:
                    certs.add(tls.getpeercert(binary_form=True))
            # A client that checks certificates finds nothing to trust.
            with self.assertRaises(OSError):
                urllib.request.urlopen(m.peer_url + "/version", timeout=10,
                                       context=ssl.create_default_context()).read()
            self.assertIn("peer connections are encrypted but not authenticated", m.stderr())
        self.assertEqual(len(certs), 3)


if __name__ == "__main__":
    unittest.main()
