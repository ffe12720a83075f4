"""Hostile input against the node agent of the real unicorv binary, its pods
on the test bed's private engine: names in the static pod directory that
lead to no small regular file, a manifest URL whose body nests a million
deep, hundreds of followed logs (read and never read) and their threads,
a log asked for without following, one user's unused exec URLs, exec and
attach sessions whose clients go while their commands run on, one
user's follows, exec and attach sessions through the API server past its
in-flight limit, and one user's relayed follows past a user's share at
the agent.

Thread counts are read from /proc/<pid>/status of the process."""
import http.client
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from lib import node, nodebed, streaming
from lib.certs import sign
from lib.node import BUSYBOX, NODE
from lib.wait import until

POD = "chatter"
# The API server's limits: short requests in flight, and long-running ones
# (follows, watches, exec, attach, port forwarding) a user holds at once.
IN_FLIGHT = 20
LONG_PER_USER = 40
WEB_PORT = 8080
# A shell's `cat` behind each connection, for forwarded connections that
# stay open both ways.
ECHO_PORT = 8081
# Longer than the server's idle handler threads stay (10 s).
SETTLE = 11
SCRIPT = "for i in 1 2 3; do echo line $i; done; while true; do echo tick; sleep 1; done"
STATIC = """apiVersion: v1
kind: Pod
metadata:
  name: %s
spec:
  containers:
  - name: c
    image: %s
    imagePullPolicy: Never
    command: ["sleep", "3600"]
"""


class DeepManifests(http.server.BaseHTTPRequestHandler):
    """A JSON document nested a million deep, on every poll."""
    body = b"[" * 1000000 + b"]" * 1000000

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


class NodeHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.work = tempfile.mkdtemp(prefix="nodehostile-e2e-")
        m = cls.u.manifests
        os.makedirs(m)
        # Planted before the agent starts: none of them may stop the file source.
        os.mkfifo(os.path.join(m, "pipe.yaml"))
        os.symlink("/dev/zero", os.path.join(m, "zero.yaml"))
        with open(os.path.join(m, "sparse.yaml"), "wb") as f:
            f.truncate(3000 << 20)
        with open(os.path.join(m, "static.yaml"), "w") as f:
            f.write(STATIC % ("static", BUSYBOX))
        cls.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DeepManifests)
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/pods" % cls.httpd.server_address[1]
        try:
            node.start(cls.u, "--extra-config", "corvlet.HTTPCheckFrequency.Duration=500ms",
                       "--extra-config", "apiserver.GenericServerRunOptions.MaxRequestsInFlight=%d" % IN_FLIGHT,
                       "--extra-config",
                       "apiserver.GenericServerRunOptions.MaxLongRunningRequestsPerUser=%d" % LONG_PER_USER,
                       "--extra-config", "corvlet.ManifestURL=" + url,
                       "--extra-config", "corvlet.ManifestURLAllowHTTP=true")
            b = node.post(cls.u, "/api/v1/namespaces/default/pods", node.pod_body(POD, [
                {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", SCRIPT]},
                {"name": "web", "image": BUSYBOX, "imagePullPolicy": "Never",
                 "command": ["httpd", "-f", "-p", str(WEB_PORT), "-h", "/etc"]}]))
            cls.uid = b["metadata"]["uid"]
            until("the pod running", lambda: (lambda s, b: s == 200 and b.get("status", {}).get("phase") == "Running")(
                *cls.u.request("GET", "/api/v1/namespaces/default/pods/" + POD)))
        except Exception:
            cls.u.close()
            cls.httpd.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.httpd.shutdown()
        subprocess.run(["rm", "-rf", cls.work], check=False)

    def admin(self):
        return (self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))

    def agent_conn(self, cert, timeout=60):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(*cert)
        return http.client.HTTPSConnection("127.0.0.1", self.u.corvlet_port, context=ctx, timeout=timeout)

    def agent(self, method, path, cert):
        c = self.agent_conn(cert)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def alive(self):
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_static_pod_directory_reads_only_small_regular_files(self):
        until("the static pod's mirror", lambda: self.u.request(
            "GET", "/api/v1/namespaces/default/pods/static-" + NODE)[0] == 200)
        log = node.agent_log(self.u)
        for name, why in [("pipe.yaml", "a named pipe"), ("zero.yaml", "a character device"),
                          ("sparse.yaml", "more than the limit")]:
            self.assertRegex(log, r"Skipping config path .*%s.*%s" % (name, why))
        # The source still follows the directory.
        with open(os.path.join(self.u.manifests, ".late.tmp"), "w") as f:
            f.write(STATIC % ("late", BUSYBOX))
        os.rename(os.path.join(self.u.manifests, ".late.tmp"), os.path.join(self.u.manifests, "late.yaml"))
        until("the late static pod's mirror", lambda: self.u.request(
            "GET", "/api/v1/namespaces/default/pods/late-" + NODE)[0] == 200)
        self.alive()

    def test_deeply_nested_manifest_url_is_refused(self):
        until("three refused polls", lambda: node.agent_log(self.u).count("Failed to read pods from URL") >= 3)
        self.alive()
        self.assertEqual(self.agent("GET", "/healthz", self.admin()), (200, "ok"))

    def test_log_without_follow_ends(self):
        # A user of its own: the share the follow cases use is not this one's.
        erin = sign(self.work, "erin", "/O=system:masters/CN=erin", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        s, b = self.agent("GET", "/containerLogs/default/%s/c?follow=false" % POD, erin)
        self.assertEqual(s, 200, b)
        self.assertTrue(b.startswith("line 1\nline 2\nline 3\n"), b)

    def test_closed_unread_follows_give_their_share_back(self):
        frank = sign(self.work, "frank", "/O=system:masters/CN=frank", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        path = "/containerLogs/default/%s/c?follow=true" % POD
        idle = []
        for _ in range(250):
            c = self.agent_conn(frank, timeout=120)
            c.request("GET", path)
            idle.append(c)
        for c in idle:
            self.assertEqual(c.getresponse().status, 200)
        for c in idle:
            c.close()
        until("frank's share given back", lambda: self.agent(
            "GET", "/containerLogs/default/%s/c?follow=false" % POD, frank)[0] == 200, timeout=60)

    def test_followed_logs_hold_no_thread_and_are_limited_per_user(self):
        # A user of its own: the API server's identity may still hold streams
        # of the other tests' sessions while they close.
        gail = sign(self.work, "gail", "/O=system:masters/CN=gail", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        pid = self.u.proc.pid
        path = "/containerLogs/default/%s/c?follow=true" % POD
        base = threads(pid)
        readers, idle = [], []
        try:
            for i in range(240):
                c = self.agent_conn(gail, timeout=120)
                c.request("GET", path)
                (readers if i % 2 == 0 else idle).append(c)
            # Every stream is under way; the idle ones' bodies are never read.
            for c in readers + idle:
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                if c in readers:
                    self.assertTrue(r.read1(64))
            # The user's share (250 streams) is used up by the 11th more.
            statuses = []
            for _ in range(15):
                c = self.agent_conn(gail, timeout=120)
                readers.append(c)
                c.request("GET", path)
                r = c.getresponse()
                statuses.append(r.status)
                if r.status != 200:
                    r.read()
            self.assertEqual(statuses, [200] * 10 + [429] * 5)
            # Once the burst's request threads have gone, the open streams hold none.
            until("the open streams' threads below %d + 80" % base, lambda: threads(pid) < base + 80, timeout=60)
        finally:
            for c in readers + idle:
                c.close()
        until("the threads back near where they were (%d)" % base, lambda: threads(pid) <= base + 20, timeout=60)
        self.alive()

    def forward(self, s, request_id):
        """One forwarded connection (error and data streams) that fetches a
        file from the pod and keeps its own side open; False when the
        session was ended instead."""
        sids = []
        for kind in ("error", "data"):
            sid = s.next_id
            s.next_id += 2
            s.data[sid] = b""
            s.peer.control(1, 0, struct.pack(">IIBB", sid, 0, 0, 0) + s.peer.headers_out(
                {"streamtype": kind, "port": str(WEB_PORT), "requestid": str(request_id)}))
            sids.append(sid)
        try:
            if not s.pump_until(lambda: all(i in s.replied for i in sids)):
                return False
            s.send(sids[1], b"GET /hostname HTTP/1.0\r\n\r\n")
            if not s.pump_until(lambda: sids[1] in s.done):
                return False
        except OSError:
            return False
        self.assertIn(b"200 OK", s.data[sids[1]])
        return True

    def forward_echo(self, s, request_id):
        """One forwarded connection to the pod's echo port, both sides kept
        open once a line came back; its data stream."""
        sids = []
        for kind in ("error", "data"):
            sid = s.next_id
            s.next_id += 2
            s.data[sid] = b""
            s.window[sid] = 65536
            s.peer.control(1, 0, struct.pack(">IIBB", sid, 0, 0, 0) + s.peer.headers_out(
                {"streamtype": kind, "port": str(ECHO_PORT), "requestid": str(request_id)}))
            sids.append(sid)
        self.assertTrue(s.pump_until(lambda: all(i in s.replied for i in sids)))
        self.assertEqual(self.echo(s, (sids[1], sids[1]), b"ping\n"), b"ping\n")
        return sids[1]

    def session(self, ctx):
        sock, _, rest = streaming.upgrade(ctx, self.u.port, "/api/v1/namespaces/default/pods/%s/portforward" % POD,
                                          streaming.spdy_headers(streaming.PORT_FORWARD))
        return streaming.SpdyClient(sock, rest)

    def test_port_forward_through_the_api_server_is_bounded_per_session_and_user(self):
        pid = self.u.proc.pid
        base = threads(pid)
        ctxs = {}
        for user in ("hank", "ivy"):
            pair = sign(self.work, user, "/O=system:masters/CN=%s" % user, self.u.cert("ca.crt"), self.u.cert("ca.key"))
            ctxs[user] = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
            ctxs[user].load_cert_chain(*pair)
        sessions = []
        try:
            # A session holds 128 forwarded connections; one more ends it,
            # and what it held is given back.
            first = self.session(ctxs["hank"])
            sessions.append(first)
            for i in range(128):
                self.assertTrue(self.forward(first, i), "connection %d of the session" % i)
            self.assertFalse(self.forward(first, 128), "the session's 129th connection")
            # The user holds 256 over all sessions: a third full one is ended
            # at its first.
            for n in range(2):
                s = self.session(ctxs["hank"])
                sessions.append(s)
                for i in range(128):
                    self.assertTrue(self.forward(s, i), "connection %d of session %d" % (i, n))
            s = self.session(ctxs["hank"])
            sessions.append(s)
            self.assertFalse(self.forward(s, 0), "past the user's share")
            # Another user still gets theirs.
            s = self.session(ctxs["ivy"])
            sessions.append(s)
            self.assertTrue(self.forward(s, 0))
            # What the held connections take is bounded by the user's share.
            self.assertLess(threads(pid), base + 2 * 256 + 80)
        finally:
            for s in sessions:
                s.peer.sock.close()
        until("the threads back near where they were (%d)" % base, lambda: threads(pid) <= base + 20, timeout=60)
        self.alive()

    def stream_session(self, ctx, path, kinds):
        """An exec or attach session through the API server with these
        streams open and accepted, its command still running."""
        sock, _, rest = streaming.upgrade(ctx, self.u.port, path, streaming.spdy_headers())
        c = streaming.SpdyClient(sock, rest)
        for kind in kinds:
            c.open({"streamtype": kind})
        return c

    def test_exec_and_attach_sessions_leave_no_threads_once_their_clients_go(self):
        pid = self.u.proc.pid
        pair = sign(self.work, "kim", "/O=system:masters/CN=kim", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(*pair)
        pod = "/api/v1/namespaces/default/pods/%s/" % POD
        quiet = "exec?container=web&command=sleep&command=3600"
        # Commands and a container that write nothing: only the clients'
        # going can end their sessions.
        cases = [
            (quiet + "&stdin=1&stdout=1&stderr=1", ("error", "stdin", "stdout", "stderr")),
            (quiet + "&stdin=1&stdout=1&tty=1", ("error", "stdin", "stdout", "resize")),
            ("attach?container=web&stdout=1&stderr=1", ("error", "stdout", "stderr")),
        ]
        base = threads(pid)
        sessions, sockets = [], []
        try:
            for i in range(90):
                path, kinds = cases[i % len(cases)]
                sessions.append(self.stream_session(ctx, pod + path, kinds))
            tty = sessions[1]
            tty.send(tty.next_id - 2, b'{"Width":100,"Height":40}')
            # The same over WebSocket channels.
            for _ in range(15):
                sock, _, _ = streaming.ws_upgrade(ctx, self.u.port, pod + quiet + "&stdin=1&stdout=1", streaming.V4)
                sockets.append(sock)
        finally:
            for s in sessions:
                s.peer.sock.close()
            for sock in sockets:
                sock.close()
        # A few seconds after, nothing of them is left: the runtime's copy ends
        # with the client (a wait for the command's exit held it 8 s more).
        until("the threads back near where they were (%d)" % base, lambda: threads(pid) <= base + 20, timeout=8)
        self.alive()
        self.assertEqual(self.agent("GET", "/healthz", self.admin()), (200, "ok"))

    def echo(self, c, sids, payload):
        """Sends `payload` on the stdin stream within the windows the agent
        gave and reads the same back on stdout, both at once."""
        stdin, stdout = sids
        window = c.window
        sent, want = 0, len(c.data[stdout]) + len(payload)
        while len(c.data[stdout]) < want:
            room = min(window[stdin], window[0], 16384, len(payload) - sent)
            if room > 0:
                c.send(stdin, payload[sent:sent + room])
                window[stdin] -= room
                window[0] -= room
                sent += room
                continue
            f = c.peer.read_frame()
            self.assertIsNotNone(f, "the session ended with %d of %d bytes back" % (len(c.data[stdout]), want))
            if f["type"] == "WINDOW_UPDATE" and f["stream"] in window:
                window[f["stream"]] += f["delta"]
            elif f["type"] == "DATA":
                d = f["data"].encode("latin-1")
                c.data[f["stream"]] = c.data.get(f["stream"], b"") + d
                if d:
                    c.peer.control(9, 0, struct.pack(">II", f["stream"], len(d)))
                    c.peer.control(9, 0, struct.pack(">II", 0, len(d)))
                if f["flags"] & streaming.FIN and f["stream"] == stdout:
                    self.fail("the output ended with %d of %d bytes back" % (len(c.data[stdout]), want))
            elif f["type"] in ("RST_STREAM", "GOAWAY"):
                self.fail("the session ended: %s" % f)
        return c.data[stdout][-len(payload):]

    def test_active_sessions_hold_two_threads_each_and_large_input_never_deadlocks(self):
        """Running exec, attach and port-forward sessions through the API
        server: what each holds in the process, read from outside; then
        megabytes through `cat`, more than every window and buffer on the
        way, while its output comes back."""
        pid = self.u.proc.pid
        pair = sign(self.work, "lee", "/O=system:masters/CN=lee", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(*pair)
        pod = "/api/v1/namespaces/default/pods/%s/" % POD
        n = 16
        per = {}

        def settle(kind):
            """The count once it holds within a few for longer than idle
            handler threads linger (other components' threads come and go)."""
            seen = []

            def settled():
                now = time.monotonic()
                seen.append((now, threads(pid)))
                recent = [c for t, c in seen if now - t <= SETTLE]
                return now - seen[0][0] > SETTLE and max(recent) - min(recent) <= 3 and min(recent)
            return until("the %s threads settled" % kind, settled, pause=0.5)

        def measure(kind, open_one):
            """Threads per session of this kind, the others closed: the
            growth from n sessions to 2n, so the spare handler threads the
            servers keep (up to one per core, however idle) count in both."""
            before = threads(pid)
            held = []
            try:
                for _ in range(n):
                    held.append(open_one())
                first = settle(kind)
                for _ in range(n):
                    held.append(open_one())
                per[kind] = (settle(kind) - first) / n
            finally:
                for s in held:
                    s.peer.sock.close()
            until("the %s threads gone (%d)" % (kind, before), lambda: threads(pid) <= before + 20, timeout=30)

        def exec_cat():
            c = self.stream_session(ctx, pod + "exec?container=web&command=cat&stdin=1&stdout=1&stderr=1",
                                    ("error", "stdin", "stdout", "stderr"))
            self.assertEqual(self.echo(c, (3, 5), b"ping\n"), b"ping\n")
            return c

        def attach():
            return self.stream_session(ctx, pod + "attach?container=web&stdout=1&stderr=1",
                                       ("error", "stdout", "stderr"))

        def forward():
            s = self.session(ctx)
            self.assertTrue(self.forward(s, 1))
            return s

        # The pod's echo server, for as long as this session runs.
        server = self.stream_session(
            ctx, pod + "exec?container=web&command=nc&command=-llp&command=%d&command=-e&command=cat&stdout=1"
            % ECHO_PORT, ("error", "stdout"))
        echoing = []
        try:
            measure("exec", exec_cat)
            measure("attach", attach)
            measure("port-forward", forward)
            # Many forwarded connections of one session, each open both
            # ways and echoing: what one more of them holds.
            shared = self.session(ctx)
            echoing.append(shared)
            request = iter(range(1, 1000))

            def echo_forward():
                self.forward_echo(shared, next(request))
                return shared
            until("the echo port open", lambda: self.try_forward_echo(ctx), timeout=30)
            measure("forwarded connection", echo_forward)
            print("threads per running session: %s" % per, file=sys.stderr)
            # What is left of each: the API server's handler waiting for the
            # end of the session it joined, and the agent's call into the
            # runtime, which copies the output (exec, attach) or pairs the
            # streams (port-forward).
            self.assertLessEqual(per["exec"], 2.5, per)
            self.assertLessEqual(per["attach"], 2.5, per)
            self.assertLessEqual(per["port-forward"], 2.5, per)
            # A forwarded connection is copied on the loops.
            self.assertLessEqual(per["forwarded connection"], 0.5, per)

            big = os.urandom(6 << 20)
            c = exec_cat()
            try:
                self.assertTrue(self.echo(c, (3, 5), big) == big, "the echo differs")
            finally:
                c.peer.sock.close()
            # Both ways at once through a forwarded connection, past every
            # window and buffer on the way.
            f = self.session(ctx)
            echoing.append(f)
            sid = self.forward_echo(f, 1)
            self.assertTrue(self.echo(f, (sid, sid), big) == big, "the forwarded echo differs")
        finally:
            for s in echoing + [server]:
                s.peer.sock.close()
        self.alive()

    def try_forward_echo(self, ctx):
        s = self.session(ctx)
        try:
            self.forward_echo(s, 1)
            return True
        except AssertionError:
            return False
        finally:
            s.peer.sock.close()

    def api_conn(self, ctx):
        return http.client.HTTPSConnection("127.0.0.1", self.u.port, context=ctx, timeout=60)

    def test_long_running_requests_through_the_api_server_take_no_in_flight_slot_and_are_limited_per_user(self):
        # An editor of the namespace, not an administrator (those are not counted).
        s, b = self.u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterrolebindings", {
            "metadata": {"name": "lou-edit"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": "edit"},
            "subjects": [{"kind": "User", "name": "lou"}]})
        self.assertEqual(s, 201, b)
        crt, key = sign(self.work, "lou", "/CN=lou", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(crt, key)
        follow = "/api/v1/namespaces/default/pods/%s/log?container=c&follow=true" % POD

        def get(path):
            c = self.api_conn(ctx)
            try:
                c.request("GET", path)
                r = c.getresponse()
                return r.status, r.read().decode()
            finally:
                c.close()
        # The authorizer reads bindings through an informer.
        until("lou allowed to read the namespace", lambda: get("/api/v1/namespaces/default/pods")[0] == 200)
        pid = self.u.proc.pid
        base = threads(pid)
        follows, sessions = [], []
        try:
            # Twice the in-flight limit, of every kind, all under way.
            for _ in range(LONG_PER_USER - 10):
                c = self.api_conn(ctx)
                c.request("GET", follow)
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                self.assertTrue(r.read1(64))
                follows.append(c)
            pod = "/api/v1/namespaces/default/pods/%s/" % POD
            for _ in range(5):
                sessions.append(self.stream_session(
                    ctx, pod + "exec?container=web&command=sleep&command=3600&stdout=1", ("error", "stdout")))
                sessions.append(self.stream_session(ctx, pod + "attach?container=web&stdout=1", ("error", "stdout")))
            # Short requests still pass, the user's and the node's.
            for _ in range(2 * IN_FLIGHT):
                self.assertEqual(get("/api/v1/namespaces/default")[0], 200)
            self.assertEqual(self.u.request("GET", "/api/v1/nodes/" + NODE)[0], 200)
            # The user's share is used up: one more of any kind is refused.
            s, b = get(follow)
            self.assertEqual(s, 429, b)
            with self.assertRaises(streaming.Refused) as e:
                self.stream_session(ctx, pod + "exec?container=web&command=true&stdout=1", ("error", "stdout"))
            self.assertEqual(e.exception.status, 429)
        finally:
            for c in follows:
                c.close()
            for s in sessions:
                s.peer.sock.close()
        until("the threads back near where they were (%d)" % base, lambda: threads(pid) <= base + 20, timeout=15)
        # Their places are given back.
        until("lou's share given back", lambda: get(
            "/api/v1/namespaces/default/pods/%s/log?container=c" % POD)[0] == 200, timeout=30)
        self.alive()

    def test_relayed_follows_of_one_user_leave_others_their_logs_and_exec(self):
        # Administrators are not counted by the API server; everything it
        # relays reaches the agent under the API server's own name.
        hank = sign(self.work, "hank", "/O=system:masters/CN=hank", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ivy = sign(self.work, "ivy", "/O=system:masters/CN=ivy", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ctxs = {}
        for name, pair in (("hank", hank), ("ivy", ivy)):
            ctxs[name] = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
            ctxs[name].load_cert_chain(*pair)
        pod = "/api/v1/namespaces/default/pods/%s/" % POD
        follows = []
        try:
            # More follows than one user's share at the agent (250).
            for i in range(260):
                c = self.api_conn(ctxs["hank"])
                c.request("GET", pod + "log?container=c&follow=true")
                follows.append(c)
                r = c.getresponse()
                self.assertEqual(r.status, 200, "follow %d: %s" % (i, r.read() if r.status != 200 else ""))
            c = self.api_conn(ctxs["ivy"])
            try:
                c.request("GET", pod + "log?container=c&tailLines=1")
                r = c.getresponse()
                body = r.read().decode()
                self.assertEqual(r.status, 200, body)
                self.assertTrue(body.endswith("\n") and body.count("\n") == 1, body)
            finally:
                c.close()
            s = self.stream_session(ctxs["ivy"], pod + "exec?container=web&command=true&stdout=1", ("error", "stdout"))
            s.peer.sock.close()
        finally:
            for c in follows:
                c.close()
        self.alive()

    def test_one_users_unused_exec_urls_leave_others_served(self):
        carol = sign(self.work, "carol", "/O=system:masters/CN=carol", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        dave = sign(self.work, "dave", "/O=system:masters/CN=dave", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        path = "/exec/default/%s/c?command=true&output=1" % POD
        got = [self.agent("POST", path, carol)[0] for _ in range(105)]
        self.assertEqual(got.count(302), 100, got)
        self.assertEqual(got[100:], [429] * 5)
        self.assertEqual(self.agent("POST", path, dave)[0], 302)


if __name__ == "__main__":
    unittest.main()
