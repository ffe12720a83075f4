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

The stand-ins (proxy_heads_test.py's) listen on a non-loopback address of
this machine: the API server refuses loopback and link-local node
addresses."""
import http.client
import http.server
import json
import unittest

from lib import bigmaps, threads
from lib.wait import until
from proxy_heads_test import ADDR, PROMPT_READS, AgentStandIns, Waits

USERS = ["logging-%d" % i for i in range(4)]
PER_USER = 16
HANDLER_THREADS = 32
TRIES = 3
NS = "small"
LOGS = "/api/v1/namespaces/%s/pods/%%s/log" % NS


class Agent(http.server.BaseHTTPRequestHandler):
    """Answers a log with the path it was asked for; the log of a pod named
    "refused" with 429 and Retry-After, of one named "bad" with 400."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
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


def pod(name, node_name):
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
            "spec": {"nodeName": node_name, "containers": [{"name": "c", "image": "busybox"}]}}


@unittest.skipIf(ADDR is None, "no non-loopback address for the node agent stand-ins")
class PodHeadsTest(AgentStandIns, bigmaps.ViewersTest):
    AGENT = Agent
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    @classmethod
    def setUpClass(cls):
        cls.start_stand_ins()
        try:
            super().setUpClass()
        except BaseException:
            cls.stop_stand_ins()
            raise
        try:
            cls.add_nodes()
            # The namespace's service account comes from a controller.
            for name, node_name in (("held", "silent"), ("answered", "answering"), ("refused", "answering"),
                                    ("bad", "answering")):
                until("the pod " + name, lambda: cls.u.request(
                    "POST", "/api/v1/namespaces/%s/pods" % NS, pod(name, node_name))[0] in (201, 409), 60)
            for u in USERS + ["fifth"]:
                until("pods/log allowed for " + u, lambda: cls.get(u, LOGS % "answered")[0] == 200, 60)
        except BaseException:
            cls.tearDownClass()
            raise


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


if __name__ == "__main__":
    unittest.main()
