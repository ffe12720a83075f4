"""The real unicorv binary with its API server on held loopback ports and a
temporary state directory, and an HTTPS client of it (Python's standard
library) presenting the admin client certificate."""
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("UNICORV_BIN", os.path.join(os.path.dirname(__file__), "../../../build/unicorv"))
from lib.ports import proxy_args, reserve_port, runtime_args

READY = "apiserver is ready!\n"


def retried_while_token_pending(call, timeout=60):
    """`call()`'s (status, body), made again while the server refuses a pod
    because its service account has no token yet: it answers so with a
    retry-after, the token controller making the token shortly."""
    deadline = time.time() + timeout
    while True:
        s, b = call()
        pending = (s == 500 and isinstance(b, dict) and
                   b.get("message", "").startswith("No API token found for service account"))
        if not pending or time.time() > deadline:
            return s, b
        time.sleep(min(1, b.get("details", {}).get("retryAfterSeconds", 1)))


class Unicorv:
    """`agent_node`: the node agent registers its Node (off by default, so
    the other suites' pods are not placed on a node they did not make).
    `engine`: the endpoint of the engine the agent's pods run on (a test
    bed's); by default the in-memory one."""

    def __init__(self, agent_node=False, engine=None):
        self.state = tempfile.mkdtemp(prefix="unicorv-api-e2e-")
        self.port = reserve_port()
        self.cm_port = reserve_port()  # the controller manager's health port
        self.sched_port = reserve_port()  # the scheduler's
        self.corvlet_port = reserve_port()  # the node agent's HTTPS port
        self.corvlet_healthz_port = reserve_port()
        self.manifests = os.path.join(self.state, "manifests")
        self.agent_node = agent_node
        self.engine = engine
        # The store serves its clients with TLS, as the launcher sets it up.
        self.client_url = "https://127.0.0.1:%d" % reserve_port()
        # Its peer port too, with the peer certificate the launcher makes.
        self.peer_url = "https://127.0.0.1:%d" % reserve_port()
        self.proc = None
        self.out = ""
        # A command the binary runs under (e.g. nsenter into a namespace),
        # where the state directory is seen from here, and where the log goes
        # (None: both the state directory).
        self.wrap = []
        # The binary's environment (None: this process's).
        self.env = None
        self.state_view = None
        self.log_dir = None

    def start(self, *extra, timeout=120, ready=READY):
        args = [BIN, "--unicorv-directory", self.state, "--apiserver-port", str(self.port),
                "--extra-config", "controller-manager.Port=%d" % self.cm_port,
                "--extra-config", "scheduler.Port=%d" % self.sched_port]
        # The node agent's host paths and ports, all the test's own.
        for kv in ["Port=%d" % self.corvlet_port, "HealthzPort=%d" % self.corvlet_healthz_port,
                   "PodManifestPath=" + self.manifests, "CertDirectory=" + os.path.join(self.state, "corvlet-certs"),
                   "RootDirectory=" + os.path.join(self.state, "corvlet-root"),
                   "RegisterNode=%s" % ("true" if self.agent_node else "false")]:
            args += ["--extra-config", "corvlet." + kv]
        args += runtime_args(self.state, self.engine)
        args += proxy_args()
        args += list(extra)
        for kv in ["LCUrls=" + self.client_url, "ACUrls=" + self.client_url, "LPUrls=" + self.peer_url,
                   "APUrls=" + self.peer_url, "InitialCluster=default=" + self.peer_url]:
            args += ["--extra-config", "hoard." + kv]
        self.err = open(os.path.join(self.log_dir or self.state, "stderr.log"), "a")
        self.proc = subprocess.Popen(self.wrap + args, stdout=subprocess.PIPE, stderr=self.err, text=True, env=self.env)
        self.out = ""
        deadline = time.time() + timeout
        while ready not in self.out:
            if time.time() > deadline:
                raise AssertionError("no ready line; got %r" % self.out)
            line = self.proc.stdout.readline()
            if not line:
                try:
                    code = self.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    code = "its output closed, still running"
                raise AssertionError("unicorv ended early (%s): %r\n%s" % (code, self.out, self.err_tail()))
            self.out += line
        return self.out

    def err_tail(self, n=4000):
        """The end of the binary's standard error, for a failure's message."""
        self.err.flush()
        with open(self.err.name, errors="replace") as f:
            return f.read()[-n:]

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        rest, _ = self.proc.communicate(timeout=60)
        self.err.close()
        return rest

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=60)
        self.err.close()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.kill()
        shutil.rmtree(self.state, ignore_errors=True)

    def cert(self, name):
        return os.path.join(self.state_view or self.state, "certs", name)

    def context(self, admin=True):
        ctx = ssl.create_default_context(cafile=self.cert("ca.crt"))
        if admin:
            ctx.load_cert_chain(self.cert("apiserver.crt"), self.cert("apiserver.key"))
        return ctx

    def conn(self, admin=True, timeout=30):
        return http.client.HTTPSConnection("localhost", self.port, context=self.context(admin), timeout=timeout)

    def request(self, method, path, body=None, admin=True):
        return retried_while_token_pending(lambda: self._request(method, path, body, admin))

    def _request(self, method, path, body, admin):
        c = self.conn(admin)
        try:
            headers = {"Accept": "application/json"}
            data = None
            if body is not None:
                data = json.dumps(body)
                headers["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            text = r.read().decode()
            try:
                return r.status, json.loads(text)
            except ValueError:
                return r.status, text
        finally:
            c.close()

    def wait_for(self, path, check=lambda s, b: s == 200, timeout=60, method="GET", body=None):
        """Repeats the request until `check` holds for its answer."""
        deadline = time.time() + timeout
        while True:
            s, b = self.request(method, path, body)
            if check(s, b):
                return b
            if time.time() > deadline:
                raise AssertionError("%s never matched: %s %r" % (path, s, b))
            time.sleep(0.2)

    def namespace(self, name):
        """Creates a namespace and answers once its "default" service account
        exists (the service accounts controller makes it)."""
        s, b = self.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                          "metadata": {"name": name}})
        if s != 201:
            raise AssertionError("namespace %s: %s %r" % (name, s, b))
        self.wait_for("/api/v1/namespaces/%s/serviceaccounts/default" % name)
        return name

    def node(self, name):
        """A Node object of that name (pods bound to a node that does not
        exist are collected by the pod garbage collector)."""
        s, b = self.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {"name": name}})
        if s not in (201, 409):
            raise AssertionError("node %s: %s %r" % (name, s, b))

    def listening_ports(self):
        """The TCP ports the process listens on, from /proc."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = set()
        for table in ("/proc/%d/net/tcp" % self.proc.pid, "/proc/%d/net/tcp6" % self.proc.pid):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                        ports.add(int(fields[1].split(":")[1], 16))
        return ports


class ServerCase(unittest.TestCase):
    """A test case on one unicorv started with `ARGS`, shared by its tests;
    `prepare(u)` runs once it serves."""
    ARGS = ()

    @classmethod
    def prepare(cls, u):
        pass

    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start(*cls.ARGS)
            cls.prepare(cls.u)
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
