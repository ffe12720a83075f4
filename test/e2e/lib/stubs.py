"""Python gRPC stubs generated from the project's own .proto files at
import time, so the suites' clients share no code with the servers. The
stubs live in a temporary directory removed at exit, put on the import path
so the generated modules find each other."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# The store's API: rpc (KV, Watch, Lease, Cluster, Maintenance, Auth), kv and auth.
HOARD_PROTOS = ["hoard/hoardserver/hoardserverpb/rpc.proto", "hoard/mvcc/mvccpb/kv.proto",
                "hoard/hoardserver/hoardserverpb/authpb/auth.proto"]


def generate(protos, include=ROOT, prefix="unicorv-stubs-"):
    """Compiles `protos` (paths below `include`) with protoc's Python and
    gRPC generators; returns the directory, already on sys.path."""
    out = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, out, True)
    subprocess.run(["protoc", "-I", include, "--python_out=" + out, "--grpc_python_out=" + out,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", *protos], check=True)
    sys.path.insert(0, out)
    return out
