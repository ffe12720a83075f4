"""An audit webhook in blocking mode that takes some events and never
answers them, on the real unicorv binary. One user's requests have their
events held, one request on each of more connections than the process
has event loops:

- watches that the user's client leaves: their ResponseComplete comes
  when the server sees the hang-up, on the connection's event loop;
- GETs of one named object, which the server may answer on the
  connection's loop: their RequestReceived;

and meanwhile the administrator's, a component's (the scheduler's
identity) and another user's GETs on fresh connections (a list and one
named object) are each answered 200 before the server gives up on any
held event (the webhook's 30 s time-out): a wait for the webhook holds no
event loop. Before, each held event held its loop, with every connection
on it, until the webhook client gave up. Once the webhook answers, each
held watch's ResponseComplete comes, after its ResponseStarted; while the
watches' ends wait, fewer threads than them wait for the webhook."""
import http.server
import json
import os
import select
import tempfile
import threading
import unittest

from lib import bigmaps, threads
from lib.bigmaps import ViewersTest
from lib.wait import until

MARK = "held-by-hook"
# More than the process's event loops (one per usable core), so that every
# loop gets one held request.
HELD = len(os.sched_getaffinity(0)) + 2
TRIES = 3

CORVCONFIG = """apiVersion: v1
kind: Config
clusters:
- name: hook
  cluster:
    server: http://127.0.0.1:%d/audit
users:
- name: api
contexts:
- name: hook
  context: {cluster: hook, user: api}
current-context: hook
"""

POLICY = "apiVersion: audit.cvz.internal/v1alpha1\nkind: Policy\nrules:\n- level: Metadata\n"


class Hook(http.server.ThreadingHTTPServer):
    """Answers every post at once but those with an event of the stage
    `hold` whose URI has MARK: those wait until released, or until the
    poster gives up (counted in gave_up)."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), HookHandler)
        self.lock = threading.Lock()
        self.events = []  # (auditID, stage, requestURI) in the order they came
        self.hold = None
        self.holding = 0
        self.gave_up = 0
        self.release_r, self.release_w = os.pipe()

    def record(self, items):
        with self.lock:
            held = False
            for e in items:
                self.events.append((e.get("auditID"), e.get("stage"), e.get("requestURI", "")))
                held |= self.hold is not None and e.get("stage") == self.hold and MARK in e.get("requestURI", "")
            if held:
                self.holding += 1
            return held

    def wait(self, conn):
        """Until released or the poster closes the connection."""
        r, _, _ = select.select([conn, self.release_r], [], [], 300)
        with self.lock:
            self.holding -= 1
            if conn in r and self.release_r not in r:
                self.gave_up += 1

    def start_holding(self, stage):
        with self.lock:
            self.hold = stage
            self.gave_up = 0
        self.release_r, self.release_w = os.pipe()

    def release(self):
        with self.lock:
            self.hold = None
        os.write(self.release_w, b"x")  # the pipe stays readable

    def marked(self, stage):
        with self.lock:
            return [e for e in self.events if e[1] == stage and MARK in e[2]]

    def close(self):
        self.release()
        self.shutdown()
        self.server_close()


class HookHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                if n == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(n)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.server.record(json.loads(body).get("items") or []):
            self.server.wait(self.connection)
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        except OSError:
            pass  # the poster gave up

    def log_message(self, *args):
        pass


def open_watch(port, ctx):
    """A watch of `small` whose head was read."""
    s = bigmaps.silent(port, ctx, "/api/v1/namespaces/small/configmaps?watch=1&fieldSelector=metadata.name%%3D%s" % MARK)
    head = bigmaps.read_head(s)
    assert head.startswith(b"HTTP/1.1 200"), head[:200]
    return s


class AuditHookTest(ViewersTest):
    VIEWERS = ("holder", "system:corv-scheduler", "fifth")

    @classmethod
    def setUpClass(cls):
        cls.hook = Hook()
        threading.Thread(target=cls.hook.serve_forever, daemon=True).start()
        cls.files = tempfile.TemporaryDirectory()
        config = os.path.join(cls.files.name, "hook.corvconfig")
        with open(config, "w") as f:
            f.write(CORVCONFIG % cls.hook.server_address[1])
        policy = os.path.join(cls.files.name, "policy.yaml")
        with open(policy, "w") as f:
            f.write(POLICY)
        cls.ARGS = ("--feature-gates", "AdvancedAuditing=true",
                    "--extra-config", "apiserver.Audit.PolicyFile=" + policy,
                    "--extra-config", "apiserver.Audit.WebhookOptions.ConfigFile=" + config,
                    "--extra-config", "apiserver.Audit.WebhookOptions.Mode=blocking")
        try:
            super().setUpClass()
        except BaseException:
            cls.hook.close()
            cls.files.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.hook.close()
        cls.files.cleanup()

    def watches_left(self):
        conns = [open_watch(self.u.port, self.contexts["holder"]) for _ in range(HELD)]
        for s in conns:
            s.close()
        return []

    def named_gets(self):
        path = "/api/v1/namespaces/small/configmaps/" + MARK
        return [bigmaps.silent(self.u.port, self.contexts["holder"], path) for _ in range(HELD)]

    def test_a_webhook_that_waits_holds_no_event_loop(self):
        cases = [
            ("watches their client left", "ResponseComplete", self.watches_left),
            ("GETs of one named object", "RequestReceived", self.named_gets),
        ]
        for name, stage, hold in cases:
            with self.subTest(name):
                before = len(self.hook.marked(stage))
                self.hook.start_holding(stage)
                conns = hold()
                try:
                    until("the webhook to hold events", lambda: self.hook.holding >= min(HELD, 4), 60)
                    if stage == "ResponseComplete":
                        self.assertLess(threads.named(self.u.proc.pid, "audit-late"), HELD)
                    self.assert_others_answered([self.SMALL, self.SMALL + "/big-0"], TRIES)
                    self.assertEqual(self.hook.gave_up, 0, "the others waited for the webhook")
                finally:
                    self.hook.release()
                    for s in conns:
                        s.close()
                until("every held event to come", lambda: len(self.hook.marked(stage)) >= before + HELD, 120)
                if stage == "ResponseComplete":
                    with self.hook.lock:
                        order = {}
                        for audit_id, st, uri in self.hook.events:
                            if MARK in uri:
                                order.setdefault(audit_id, []).append(st)
                    for audit_id, stages in order.items():
                        if "ResponseComplete" in stages:
                            self.assertEqual(stages, ["RequestReceived", "ResponseStarted", "ResponseComplete"],
                                             audit_id)


if __name__ == "__main__":
    unittest.main()
