"""Four users with the edit role each ask, through the API server, for the
log and for WebSocket execs of a pod whose engine keeps every inspection
of its container waiting: the node agent's engine is a relay in front of
the test bed's private engine that holds those calls until the agent gives
up on them at its runtime request deadline (set short here). Before its
answer the agent asks the runtime: for an exec the one-use URL (the
runtime inspects the container first), for a log the container's status.
That ask runs in a turn of whom the request is for, on a small pool of the
agent's (eight threads, shared out by user), and the answer is sent from
there: the agent's handler
threads hardly grow, each user has one ask waiting on the engine at a
time, and the pool stays within its eight threads. Meanwhile a fifth
user's and the administrator's logs and execs in another pod are answered
while most of the four users' asks still wait for their turns, and each
of those gets the runtime's error once its ask failed at the deadline.
Before, every such request held one of the agent's handler threads while
the engine kept its ask waiting."""
import http.client
import json
import sys
import tempfile
import threading
import unittest

from lib import bigmaps, engine_relay, node, nodebed, streaming, threads
from lib.node import BUSYBOX
from session_threads_test import BINARY, Reader, command

HELD_POD, FREE_POD = "held", "free"
USERS = ["looker-%d" % i for i in range(4)]
LOGS = EXECS = 2  # a user's, of each
DEADLINE = "5s"  # the agent's runtime request deadline
LOG = "/api/v1/namespaces/default/pods/%s/log?container=sh"
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&" + command("echo", "hi") + "&stdout=1&stderr=1"


class StalledLookupsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.work = tempfile.TemporaryDirectory()
        cls.relay = engine_relay.EngineRelay(cls.engine.endpoint, cls.work.name)
        cls.u = node.agent(cls.relay.endpoint)
        try:
            node.start(cls.u, settings=["RuntimeRequestTimeout.Duration=" + DEADLINE])
            for pod in (HELD_POD, FREE_POD):
                node.running_pod(cls.u, pod, [
                    {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
            s, held = cls.u.request("GET", "/api/v1/namespaces/default/pods/" + HELD_POD)
            assert s == 200, (s, held)
            cls.held_ids = [c["Id"] for c in node.engine_containers(cls.engine, held["metadata"]["uid"], "container")]
            cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "stalled-lookups", USERS + ["fifth"],
                                             "/api/v1/namespaces/default/pods/" + FREE_POD, role="edit")
            cls.ctxs["admin"] = cls.u.context()
        except BaseException:
            cls.u.close()
            cls.relay.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.relay.close()
        cls.work.cleanup()

    def log(self, who, pod):
        c = http.client.HTTPSConnection("127.0.0.1", self.u.port, context=self.ctxs[who], timeout=300)
        try:
            c.request("GET", LOG % pod)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def exec_in(self, who, pod):
        """The exec's output and status, or the refusal's status and body."""
        try:
            sock, proto, rest = streaming.ws_upgrade(self.ctxs[who], self.u.port, EXEC % pod, BINARY)
        except streaming.Refused as e:
            return e.status, e.body
        try:
            sock.settimeout(300)
            self.assertEqual(proto, BINARY)
            msgs, _ = Reader(sock, rest, False).rest_of_session()
            return (b"".join(d for ch, d in msgs if ch == 1),
                    json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"])
        finally:
            sock.close()

    def test_lookups_the_engine_keeps_waiting_hold_no_handler(self):
        pid = self.u.proc.pid
        start = self.relay.begin()
        base_handlers = threads.named(pid, "http-handler")
        lock = threading.Lock()
        answers = []  # the flood's, as (kind, status, body)

        def ask(kind, who):
            got = (self.log if kind == "log" else self.exec_in)(who, HELD_POD)
            with lock:
                answers.append((kind,) + got)

        flood = [threading.Thread(target=ask, args=(kind, who), daemon=True)
                 for who in USERS for kind in ["log"] * LOGS + ["exec"] * EXECS]
        for cid in self.held_ids:
            self.relay.hold_inspect(cid)
        try:
            for t in flood:
                t.start()
            self.relay.until_held(len(USERS))
            # Another user's and the administrator's, in the pod whose engine answers.
            for who in ("fifth", "admin"):
                self.assertEqual(self.log(who, FREE_POD), (200, b""))
                self.assertEqual(self.exec_in(who, FREE_POD), (b"hi\n", "Success"))
            asked = self.relay.total - start  # the engine calls held so far
            handlers = threads.named(pid, "http-handler") - base_handlers
            lookups = threads.named(pid, "stream-lookup")
            print("%d requests whose lookups wait on the engine: handler threads grown by %d, %d stream-lookup "
                  "threads, at most %d engine calls held at once, %d held when the others were answered" % (
                      len(flood), handlers, lookups, self.relay.most, asked), file=sys.stderr)
            # Answered while the flood's lookups still wait for their turns.
            self.assertLess(asked, len(flood), "the fifth user's and the administrator's requests were answered "
                                               "only once every lookup of the flood had reached the engine")
            # A user's one at a time, and the agent's own look at the pod now and then.
            self.assertLess(self.relay.most, 2 * len(USERS), "one user's lookups waited on the engine side by side")
            self.assertLessEqual(lookups, 8, "the lookup pool went past its threads")
            # Main's binary held one a request (16 of 16 grew it by 17); a
            # handler that only checks and hands on returns at once, but on
            # a loaded host requests come faster than handlers return, and
            # the pool grows by some transient ones (9 seen).
            self.assertLess(handlers, len(flood) * 3 // 4, "handler threads grown by %d for %d requests" % (
                handlers, len(flood)))
            # Each gets the runtime's error once its ask failed at the deadline.
            for t in flood:
                t.join(300)
            with lock:
                print("the flood's answers: %r" % sorted(set(answers)), file=sys.stderr)
                self.assertEqual(len(answers), len(flood))
                for kind, status, body in answers:
                    self.assertEqual(status, 500 if kind == "exec" else 400, (kind, status, body))
                    text = body.decode(errors="replace") if isinstance(body, bytes) else body
                    self.assertIn("deadline exceeded", text.lower(), (kind, status, body))
        finally:
            for cid in self.held_ids:
                self.relay.hold_inspect(cid, on=False)
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
