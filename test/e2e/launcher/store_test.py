"""The launcher's embedded store, driven from outside by a gRPC client that is
not ours (Debian's python3-grpcio over stubs generated from the project's own
.proto files)."""
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("UNICORV_BIN", os.path.join(os.path.dirname(__file__), "../../../build/unicorv"))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
PROTOS = ["hoard/hoardserver/hoardserverpb/rpc.proto", "hoard/mvcc/mvccpb/kv.proto",
          "hoard/hoardserver/hoardserverpb/authpb/auth.proto"]

GEN = tempfile.mkdtemp(prefix="unicorv-stubs-")
atexit.register(shutil.rmtree, GEN, True)
subprocess.run(["protoc", "-I", ROOT, "--python_out=" + GEN, "--grpc_python_out=" + GEN,
                "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", *PROTOS], check=True)
sys.path.insert(0, GEN)
import grpc  # noqa: E402
from hoard.hoardserver.hoardserverpb import rpc_pb2, rpc_pb2_grpc  # noqa: E402


sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ports import corvlet_args, reserve_port  # noqa: E402


class StoreTest(unittest.TestCase):
    def start(self, state, port, peer_port):
        url = "http://127.0.0.1:%d" % port
        peer = "http://127.0.0.1:%d" % peer_port
        args = [BIN, "--unicorv-directory", state, "--apiserver-port", str(reserve_port()),
                "--extra-config", "controller-manager.Port=%d" % reserve_port(),
                "--extra-config", "scheduler.Port=%d" % reserve_port(), *corvlet_args()]
        for kv in ["LCUrls=" + url, "ACUrls=" + url, "LPUrls=" + peer, "APUrls=" + peer,
                   "InitialCluster=default=" + peer]:
            args += ["--extra-config", "hoard." + kv]
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out = ""
        deadline = time.time() + 60
        while "unicorv host ip address: " not in out:
            self.assertLess(time.time(), deadline)
            line = p.stdout.readline()
            if not line:
                self.fail("unicorv ended early: %r %r" % (out, p.stderr.read()))
            out += line
        return p

    def stop(self, p):
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("Shutting down...", rest)

    def test_writes_survive_a_restart_on_the_same_directory(self):
        state = tempfile.mkdtemp(prefix="unicorv-store-")
        self.addCleanup(shutil.rmtree, state, True)
        port, peer_port = reserve_port(), reserve_port()
        p = self.start(state, port, peer_port)
        try:
            kv = rpc_pb2_grpc.KVStub(grpc.insecure_channel("127.0.0.1:%d" % port))
            revs = []
            for i in range(5):
                r = kv.Put(rpc_pb2.PutRequest(key=b"/registry/k%d" % i, value=b"v%d" % i), timeout=10)
                revs.append(r.header.revision)
            self.assertEqual(revs, sorted(revs))
            got = kv.Range(rpc_pb2.RangeRequest(key=b"/registry/", range_end=b"/registry0"), timeout=10)
            self.assertEqual([kv_.value for kv_ in got.kvs], [b"v%d" % i for i in range(5)])
            with self.assertRaises(grpc.RpcError) as e:
                kv.Range(rpc_pb2.RangeRequest(key=b"a", revision=revs[-1] + 100), timeout=10)
            self.assertIn("future revision", e.exception.details())
        finally:
            self.stop(p)

        p = self.start(state, port, peer_port)
        try:
            kv = rpc_pb2_grpc.KVStub(grpc.insecure_channel("127.0.0.1:%d" % port))
            got = kv.Range(rpc_pb2.RangeRequest(key=b"/registry/k4"), timeout=10)
            self.assertEqual(got.kvs[0].value, b"v4")
            self.assertEqual(got.kvs[0].mod_revision, revs[4])
        finally:
            self.stop(p)


if __name__ == "__main__":
    unittest.main()
