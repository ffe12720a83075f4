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
and each of those ends at the deadline with the engine call's error as
its status. Before, a
WebSocket session's start held its handler thread and a SPDY session's a
start thread out of the pool's count: every session held a thread while
the engine kept it waiting."""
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
DEADLINE = "5s"  # the agent's runtime request deadline
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&"
SETUP_FAILED = "Exec setup failed"


class StalledStartsTest(unittest.TestCase):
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
            for c in node.engine_containers(cls.engine, held["metadata"]["uid"], "container"):
                cls.relay.hold(c["Id"])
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
                ended.append(c.data[ids["error"]])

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
            asked = self.relay.total  # the flood's starts that reached the engine so far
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
            # Each start ends at the deadline, with the engine call's error.
            for t in readers:
                t.join(300)
            with lock:
                self.assertEqual(len(ended), len(readers))
                for status in ended:
                    self.assertIn(SETUP_FAILED, status.decode(errors="replace"))
        finally:
            for s in socks:
                s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
