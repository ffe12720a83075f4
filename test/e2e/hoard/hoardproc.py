"""Starting the real unicorv binary as a store on a loopback port, and the
Python gRPC stubs (Debian's python3-grpcio) generated from the project's own
.proto files, so that the client side shares no code with the server."""
import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from lib import stubs
from lib.ports import reserve_port, store_only_args

BIN = os.environ.get("UNICORV_BIN", os.path.join(os.path.dirname(__file__), "../../../build/unicorv"))

stubs.generate(stubs.HOARD_PROTOS, prefix="unicorv-hoard-stubs-")

import grpc  # noqa: E402,F401
from hoard.hoardserver.hoardserverpb import rpc_pb2 as pb, rpc_pb2_grpc as pbg  # noqa: E402,F401
from hoard.hoardserver.hoardserverpb.authpb import auth_pb2 as authpb  # noqa: E402,F401
from hoard.mvcc.mvccpb import kv_pb2 as mvccpb  # noqa: E402,F401


class Store:
    """One unicorv process serving the store on 127.0.0.1:port over a state
    directory that outlives the process (restart and crash tests reuse it)."""

    def __init__(self, state=None, port=None, extra=(), name="default", peer_scheme="http", tls=False, env=None):
        if state is None:
            state = tempfile.mkdtemp(prefix="unicorv-hoard-")
            atexit.register(shutil.rmtree, state, True)
        self.state = state
        self.port = port or reserve_port()
        # A peer port of its own, kept across restarts: the default one may
        # be taken by another store on this machine.
        self.peer_port = reserve_port()
        # The port other members reach this one on, when a proxy stands in
        # front of its peer port; None: the peer port itself.
        self.advertised_peer_port = None
        # The host of the advertised peer URL.
        self.peer_host = "127.0.0.1"
        # "https": the peer URLs are TLS ones (the certificates come in extra).
        self.peer_scheme = peer_scheme
        self.name = name
        # name=peer URL of every member of the cluster; None: this one alone;
        # "": not given (the cluster is discovered).
        self.initial_cluster = None
        # Kept across restarts, like the store's own ports.
        self.side_args = store_only_args()
        # True: the client port as the launcher serves it, TLS taking only
        # clients of the store's own authority (the launcher's certificate
        # here). False: plain, for the cluster suites, whose members are each
        # a launcher with an authority of its own.
        self.tls = tls
        self.extra = list(extra)
        # Variables added to the process's environment.
        self.env = dict(env or {})
        self.proc = None
        self.channel = None

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.port

    @property
    def client_url(self):
        return ("https://" if self.tls else "http://") + self.addr

    def new_channel(self):
        if not self.tls:
            return grpc.insecure_channel(self.addr)

        def read(name):
            with open(os.path.join(self.state, "certs", name), "rb") as f:
                return f.read()
        creds = grpc.ssl_channel_credentials(read("hoard-ca.crt"), read("hoard-client.key"), read("hoard-client.crt"))
        return grpc.secure_channel(self.addr, creds)

    @property
    def peer_url(self):
        return "%s://%s:%d" % (self.peer_scheme, self.peer_host, self.advertised_peer_port or self.peer_port)

    @property
    def listen_peer_url(self):
        return "%s://127.0.0.1:%d" % (self.peer_scheme, self.peer_port)

    def start(self, timeout=60):
        self.spawn()
        return self.wait_started(timeout)

    def spawn(self):
        """Starts the process without waiting for it: the members of a
        cluster become ready only together."""
        url = self.client_url
        args = [BIN, "--unicorv-directory", self.state,
                "--extra-config", "hoard.LCUrls=" + url, "--extra-config", "hoard.ACUrls=" + url]
        peer = self.peer_url
        cluster = self.initial_cluster
        if cluster is None:
            cluster = "%s=%s" % (self.name, peer)
        settings = ["Name=" + self.name, "LPUrls=" + self.listen_peer_url, "APUrls=" + peer]
        if cluster:
            settings.append("InitialCluster=" + cluster)
        for kv in settings:
            args += ["--extra-config", "hoard." + kv]
        # The launcher's API server would write into this store (and so move
        # its revisions).
        args += self.side_args
        for e in self.extra:
            args += ["--extra-config", e]
        self.err_path = os.path.join(self.state, "stderr.%d" % time.time_ns())
        self.err = open(self.err_path, "w")
        env = dict(os.environ, **self.env) if self.env else None
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)

    def wait_started(self, timeout=60):
        self.wait_up(timeout)
        self.channel = self.new_channel()
        grpc.channel_ready_future(self.channel).result(timeout=timeout)
        return self

    def wait_up(self, timeout=60):
        """Until the process says it is up; no channel is made."""
        out = ""
        deadline = time.time() + timeout
        while "unicorv host ip address: " not in out:
            if time.time() > deadline:
                self.kill()
                raise AssertionError("unicorv did not start: %r" % out)
            line = self.proc.stdout.readline()
            if not line:
                self.proc.wait()
                raise AssertionError("unicorv ended early (%s): %r\n%s" % (self.proc.returncode, out, self.stderr()))
            out += line
        # Keep reading, so that the store never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stub(self, name):
        return getattr(pbg, name + "Stub")(self.channel)

    def _close_channel(self):
        if self.channel is not None:
            self.channel.close()
            self.channel = None

    def stop(self):
        """Graceful stop; answers the exit code."""
        self._close_channel()
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.communicate(timeout=30)
        finally:
            self.err.close()
        rc, self.proc = self.proc.returncode, None
        return rc

    def kill(self):
        self._close_channel()
        if self.proc is None:
            return
        self.proc.kill()
        self.proc.communicate()
        self.err.close()
        self.proc = None

    def remove(self):
        subprocess.run(["rm", "-rf", self.state], check=False)
