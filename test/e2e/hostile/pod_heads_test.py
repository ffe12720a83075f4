"""A pod on a node whose agent takes every connection and never answers:
four users each ask for its container's log sixteen times through the real
unicorv binary (/api/v1/namespaces/NS/pods/NAME/log). The wait for the
agent's answer head is made on the process's event loops:

- once the stand-in holds all 64 requests, the process's handler threads
  ("api-handler") fall below half the pool while every request still waits
  (before, each wait held a handler thread outside the pool's count);
- meanwhile the administrator's, a component's (the scheduler's identity)
  and a fifth user's reads that need a handler thread are answered 200, and
  the fifth user's log of a pod on a node whose agent answers comes whole,
  a refusal of that agent with its status and Retry-After;
- every waiting request ends with 504 "timeout awaiting response headers"
  once the head's deadline passed.

The same for logs followed over a WebSocket (a handshake on the log's GET):
the agent's answer head is waited for on the loops before the upgrade, so
while 64 wait the handler threads fall below half the pool (before, each
held its handler thread outside the pool's count: 65-66 for the 64) and the
others are answered; the fifth user's follow of the answering agent's log
is upgraded (101) and gets the log as a binary message, that agent's
refusal comes back in HTTP with its status and Retry-After; every waiting
follow is answered 504 "timeout awaiting response headers" at the head's
deadline, in HTTP, before any upgrade.

The same for exec, attach and port forwarding (connection upgrades) of a
pod on the silent node: while 64 wait for the agent's answer the handler
threads fall below half the pool and the others are answered; an exec on
the agent that answers is joined to it (101, then bytes both ways), its
refusal comes back with its status and body, and its redirect is followed;
every waiting upgrade ends with 504 (a Status of reason "Timeout", "error
reading backend answer") once the agent kept silent past the answer's 30 s
deadline (before, a hop's and then the head's deadline: 60 s).

A node agent that takes the TCP connection and never speaks TLS, and one
whose address drops every SYN: 64 upgrades sent to their pods over and over
hold no handler thread while their handshakes and connects wait (the
handler threads fall below half the pool, the others are answered, and an
exec on the agent that answers is joined), and each ends with 503 naming
the handshake or the connect once the dial's limit passed (the agent
client's 5 s; before, each wait held a handler thread outside the pool's
count for as long: 65-67 `api-handler` threads for the 64).

The test runs in a network namespace of its own; the stand-ins
(proxy_heads_test.py's) listen on a second address of its loopback
interface (the API server refuses loopback and link-local node addresses),
and a third address drops every SYN sent to it."""
import ctypes
import http.client
import http.server
import json
import re
import select
import socket
import subprocess
import threading
import unittest

from lib import bigmaps, threads, websocket
from lib.wait import until
from proxy_heads_test import PROMPT_READS, AgentStandIns, Waits, node

CLONE_NEWNET = 0x40000000
# The stand-ins' address and one that drops every SYN, on the namespace's
# own loopback interface (a documentation range: it routes nowhere).
ADDR = "192.0.2.1"
DROPPED = "192.0.2.2"

USERS = ["logging-%d" % i for i in range(4)]
PER_USER = 16
HANDLER_THREADS = 32
TRIES = 3
NS = "small"
LOGS = "/api/v1/namespaces/%s/pods/%%s/log" % NS
EXEC = "/api/v1/namespaces/%s/pods/%%s/exec?container=c&stdout=true&command=%%s" % NS
SUBRESOURCES = ("exec?container=c&stdout=true&command=ls", "attach?container=c&stdout=true", "portforward?ports=80")
# Upgrades of the silent node's pod, the users' requests taking turns.
UPGRADES = ["/api/v1/namespaces/%s/pods/held/%s" % (NS, sub) for sub in SUBRESOURCES]
# How the dial to each unreached agent ends.
UNREACHED = {"mute": r"TLS handshake with %s:\d+: i/o timeout$" % re.escape(ADDR),
             "unreached": r"dial tcp %s:\d+: i/o timeout$" % re.escape(DROPPED)}


def setUpModule():
    # Before any thread: the namespace is this thread's, and so of every
    # thread and process it starts.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the network namespace")
    for argv in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", ADDR + "/32", "dev", "lo"],
                 ["ip", "addr", "add", DROPPED + "/32", "dev", "lo"],
                 ["iptables", "-A", "INPUT", "-d", DROPPED, "-p", "tcp", "--syn", "-j", "DROP"]):
        subprocess.run(argv, check=True, capture_output=True, timeout=30)


class Mute:
    """Takes every TCP connection and never says a word; counts those it
    holds open."""

    def __init__(self, addr):
        self.sock = socket.create_server((addr, 0), backlog=256)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.open = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
            threading.Thread(target=self._hold, args=(c,), daemon=True).start()

    def _hold(self, c):
        try:
            while c.recv(4096):  # the client's hello, never answered
                pass
        except OSError:
            pass
        finally:
            c.close()
            with self.lock:
                self.open -= 1

    def held(self):
        with self.lock:
            return self.open

    def close(self):
        self.sock.close()


def syns_sent(addr):
    """How many of this namespace's TCP connects to `addr` wait for an
    answer to their SYN (/proc/net/tcp, state SYN_SENT)."""
    want = "%08X" % int.from_bytes(socket.inet_aton(addr), "little")
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f.readlines()[1:]
                   if line.split()[2].split(":")[0] == want and line.split()[3] == "02")


class Agent(http.server.BaseHTTPRequestHandler):
    """Answers a log with the path it was asked for; the log of a pod named
    "refused" with 429 and Retry-After, of one named "bad" with 400."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def upgrade(self):
        """An exec, attach or port forwarding: a command "refuse" is refused
        (403), "redirect" sent on to "echo"; anything else is joined (101),
        the agent then echoing what it is sent after a line naming the path."""
        if "command=refuse" in self.path:
            body = b"no streams for you"
            self.send_response(403)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if "command=redirect" in self.path:
            self.send_response(302)
            self.send_header("Location", self.path.replace("command=redirect", "command=echo"))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                         + ("joined %s\n" % self.path).encode())
        self.wfile.flush()
        self.close_connection = True
        while True:
            chunk = self.connection.recv(4096)
            if not chunk:
                return
            self.connection.sendall(chunk)

    def do_POST(self):
        self.upgrade()

    def do_GET(self):
        if self.path.split("/")[1] in ("exec", "attach", "portForward"):
            return self.upgrade()
        status, body = 200, "agent saw " + self.path
        if "/refused/" in self.path:
            status, body = 429, "too many"
        elif "/bad/" in self.path:
            status, body = 400, "no container c here " + "x" * 60000
        body = body.encode()
        self.send_response(status)
        if status == 429:
            self.send_header("Retry-After", "7")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def upgrade(port, ctx, path, method="POST", then=None):
    """One upgrade request of `path` on its own connection: the status, the
    head and the body (a Content-Length's worth, else to the end); on a 101
    `then(sock, already_read)` gives the body instead."""
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=300), server_hostname="localhost")
    try:
        s.sendall(("%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Content-Length: 0\r\n\r\n" % (method, path)).encode())
        head, _, body = bigmaps.read_head(s).partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        if status == 101:
            return status, head.decode("latin-1"), then(s, body) if then else body
        length = re.search(rb"(?im)^content-length: (\d+)", head)
        while length is None or len(body) < int(length.group(1)):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            body += chunk
        return status, head.decode("latin-1"), body.decode()
    finally:
        s.close()


def echoed(s, already):
    """What a joined agent says back to "ping" after its first line."""
    data = already
    while b"\n" not in data:
        data += s.recv(4096)
    line, _, data = data.partition(b"\n")
    s.sendall(b"ping")
    while len(data) < 4:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return line.decode() + " " + data.decode()


class UpgradeRepeaters:
    """Clients that each send the upgrade `path` of their job over and over,
    each on a connection of its own, until stopped, keeping every status and
    body (`jobs`: (client context, path) each)."""

    def __init__(self, port, jobs):
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.answers = []  # (path, status, body)
        self.threads = [threading.Thread(target=self._run, args=(port, ctx, path), daemon=True)
                        for ctx, path in jobs]
        for t in self.threads:
            t.start()

    def _run(self, port, ctx, path):
        while not self.stopping.is_set():
            try:
                status, _, body = upgrade(port, ctx, path)
            except (OSError, AssertionError) as e:
                status, body = None, repr(e)
            with self.lock:
                self.answers.append((path, status, body))

    def answered(self):
        with self.lock:
            return list(self.answers)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(300)
        return self.answered()


class UpgradeWaits:
    """One upgrade request of `path` a client, each on its own connection,
    keeping its status and body."""

    def __init__(self, port, jobs, path):
        self.lock = threading.Lock()
        self.answers = []
        self.threads = [threading.Thread(target=self._run, args=(port, ctx, path), daemon=True) for ctx in jobs]
        for t in self.threads:
            t.start()

    def _run(self, port, ctx, path):
        try:
            status, _, body = upgrade(port, ctx, path)
            answer = (status, body)
        except (OSError, AssertionError) as e:
            answer = (None, repr(e))
        with self.lock:
            self.answers.append(answer)

    def answered(self):
        with self.lock:
            return list(self.answers)

    def join(self):
        for t in self.threads:
            t.join(300)
        return self.answered()


def answer_of(ws):
    """The status and body of the HTTP answer to a WebSocket handshake (a
    Socket made with read=False)."""
    status = ws.read_head()
    m = re.search(rb"(?im)^content-length: *(\d+)", ws.head)
    body = ws.exact(int(m.group(1))) if m else b""
    return status, body.decode(errors="replace")


def pod(name, node_name):
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
            "spec": {"nodeName": node_name, "containers": [{"name": "c", "image": "busybox"}]}}


class PodHeadsTest(AgentStandIns, bigmaps.ViewersTest):
    AGENT = Agent
    ADDR = ADDR
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    @classmethod
    def setUpClass(cls):
        cls.start_stand_ins()
        # The namespace has no default route to find the address by.
        cls.ARGS += ("--extra-config", "apiserver.GenericServerRunOptions.AdvertiseAddress=" + ADDR)
        cls.mute = Mute(ADDR)
        try:
            super().setUpClass()
        except BaseException:
            cls.mute.close()
            cls.stop_stand_ins()
            raise
        try:
            cls.add_nodes()
            for name, addr, port in (("mute", ADDR, cls.mute.port), ("unreached", DROPPED, 10250)):
                s, b = cls.u.request("POST", "/api/v1/nodes", node(name, port, addr))
                assert s == 201, (s, b)
            # The namespace's service account comes from a controller.
            for name, node_name in (("held", "silent"), ("answered", "answering"), ("refused", "answering"),
                                    ("bad", "answering"), ("mute", "mute"), ("unreached", "unreached")):
                until("the pod " + name, lambda: cls.u.request(
                    "POST", "/api/v1/namespaces/%s/pods" % NS, pod(name, node_name))[0] in (201, 409), 60)
            s, b = cls.u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", {
                "metadata": {"name": "pod-streams"},
                "rules": [{"apiGroups": [""], "resources": ["pods/exec", "pods/attach", "pods/portforward"],
                           "verbs": ["create", "get"]}]})
            assert s == 201, (s, b)
            bigmaps.bind_view(cls.u, "pod-streams", USERS + ["fifth"], role="pod-streams")
            for u in USERS + ["fifth"]:
                until("pods/log allowed for " + u, lambda: cls.get(u, LOGS % "answered")[0] == 200, 60)
                until("pods/exec allowed for " + u, lambda: upgrade(
                    cls.u.port, cls.contexts[u], EXEC % ("answered", "echo"))[0] == 101, 60)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.mute.close()

    @classmethod
    def get(cls, who, path):
        c = http.client.HTTPSConnection("localhost", cls.u.port, context=cls.contexts[who], timeout=60)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode(), r.getheader("Retry-After"), r.getheader("Content-Type")
        finally:
            c.close()

    def test_logs_of_a_silent_agent_hold_no_handler_thread_and_end_at_the_deadline(self):
        waits = Waits(self.u.port, [self.contexts[u] for u in USERS for _ in range(PER_USER)],
                      LOGS % "held" + "?follow=true")
        try:
            until("the silent agent to hold every log", lambda: self.silent.taken() >= len(USERS) * PER_USER, 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the logs wait", 60)
            self.assertEqual(waits.answered(), [], "answered before the agent said anything")

            self.assert_others_answered(PROMPT_READS, TRIES)
            # The agent's refusals keep their status, Retry-After and (up to
            # a bound) their text.
            for path, want in ((LOGS % "answered" + "?tailLines=2",
                                (200, "agent saw /containerLogs/%s/answered/c?tailLines=2" % NS, None, "text/plain")),
                               (LOGS % "refused", (429, "too many requests", "7", "application/json")),
                               (LOGS % "bad", (400, "no container c here " + "x" * 49980, None, "application/json"))):
                status, body, retry, ctype = self.get("fifth", path)
                if status != 200:
                    body = json.loads(body)["message"]
                self.assertEqual((status, retry, ctype), (want[0], want[2], want[3]), path)
                self.assertIn(want[1], body, path)
        except BaseException:
            self.silent.close()  # the waits end with it
            waits.join()
            raise
        answers = waits.join()
        self.assertEqual(len(answers), len(USERS) * PER_USER)
        for status, body in answers:
            self.assertEqual(status, 504, body)
            self.assertIn("timeout awaiting response headers", body)

    def test_websocket_logs_of_a_silent_agent_hold_no_handler_thread_and_end_at_the_deadline(self):
        before = self.silent.taken()
        follows = []
        lock = threading.Lock()

        def follow(ctx):
            ws = websocket.Socket(self.u.port, ctx, LOGS % "held" + "?follow=true", read=False)
            with lock:
                follows.append(ws)
        openers = [threading.Thread(target=follow, args=(self.contexts[u],)) for u in USERS for _ in range(PER_USER)]
        for t in openers:
            t.start()
        for t in openers:
            t.join()
        try:
            self.assertEqual(len(follows), len(USERS) * PER_USER)
            until("the silent agent to hold every follow",
                  lambda: self.silent.taken() >= before + len(follows), 60)
            counts = []

            def few_while_waiting():
                counts.append(threads.named(self.u.proc.pid, "api-handler"))
                answered = [ws for ws in follows if select.select([ws.s], [], [], 0)[0]]
                self.assertEqual(len(answered), 0, "follows answered before the agent said anything, "
                                 "the handler threads still %r" % counts[-6:])
                return counts[-1] < HANDLER_THREADS // 2
            until("the handler threads to go while the follows wait", few_while_waiting, 60, pause=0.5)

            self.assert_others_answered(PROMPT_READS, TRIES)
            ws = websocket.Socket(self.u.port, self.contexts["fifth"], LOGS % "answered" + "?tailLines=2")
            self.assertEqual(ws.status, 101)
            # An empty message first, then the log, then the close.
            got = []
            while True:
                op, payload = ws.message()
                if op == 8:
                    break
                got.append((op, payload))
            self.assertEqual({op for op, _ in got}, {2}, got)
            self.assertIn(b"agent saw /containerLogs/%s/answered/c?tailLines=2" % NS.encode(),
                          b"".join(p for _, p in got))
            ws.s.close()
            refused = websocket.Socket(self.u.port, self.contexts["fifth"], LOGS % "refused")
            self.assertEqual(refused.status, 429)
            refused.s.close()
        except BaseException:
            self.silent.close()  # the waits end with it
            raise
        finally:
            answers = []
            for ws in follows:
                try:
                    ws.s.settimeout(120)
                    answers.append(answer_of(ws))
                except (OSError, AssertionError) as e:
                    answers.append((None, repr(e)))
                finally:
                    ws.s.close()
        for status, body in answers:
            self.assertEqual(status, 504, body)
            self.assertIn("timeout awaiting response headers", body)

    def test_upgrades_of_a_silent_agent_hold_no_handler_thread_and_end_at_the_deadline(self):
        jobs = [self.contexts[u] for u in USERS for _ in range(PER_USER)]
        waits = [UpgradeWaits(self.u.port, jobs[i::len(UPGRADES)], path) for i, path in enumerate(UPGRADES)]
        try:
            until("the silent agent to hold every upgrade", lambda: self.silent.taken() >= len(jobs), 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the upgrades wait", 60)
            self.assertEqual([a for w in waits for a in w.answered()], [], "answered before the agent said anything")

            self.assert_others_answered(PROMPT_READS, TRIES)
            # The agent that answers: joined, refused, redirected.
            for who, ctx in (("a fifth user", self.contexts["fifth"]), ("the administrator", self.u.context())):
                for command, want in (("echo", (101, "joined /exec/%s/answered/c?command=echo" % NS)),
                                      ("redirect", (101, "joined /exec/%s/answered/c?command=echo" % NS)),
                                      ("refuse", (403, "no streams for you"))):
                    status, head, body = upgrade(self.u.port, ctx, EXEC % ("answered", command), then=echoed)
                    self.assertEqual(status, want[0], (who, command, head, body))
                    self.assertIn(want[1], body, (who, command))
                    if status == 101:
                        self.assertTrue(body.endswith(" ping"), (who, command, body))
        except BaseException:
            self.silent.close()  # the waits end with it
            for w in waits:
                w.join()
            raise
        answers = [a for w in waits for a in w.join()]
        self.assertEqual(len(answers), len(jobs))
        for status, body in answers:
            self.assertEqual(status, 504, body)
            status = json.loads(body)
            self.assertEqual(status["reason"], "Timeout", body)
            self.assertRegex(status["message"], r"error reading backend answer: .*: i/o timeout$")

    def test_upgrades_to_agents_that_never_connect_or_handshake_hold_no_handler_thread(self):
        pods = [("mute", ADDR), ("unreached", DROPPED)]
        jobs = [(self.contexts[u], "/api/v1/namespaces/%s/pods/%s/%s" % (NS, pods[i % 2][0], SUBRESOURCES[i % 3]))
                for i, u in enumerate(u for u in USERS for _ in range(PER_USER))]
        each = len(jobs) // len(pods)
        reps = UpgradeRepeaters(self.u.port, jobs)
        try:
            until("the mute agent and the dropped address to hold every upgrade",
                  lambda: self.mute.held() >= each and syns_sent(DROPPED) >= each, 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the connects and handshakes wait", 60)

            self.assert_others_answered(PROMPT_READS, TRIES)
            for ctx in (self.contexts["fifth"], self.u.context()):
                status, head, body = upgrade(self.u.port, ctx, EXEC % ("answered", "echo"), then=echoed)
                self.assertEqual(status, 101, (head, body))
                self.assertRegex(body, r"^joined /exec/%s/answered/c\?command=echo.* ping$" % NS)
        finally:
            answers = reps.stop()
        self.assertEqual({path for path, _, _ in answers}, {path for _, path in jobs})
        for path, status, body in answers:
            self.assertEqual(status, 503, (path, body))
            message = json.loads(body)["message"]
            self.assertRegex(message, "^error dialing backend: dial https://[^ ]+: " + UNREACHED[path.split("/")[6]])


if __name__ == "__main__":
    unittest.main()
