"""Four callers allowed the node agent's port (nodes/proxy) each send more
runs of a command that never ends than the agent has handler threads for
them all, on the real unicorv binary with the pod on the test bed's private
engine. A run is answered later: its command runs in a turn of its
caller's on the agent's command pool, one at a time a caller, so the four
hold four of its threads and no handler thread; the agent's handler threads
go back to what they were, and the administrator's /healthz and /stats, a
fifth caller's short run, and the administrator's own runs are answered
meanwhile. The same four through the API server, which names the user it
relays for: their runs wait for their own turns, and a fifth user's and the
administrator's runs through the API server are answered. Before, each run
held a handler thread until its command ended (the runtime request
deadline), and everything else the agent serves waited behind them."""
import http.client
import os
import socket
import tempfile
import unittest
import urllib.parse

from lib import node, nodebed, threads
from lib.node import BUSYBOX
from lib.wait import until

POD = "runner"
# Longer than the test: no command of the flood ends while it runs.
DEADLINE = "600s"
CALLERS = ["caller-%d" % i for i in range(4)]
DIRECT = "sleep 3597"
RELAYED = "sleep 3596"


def run_path(cmd):
    return "/run/default/%s/c?%s" % (POD, urllib.parse.urlencode({"cmd": cmd}))


class RunTurnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.work = tempfile.TemporaryDirectory()
        cls.socks = []
        try:
            node.start(cls.u, settings=["RuntimeRequestTimeout.Duration=" + DEADLINE])
            node.running_pod(cls.u, POD, [
                {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
            cls.ctxs = node.agent_callers(cls.u, cls.work.name, CALLERS + ["fifth"])
            # The agent asks the API server, whose authorizer reads bindings
            # through an informer.
            for who in cls.ctxs:
                until("%s allowed on the agent's port" % who,
                      lambda: cls.call(who, cls.u.corvlet_port, "GET", "/pods")[0] == 200, 120)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in cls.socks:
            s.close()
        cls.u.close()
        cls.work.cleanup()

    @classmethod
    def call(cls, who, port, method, path, timeout=60):
        c = http.client.HTTPSConnection("127.0.0.1", port, context=cls.ctxs[who], timeout=timeout)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def send(self, who, port, path, n):
        """`n` requests of `who`, each on its own connection, never read."""
        for _ in range(n):
            s = self.ctxs[who].wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60),
                                           server_hostname="localhost")
            s.sendall(("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n" % path).encode())
            self.socks.append(s)

    def running(self, cmd):
        """How many of `cmd` run in the container, as the administrator's
        own run of ps sees them."""
        s, b = self.call("admin", self.u.corvlet_port, "POST", run_path("ps -o args"))
        self.assertEqual(s, 200, b)
        return sum(1 for line in b.splitlines() if line.strip() == cmd)

    def through_api(self, who, cmd):
        return self.call(who, self.u.port, "POST", "/api/v1/nodes/%s/proxy%s" % (node.NODE, run_path(cmd)))

    def test_endless_runs_hold_no_handler_and_leave_others_their_turns(self):
        pid = self.u.proc.pid
        # The agent's handler pool: four threads a core the process may use, sixteen at least.
        handlers = max(16, 4 * len(os.sched_getaffinity(pid)))
        base = threads.named(pid, "http-handler")
        each = handlers // len(CALLERS) + 2
        for who in CALLERS:
            self.send(who, self.u.corvlet_port, run_path(DIRECT), each)
        until("each caller's first command running", lambda: self.running(DIRECT) == len(CALLERS), 120)
        threads.until_fewer(pid, "http-handler", base + 8,
                            "the handler threads to go while %d runs wait" % (each * len(CALLERS)), 90)
        self.assertLessEqual(threads.named(pid, "run-command"), 8)
        self.assertEqual(self.call("admin", self.u.corvlet_port, "GET", "/healthz"), (200, "ok"))
        s, b = self.call("admin", self.u.corvlet_port, "GET", "/stats/summary")
        self.assertEqual(s, 200, b[:200])
        self.assertEqual(self.call("fifth", self.u.corvlet_port, "POST", run_path("echo hi")), (200, "hi\n"))
        # Still one a caller: the others wait for their turns.
        self.assertEqual(self.running(DIRECT), len(CALLERS))

        # Through the API server the agent is told whom each run is for.
        for who in CALLERS:
            self.send(who, self.u.port, "/api/v1/nodes/%s/proxy%s" % (node.NODE, run_path(RELAYED)), 3)
        for who in ("fifth", "admin"):
            self.assertEqual(self.through_api(who, "echo hi"), (200, "hi\n"), who)
        self.assertEqual(self.running(RELAYED), 0, "a caller's relayed run went past its turn")
        self.assertEqual(self.running(DIRECT), len(CALLERS))
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
