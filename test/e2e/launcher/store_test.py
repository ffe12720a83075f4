"""The launcher's embedded store, driven from outside by clients that are not
ours (Debian's python3-grpcio over stubs generated from the project's own
.proto files, curl and Python's ssl module). The client port is TLS and
opens only to certificates of the store's own authority."""
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from lib import stubs
from lib.ports import corvlet_args, reserve_port

BIN = os.environ.get("UNICORV_BIN", os.path.join(os.path.dirname(__file__), "../../../build/unicorv"))

stubs.generate(stubs.HOARD_PROTOS)
import grpc  # noqa: E402
from hoard.hoardserver.hoardserverpb import rpc_pb2, rpc_pb2_grpc  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


def channel(state, port, name="hoard-client"):
    """A gRPC channel to the store presenting the launcher's client certificate."""
    certs = os.path.join(state, "certs")
    creds = grpc.ssl_channel_credentials(root_certificates=read(os.path.join(certs, "hoard-ca.crt")),
                                         private_key=read(os.path.join(certs, name + ".key")),
                                         certificate_chain=read(os.path.join(certs, name + ".crt")))
    return grpc.secure_channel("127.0.0.1:%d" % port, creds)


def other_authority(dir):
    """A CA and a client certificate it signed, none of the launcher's."""
    ca_key, ca = os.path.join(dir, "other-ca.key"), os.path.join(dir, "other-ca.crt")
    key, csr, crt = (os.path.join(dir, "other." + x) for x in ("key", "csr", "crt"))
    ext = os.path.join(dir, "ext.cnf")
    with open(ext, "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-subj", "/CN=unicorv-hoard-ca", "-days", "30")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=unicorv")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "30", "-extfile", ext)
    return crt, key


class StoreTest(unittest.TestCase):
    def state_dir(self, prefix):
        """A state directory of the test's own, removed after it."""
        state = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, state, True)
        return state

    def args(self, state, port, peer_port, peer_scheme="http", store=None):
        """`store`: the store's entries beyond its URLs; by default the
        initial cluster of the default member at the peer URL."""
        url = "https://127.0.0.1:%d" % port
        peer = "%s://127.0.0.1:%d" % (peer_scheme, peer_port)
        args = [BIN, "--unicorv-directory", state, "--apiserver-port", str(reserve_port()),
                "--extra-config", "controller-manager.Port=%d" % reserve_port(),
                "--extra-config", "scheduler.Port=%d" % reserve_port(), *corvlet_args()]
        if store is None:
            store = ["InitialCluster=default=" + peer]
        for kv in ["LCUrls=" + url, "ACUrls=" + url, "LPUrls=" + peer, "APUrls=" + peer, *store]:
            args += ["--extra-config", "hoard." + kv]
        return args

    def start(self, state, port, peer_port, peer_scheme="http", store=None):
        err = open(os.path.join(state, "stderr"), "w")
        self.addCleanup(err.close)
        p = subprocess.Popen(self.args(state, port, peer_port, peer_scheme, store), stdout=subprocess.PIPE,
                             stderr=err, text=True)
        out = ""
        deadline = time.time() + 60
        while "unicorv host ip address: " not in out:
            self.assertLess(time.time(), deadline, "waiting for the launcher's start-up line")
            line = p.stdout.readline()
            if not line:
                self.fail("unicorv ended early: %r %r" % (out, read(err.name)))
            out += line
        return p

    def stop(self, p):
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertIn("Shutting down...", rest)

    def test_writes_survive_a_restart_on_the_same_directory(self):
        state = self.state_dir("unicorv-store-")
        port, peer_port = reserve_port(), reserve_port()
        p = self.start(state, port, peer_port)
        try:
            kv = rpc_pb2_grpc.KVStub(channel(state, port))
            revs = []
            for i in range(5):
                r = kv.Put(rpc_pb2.PutRequest(key=b"/test/k%d" % i, value=b"v%d" % i), timeout=10)
                revs.append(r.header.revision)
            self.assertEqual(revs, sorted(revs))
            got = kv.Range(rpc_pb2.RangeRequest(key=b"/test/", range_end=b"/test0"), timeout=10)
            self.assertEqual([kv_.value for kv_ in got.kvs], [b"v%d" % i for i in range(5)])
            with self.assertRaises(grpc.RpcError) as e:
                kv.Range(rpc_pb2.RangeRequest(key=b"a", revision=revs[-1] + 10000), timeout=10)
            self.assertIn("future revision", e.exception.details())
        finally:
            self.stop(p)

        p = self.start(state, port, peer_port)
        try:
            kv = rpc_pb2_grpc.KVStub(channel(state, port))
            got = kv.Range(rpc_pb2.RangeRequest(key=b"/test/k4"), timeout=10)
            self.assertEqual(got.kvs[0].value, b"v4")
            self.assertEqual(got.kvs[0].mod_revision, revs[4])
        finally:
            self.stop(p)

    def test_a_member_name_of_its_own_starts_the_store_under_that_name(self):
        # The name and the peer URL given, the initial cluster not: the one
        # member is that name at that URL, in the usual data directory.
        state = self.state_dir("unicorv-store-name-")
        port, peer_port = reserve_port(), reserve_port()
        p = self.start(state, port, peer_port, store=["Name=node1"])
        try:
            members = rpc_pb2_grpc.ClusterStub(channel(state, port)).MemberList(rpc_pb2.MemberListRequest(),
                                                                                timeout=10).members
            self.assertEqual([(m.name, list(m.peerURLs)) for m in members],
                             [("node1", ["http://127.0.0.1:%d" % peer_port])])
            self.assertTrue(os.path.isdir(os.path.join(state, "hoard", "member")))
        finally:
            self.stop(p)

    def test_a_damaged_database_file_is_refused_with_a_message(self):
        # 1 MB of random bytes over the middle of the pages in use, with the
        # process stopped (the file runs 16 MB past them: room not yet used,
        # which nothing reads): the next start names the file and the page
        # and exits by itself, not by a signal.
        state = self.state_dir("unicorv-store-damage-")
        port, peer_port = reserve_port(), reserve_port()
        p = self.start(state, port, peer_port)
        try:
            kv = rpc_pb2_grpc.KVStub(channel(state, port))
            # About 4.5 MB of values: the pages in use stay past 3 MB however
            # the commits reuse freed pages.
            for t in range(90):
                ops = [rpc_pb2.RequestOp(request_put=rpc_pb2.PutRequest(key=b"/test/k%02d-%03d" % (t, i),
                                                                         value=b"v" * 500))
                       for i in range(100)]
                self.assertTrue(kv.Txn(rpc_pb2.TxnRequest(success=ops), timeout=30).succeeded)
        finally:
            self.stop(p)
        db = os.path.join(state, "hoard", "member", "snap", "db")
        with open(db, "r+b") as f:
            head = f.read(8192)
            page_size = struct.unpack_from("<I", head, 16 + 8)[0]
            # The current meta record is the one of the higher txid.
            metas = []
            for pg in (0, 1):
                f.seek(pg * page_size + 16 + 40)
                metas.append(struct.unpack("<QQ", f.read(16)))  # high-water mark, txid
            used = max(metas, key=lambda m: m[1])[0] * page_size
            self.assertGreater(used, 3 << 20)
            f.seek(used // 2 - (1 << 19))
            f.write(random.Random(74).randbytes(1 << 20))
        err = os.path.join(state, "stderr-damaged")
        with open(err, "w") as e:
            code = subprocess.run(self.args(state, port, peer_port), stdout=subprocess.DEVNULL, stderr=e,
                                  timeout=120).returncode
        text = read(err).decode(errors="replace")
        self.assertGreater(code, 0, "ended by signal %d: %s" % (-code, text[-2000:]))
        self.assertIn("damaged database file " + db + ": page ", text)

    def test_an_emptied_database_file_is_named_as_empty(self):
        # The file cut to nothing with the process stopped: the next start
        # ends by itself, its last line naming the file and that it is empty.
        state = self.state_dir("unicorv-store-empty-")
        port, peer_port = reserve_port(), reserve_port()
        self.stop(self.start(state, port, peer_port))
        db = os.path.join(state, "hoard", "member", "snap", "db")
        os.truncate(db, 0)
        r = subprocess.run(self.args(state, port, peer_port), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=120)
        text = r.stdout.decode(errors="replace")
        self.assertGreater(r.returncode, 0, "ended by signal %d: %s" % (-r.returncode, text[-2000:]))
        self.assertIn("database file (%s) of the backend is empty" % db, text.rstrip("\n").split("\n")[-1],
                      text[-2000:])

    def test_client_port_opens_only_to_the_store_authoritys_certificates(self):
        state = self.state_dir("unicorv-store-tls-")
        port = reserve_port()
        p = self.start(state, port, reserve_port())
        self.addCleanup(self.stop, p)
        certs = os.path.join(state, "certs")
        ca = os.path.join(certs, "hoard-ca.crt")
        other_crt, other_key = other_authority(state)
        url = "https://127.0.0.1:%d/v3alpha/kv/range" % port

        def curl(*args):
            return subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", ca, *args, "-X", "POST",
                                   "--data-binary", '{"key":"AA=="}', url],
                                  capture_output=True, text=True, timeout=30)

        # The launcher's certificate opens the JSON gateway, and the API
        # server's own certificate works as well.
        for name in ["hoard-client", "hoard-apiserver-client"]:
            with self.subTest(client=name):
                r = curl("--cert", os.path.join(certs, name + ".crt"), "--key", os.path.join(certs, name + ".key"),
                         "-w", "\n%{http_code}")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.endswith("\n200"), r.stdout)
                self.assertIn('"header"', r.stdout)

        # Without a certificate, or with one another authority signed (even
        # under the same names), the handshake fails and nothing is answered.
        cases = {"no certificate": [],
                 "another authority": ["--cert", other_crt, "--key", other_key],
                 "the cluster's admin certificate": ["--cert", os.path.join(certs, "apiserver.crt"),
                                                     "--key", os.path.join(certs, "apiserver.key")]}
        for what, args in cases.items():
            with self.subTest(client=what):
                r = curl(*args)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertEqual(r.stdout, "")
                ctx = ssl.create_default_context(cafile=ca)
                if args:
                    ctx.load_cert_chain(args[1], args[3])
                with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
                    # TLS 1.3 reports the refusal with the first read.
                    with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
                        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                            s.sendall(b"GET /version HTTP/1.1\r\nHost: x\r\n\r\n")
                            if not s.recv(1):
                                raise ConnectionResetError("closed")

        # gRPC without the certificate gets no answer either.
        creds = grpc.ssl_channel_credentials(root_certificates=read(ca))
        kv = rpc_pb2_grpc.KVStub(grpc.secure_channel("127.0.0.1:%d" % port, creds))
        with self.assertRaises(grpc.RpcError) as e:
            kv.Range(rpc_pb2.RangeRequest(key=b"a"), timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)

        # Plain HTTP on the port is not served.
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "http://127.0.0.1:%d/version" % port],
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_peer_port_opens_only_to_the_peer_certificate(self):
        """The launcher's peer port (https, as by default) carries the
        members' raft messages: only the peer certificate the launcher made
        opens it; plain HTTP, no certificate, the store's client
        certificates and the cluster's admin get no answer, /members
        included."""
        state = self.state_dir("unicorv-store-peer-")
        port, peer_port = reserve_port(), reserve_port()
        p = self.start(state, port, peer_port, peer_scheme="https")
        self.addCleanup(self.stop, p)
        certs = os.path.join(state, "certs")
        peer_ca = os.path.join(certs, "hoard-peer-ca.crt")
        cert = lambda name: ["--cert", os.path.join(certs, name + ".crt"),  # noqa: E731
                             "--key", os.path.join(certs, name + ".key")]

        def curl(*args, path="/members", scheme="https", data=None):
            extra = ["--data-binary", data, "-H", "Content-Type: application/protobuf"] if data else []
            return subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", peer_ca, "-w", "\n%{http_code}",
                                   *args, *extra, "%s://127.0.0.1:%d%s" % (scheme, peer_port, path)],
                                  capture_output=True, text=True, timeout=30)

        r = curl(*cert("hoard-peer"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith("\n200"), r.stdout)
        self.assertIn("peerURLs", r.stdout)

        cases = {"no certificate": [],
                 "the store's client certificate": cert("hoard-client"),
                 "the API server's store certificate": cert("hoard-apiserver-client"),
                 "the store's serving certificate": cert("hoard-server"),
                 "the cluster's admin certificate": cert("apiserver"),
                 "another authority": ["--cert", other_authority(state)[0], "--key",
                                       os.path.join(state, "other.key")]}
        for what, args in cases.items():
            for path, data in [("/members", None), ("/raft", "forged")]:
                with self.subTest(client=what, path=path):
                    r = curl(*args, path=path, data=data)
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertNotIn("peerURLs", r.stdout)

        # A raft message in plain HTTP gets no HTTP answer at all.
        with socket.create_connection(("127.0.0.1", peer_port), timeout=20) as raw:
            raw.sendall(b"POST /raft HTTP/1.1\r\nHost: x\r\nContent-Type: application/protobuf\r\n"
                        b"Content-Length: 6\r\n\r\nforged")
            got = b""
            try:
                while True:
                    chunk = raw.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except (ConnectionResetError, socket.timeout):
                pass
            self.assertFalse(got.startswith(b"HTTP/"), got[:200])

        # The store still serves its clients.
        kv = rpc_pb2_grpc.KVStub(channel(state, port))
        self.assertGreater(kv.Put(rpc_pb2.PutRequest(key=b"/peer/k", value=b"v"), timeout=10).header.revision, 0)


if __name__ == "__main__":
    unittest.main()
