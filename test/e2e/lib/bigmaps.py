"""A namespace of large config maps that chosen users may only view: the
load of the held-answer checks and of their bench."""
import http.client
import itertools
import os
import re
import select
import socket
import ssl
import tempfile
import threading
import time
import unittest

from lib.apiproc import Unicorv
from lib.certs import user_context
from lib.wait import until


def fill(u, ns, count, size):
    """Makes `ns` and `count` config maps big-0, big-1, ... of `size` bytes
    of data each; returns the collection's path."""
    path = "/api/v1/namespaces/%s/configmaps" % ns
    u.namespace(ns)
    for i in range(count):
        s, b = u.request("POST", path, {"apiVersion": "v1", "kind": "ConfigMap",
                                         "metadata": {"name": "big-%d" % i},
                                         "data": {"blob": "x" * size}})
        assert s == 201, (s, b)
    return path


def bind_view(u, name, users, role="view"):
    """Gives `users` a built-in role ("view" unless named) over the cluster."""
    s, b = u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterrolebindings", {
        "metadata": {"name": name},
        "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": role},
        "subjects": [{"kind": "User", "name": n} for n in users]})
    assert s == 201, (s, b)


def allowed_users(u, workdir, binding, names, path, role="view"):
    """Binds `names` to `role` (the binding named `binding`), makes each a
    client context (its key and certificate in `workdir`) and waits until
    each may GET `path`: the contexts by name."""
    bind_view(u, binding, names, role=role)
    ctxs = {n: user_context(workdir, n, u.cert("ca.crt"), u.cert("ca.key")) for n in names}
    # The authorizer reads bindings through an informer.
    for n in names:
        until("%s allowed to read %s" % (n, path), lambda: status_of(u.port, ctxs[n], path) == 200)
    return ctxs


def answer(port, ctx, path, source=None):
    """The status, head and body of one GET of `path` on its own
    connection (from the address `source`, when given), read whole."""
    c = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0) if source else None)
    s = ctx.wrap_socket(c, server_hostname="localhost")
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                   "Connection: close\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head.decode("latin-1"), body


def read_head(s):
    """Reads from `s` until an answer's head is in; gives what was read (the
    head, and what came after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1 << 16)
        if not chunk:
            raise AssertionError("the connection ended before the answer's head: %r" % data[:200])
        data += chunk
    return data


def read_answer(s):
    """Reads one answer with a Content-Length from `s` (a silent()
    connection), whole; gives its status."""
    head, _, body = read_head(s).partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise AssertionError("the answer ended after %d of %d bytes" % (len(body), length))
        body += chunk
    return int(head.split(b" ", 2)[1])


def status_of(port, ctx, path):
    """The status of one GET of `path` on its own connection, read whole."""
    return answer(port, ctx, path)[0]


def silent(port, ctx, path, send=True):
    """A GET of `path` on a TLS connection with a small receive window that
    is never read (its request sent later with send_get, unless `send`)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(60)
    raw.connect(("127.0.0.1", port))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    if send:
        send_get(s, path)
    return s


def send_get(s, path):
    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n" % path).encode())


def open_silent(port, contexts, users, per_user, path, together=False):
    """`per_user` silent GETs of `path` for each of `users` (their client
    contexts in `contexts`); gives the connections and a call that answers
    whether every answer began (its head readable) and how many did.
    `together`: every connection is made before any request is sent, so
    the server has them all within a moment, however slow the handshakes."""
    conns = [silent(port, contexts[u], path, send=not together) for u in users for _ in range(per_user)]
    if together:
        for s in conns:
            send_get(s, path)
    poll = select.poll()
    for s in conns:
        poll.register(s.fileno(), select.POLLIN)
    begun = set()

    def began():
        for fd, _ in poll.poll(0):
            begun.add(fd)
            poll.unregister(fd)
        return len(begun) == len(conns), len(begun)
    return conns, began


def held_bytes(u):
    """The server's count of answer bytes held for clients
    (apiserver_held_answer_bytes on /metrics)."""
    s, text = u.request("GET", "/metrics")
    assert s == 200, (s, text)
    m = re.search(r"^apiserver_held_answer_bytes (\S+)$", text, re.M)
    assert m, "no apiserver_held_answer_bytes on /metrics"
    return float(m.group(1))


class Repeaters:
    """Clients that each GET their path over and over on a connection of
    their own until stopped (`jobs`: (client context, path) each), keeping
    the statuses each saw and the Retry-After and body of the first answer
    of each status.
    A client refused 429 waits `pace` seconds before its next try."""

    def __init__(self, port, jobs, pace=0):
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.pace = pace
        self.answers = {}  # client -> statuses seen
        self.firsts = {}  # status -> (Retry-After, body)
        self.threads = [threading.Thread(target=self._run, args=(n, port, ctx, path), daemon=True)
                        for n, (ctx, path) in enumerate(jobs)]

    def _run(self, n, port, ctx, path):
        c = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=60)
        try:
            while not self.stopping.is_set():
                c.request("GET", path, headers={"Accept": "application/json"})
                r = c.getresponse()
                body = r.read()
                with self.lock:
                    self.answers.setdefault(n, []).append(r.status)
                    self.firsts.setdefault(r.status, (r.getheader("Retry-After"), body))
                if r.status == 429 and self.pace:
                    self.stopping.wait(self.pace)  # a client's pace between tries, not a wait for the server
        except (OSError, http.client.HTTPException):
            pass
        finally:
            c.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(60)

    def every_one_answered(self):
        with self.lock:
            return len(self.answers) == len(self.threads)

    def saw(self, clients, status):
        """Whether any of `clients` (their indices in `jobs`) saw `status`."""
        with self.lock:
            return any(status in self.answers.get(n, ()) for n in clients)

    def seen(self):
        """Every status any of them saw."""
        with self.lock:
            return {s for statuses in self.answers.values() for s in statuses}

    def first(self, status):
        """The body of the first answer with `status`, or None."""
        with self.lock:
            return self.firsts.get(status, (None, None))[1]

    def retry_after(self, status):
        """The Retry-After of the first answer with `status`, or None."""
        with self.lock:
            return self.firsts.get(status, (None, None))[0]


class ViewersTest(unittest.TestCase):
    """A test case on one unicorv started with `ARGS`, a namespace of `MAPS`
    config maps of `MAP_BYTES` in `NS`, a namespace "small" with one small
    map, and the users `VIEWERS` bound to the view role, each with a client
    context in `contexts`."""
    ARGS = ()
    NS, MAPS, MAP_BYTES = "big", 0, 0
    VIEWERS = ()
    SMALL = "/api/v1/namespaces/small/configmaps"
    # A test that bounds the process's resident memory: a sanitized
    # binary keeps what it frees in quarantine (up to 256 MB), which the
    # figure would count beside what is held; a small quarantine keeps it
    # about what the process holds.
    BOUNDS_RESIDENT_MEMORY = False
    # A command the binary runs under (Unicorv.wrap), e.g. prlimit.
    WRAP = ()

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.u = Unicorv()
        cls.u.wrap = list(cls.WRAP)
        if cls.BOUNDS_RESIDENT_MEMORY and os.environ.get("ASAN_OPTIONS"):
            cls.u.env = dict(os.environ, ASAN_OPTIONS=os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=8")
        try:
            cls.u.start(*cls.ARGS)
            fill(cls.u, cls.NS, cls.MAPS, cls.MAP_BYTES)
            fill(cls.u, "small", 1, 100)
            bind_view(cls.u, cls.NS + "-view", list(cls.VIEWERS))
            cls.contexts = {u: cls.context_for(u) for u in cls.VIEWERS}
            # The authorizer reads bindings through an informer.
            for u in cls.VIEWERS:
                until("the view binding to take for " + u,
                      lambda: status_of(cls.u.port, cls.contexts[u], cls.SMALL) == 200, 60)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    @classmethod
    def context_for(cls, cn):
        return user_context(cls.work.name, cn, cls.u.cert("ca.crt"), cls.u.cert("ca.key"), tls12=True)

    @classmethod
    def h2_context(cls, cn):
        """A client context for `cn`'s pair (context_for made it) that asks
        for HTTP/2 (ALPN "h2"), at TLS 1.2."""
        ctx = ssl.create_default_context(cafile=cls.u.cert("ca.crt"))
        ctx.load_cert_chain(os.path.join(cls.work.name, cn + ".crt"), os.path.join(cls.work.name, cn + ".key"))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_alpn_protocols(["h2"])
        return ctx

    def others(self):
        """Who must still be answered while users fill a bound: the
        administrator, a component (the scheduler's identity) and a fifth
        user, as (who, client context); the last two must be in VIEWERS as
        "system:corv-scheduler" and "fifth"."""
        return [("the administrator", self.u.context()), ("the scheduler", self.contexts["system:corv-scheduler"]),
                ("a fifth user", self.contexts["fifth"])]

    def held(self):
        return held_bytes(self.u)

    def assert_others_answered(self, paths, tries, within=None):
        """The others' GETs of each of `paths` (others()), `tries` times
        over, are each answered 200, and within `within` seconds if given."""
        for _ in range(tries):
            for (who, ctx), path in itertools.product(self.others(), paths):
                start = time.monotonic()
                status = status_of(self.u.port, ctx, path)
                took = time.monotonic() - start
                self.assertEqual(status, 200, (who, path))
                if within is not None:
                    self.assertLess(took, within, (who, path))

    def closed_and_given_back(self, conns):
        """Closes `conns`, then waits for the held bytes to go back."""
        for s in conns:
            s.close()
        until("the held bytes to go back", lambda: self.held() < (1 << 20), 120)
