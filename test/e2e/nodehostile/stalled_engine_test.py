"""Four users with the edit role each open WebSocket and SPDY execs through
the API server into a pod whose engine keeps every exec's creation
waiting: the node agent's engine is a relay in front of the test bed's
private engine that holds those calls until the agent gives up on them at
its runtime request deadline (set short here). A session's start, the
runtime's call that asks the engine, runs on a small pool in a turn of
whom the session is for, within the pool's threads: each user has one
start waiting in the engine at a time, the agent's handler threads hardly
grow, and the start pool stays within its eight threads. Meanwhile a fifth
user's and the administrator's execs in another pod get their output and
status while most of the four users' starts still wait for their turns,
and each of those that reached the engine ends at the deadline with the
engine call's error as its status; one still queued behind its user's
earlier ones at the stream creation time-out is closed then, as a session
whose streams did not come. Before, a
WebSocket session's start held its handler thread and a SPDY session's a
start thread out of the pool's count: every session held a thread while
the engine kept it waiting.

The same users then follow the pod's log, eight follows each, and the
relay holds the container's inspections from then on: a follow asks every
few seconds whether its container still runs, and those asks go to a
small pool of their own (eight threads) in turns of the follow's user, a
user's one at a time, the others waiting for their turn without a thread:
at most one a user waits on the engine at once, the process's waiting
pool does not grow,
the fifth user's and the administrator's reads of another pod's log are
answered, and each follow ends once its ask failed at the deadline.
Before, each follow's ask held a thread of the waiting pool, which grew by
one for each follow while the engine kept them waiting."""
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
USERS = ["starter-%d" % i for i in range(4)]
WS_SESSIONS = SPDY_SESSIONS = 4  # a user's, of each
FOLLOWS = 8  # a user's
LOG = "/api/v1/namespaces/default/pods/%s/log?container=sh"
DEADLINE = "5s"  # the agent's runtime request deadline
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&"
SETUP_FAILED = "Exec setup failed"


class StalledEngineTest(unittest.TestCase):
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
            for cid in cls.held_ids:
                cls.relay.hold(cid)
            cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "stalled-starts", USERS + ["fifth"],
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

    def ws(self, who, pod, cmd):
        sock, proto, rest = streaming.ws_upgrade(self.ctxs[who], self.u.port,
                                                 EXEC % pod + cmd + "&stdout=1&stderr=1", BINARY)
        self.assertEqual(proto, BINARY)
        return sock, Reader(sock, rest, False)

    def spdy(self, who, pod, cmd):
        sock, _, rest = streaming.upgrade(self.ctxs[who], self.u.port, EXEC % pod + cmd + "&stdout=1&stderr=1",
                                          streaming.spdy_headers())
        c = streaming.SpdyClient(sock, rest)
        return c, {kind: c.open({"streamtype": kind}) for kind in ("error", "stdout", "stderr")}

    def test_starts_the_engine_keeps_waiting_hold_no_thread_past_their_pool(self):
        pid = self.u.proc.pid
        start = self.relay.begin()
        base_handlers = threads.named(pid, "http-handler")
        lock = threading.Lock()
        ended = []  # the flood's statuses, in the order they came
        socks, readers = [], []

        def ws_end(r):
            msgs, _ = r.rest_of_session()
            with lock:
                ended.append(b"".join(d for ch, d in msgs if ch == 3))

        def spdy_end(c, ids):
            c.pump_until(lambda: ids["error"] in c.done)
            with lock:
                ended.append(c.data.get(ids["error"], b""))  # none: closed before any status

        try:
            for who in USERS:
                for _ in range(WS_SESSIONS):
                    sock, r = self.ws(who, HELD_POD, command("echo", "never"))
                    sock.settimeout(300)  # a user's starts end one after another
                    socks.append(sock)
                    readers.append(threading.Thread(target=ws_end, args=(r,), daemon=True))
                for _ in range(SPDY_SESSIONS):
                    c, ids = self.spdy(who, HELD_POD, command("echo", "never"))
                    c.peer.sock.settimeout(300)
                    socks.append(c.peer.sock)
                    readers.append(threading.Thread(target=spdy_end, args=(c, ids), daemon=True))
            for t in readers:
                t.start()
            self.relay.until_held(len(USERS))
            # Another user's and the administrator's execs, in both forms.
            for who in ("fifth", "admin"):
                sock, r = self.ws(who, FREE_POD, command("echo", "hi"))
                socks.append(sock)
                msgs, code = r.rest_of_session()
                self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"hi\n", msgs)
                self.assertEqual(json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"], "Success")
                c, ids = self.spdy(who, FREE_POD, command("echo", "hi"))
                socks.append(c.peer.sock)
                out, status = c.read_all(ids["stdout"], ids["error"])
                self.assertEqual(out, b"hi\n")
                self.assertEqual(json.loads(status)["status"], "Success")
            asked = self.relay.total - start  # the flood's starts that reached the engine so far
            handlers = threads.named(pid, "http-handler") - base_handlers
            starts = threads.named(pid, "exec-start")
            print("%d sessions waiting on the engine: handler threads grown by %d, %d exec-start threads, "
                  "at most %d engine calls held at once, %d asked when the others were answered" % (
                      len(readers), handlers, starts, self.relay.most, asked), file=sys.stderr)
            # Answered while the flood's starts still wait for their turns.
            self.assertLess(asked, len(readers), "the fifth user's and the administrator's execs were answered "
                                                 "only once every start of the flood had reached the engine")
            self.assertLessEqual(self.relay.most, len(USERS), "one user's starts waited on the engine side by side")
            self.assertLessEqual(starts, 8, "the start pool went past its threads")
            self.assertLess(handlers, len(USERS), "handler threads grown by %d for %d sessions" % (
                handlers, len(readers)))
            # A start that reached the engine ends at the deadline with the
            # engine call's error; one still queued behind its user's earlier
            # ones at the stream creation time-out is closed as a session
            # whose streams did not come, with no status.
            for t in readers:
                t.join(300)
            with lock:
                self.assertEqual(len(ended), len(readers))
                failed = [st for st in ended if SETUP_FAILED in st.decode(errors="replace")]
                closed = [st for st in ended if st == b""]
                self.assertEqual(len(failed) + len(closed), len(ended), ended)
                self.assertEqual(len(failed), self.relay.total - start,
                                 "a start that reached the engine ended without its error, or one ended with it "
                                 "without reaching it")
        finally:
            for s in socks:
                s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def log(self, who, pod, follow):
        c = http.client.HTTPSConnection("127.0.0.1", self.u.port, context=self.ctxs[who], timeout=300)
        c.request("GET", LOG % pod + ("&follow=true" if follow else ""))
        return c, c.getresponse()

    def test_follows_whose_checks_the_engine_keeps_waiting_hold_no_thread_past_their_pool(self):
        pid = self.u.proc.pid
        follows = []
        try:
            for who in USERS:
                for _ in range(FOLLOWS):
                    c, r = self.log(who, HELD_POD, True)
                    self.assertEqual(r.status, 200)
                    follows.append((c, r))
            base_waiting = threads.named(pid, "waiting")
            self.relay.begin()
            for cid in self.held_ids:
                self.relay.hold_inspect(cid)
            # Once the first ask ended at the deadline, every follow has asked.
            self.relay.until_released(1)
            for who in ("fifth", "admin"):
                c, r = self.log(who, FREE_POD, False)
                self.assertEqual((r.status, r.read()), (200, b""))
                c.close()
            waiting = threads.named(pid, "waiting") - base_waiting
            checks = threads.named(pid, "log-check")
            print("%d follows whose checks wait on the engine: waiting threads grown by %d, %d log-check threads, "
                  "at most %d engine calls held at once" % (len(follows), waiting, checks, self.relay.most),
                  file=sys.stderr)
            # A turn each of the four users (their other follows' checks wait
            # for it holding no thread), and the agent's own look at the pod
            # now and then.
            self.assertLess(self.relay.most, 8, "the follows' checks waited on the engine side by side")
            self.assertLessEqual(checks, 8, "the checks' pool went past its eight threads")
            self.assertLess(waiting, 4, "waiting threads grown by %d for %d follows" % (waiting, len(follows)))
            # Each follow ends once its check failed at the deadline.
            for _, r in follows:
                self.assertEqual(r.read(), b"")
        finally:
            for cid in self.held_ids:
                self.relay.hold_inspect(cid, on=False)
            for c, _ in follows:
                c.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
