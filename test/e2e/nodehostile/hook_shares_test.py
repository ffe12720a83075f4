"""Ten namespaces' pods whose pre-stop hooks hang, on the real unicorv binary
with the pods on the test bed's private engine. The node agent runs pre-stop
hooks on a pool of threads shared out by the pod's namespace (a share for
each, a quarter kept for the cluster's own pods, the small room), and a hook
with no room there runs on the thread that stops its container. So while
the ten namespaces' deleted pods wait on their hooks (an HTTP hook to a
server that takes the connection and never answers, within a long grace
period), an eleventh namespace's pod and a system pod still have their
pre-stop hooks run when they are deleted. Before, the pool was one line for
everyone: the ten filled it, and another pod's hook waited behind theirs
until its own grace period had passed, never run."""
import http.server
import socket
import threading
import unittest

from lib import node
from lib.node import BUSYBOX
from lib.wait import until

NAMESPACES = ["hooks-%d" % i for i in range(10)]
ELEVENTH = "hooks-eleventh"
SYSTEM = "corv-system"
# Containers with a hanging pre-stop hook in each namespace: ten times this
# is past the hook threads on any machine this runs on (one per usable
# core, or four).
PER_NAMESPACE = 8
HANG_GRACE = 600
QUICK_GRACE = 60


class Silent:
    """A loopback server that takes each connection and never answers; it
    keeps them until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(c)

    def count(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.close()


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers 200 and notes each path."""
    seen = set()

    def do_GET(self):
        Recorder.seen.add(self.path)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def container(name, port, path, image=BUSYBOX):
    return {"name": name, "image": image, "imagePullPolicy": "Never", "command": ["sleep", "3600"],
            "lifecycle": {"preStop": {"httpGet": {"host": "127.0.0.1", "port": port, "path": path}}}}


class HookSharesTest(node.BedCase):
    @classmethod
    def prepare(cls):
        cls.silent = Silent()
        cls.recorder = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=cls.recorder.serve_forever, daemon=True).start()
        for ns in NAMESPACES + [ELEVENTH]:
            s, b = cls.u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                                "metadata": {"name": ns}})
            if s != 201:
                raise AssertionError("namespace %s: %s %r" % (ns, s, b))

    @classmethod
    def tearDownClass(cls):
        # The hooks' connections end first, so the pods' stops do not wait.
        cls.silent.close()
        cls.recorder.shutdown()
        cls.recorder.server_close()
        super().tearDownClass()

    def make(self, ns, name, containers, grace):
        body = node.pod_body(name, containers)
        body["spec"]["terminationGracePeriodSeconds"] = grace
        node.post(self.u, "/api/v1/namespaces/%s/pods" % ns, body)

    def running(self, ns, name, n):
        s, p = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        statuses = (p.get("status", {}).get("containerStatuses") or []) if s == 200 else []
        return len(statuses) == n and all("running" in c["state"] for c in statuses)

    def delete(self, ns, name):
        s, b = self.u.request("DELETE", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        self.assertEqual(s, 200, b)

    def test_hanging_pre_stop_hooks_of_ten_namespaces_leave_others_their_hooks(self):
        recorder_port = self.recorder.server_address[1]
        for ns in NAMESPACES:
            self.make(ns, "hang", [container("c%d" % i, self.silent.port, "/%s/c%d" % (ns, i))
                                   for i in range(PER_NAMESPACE)], HANG_GRACE)
        self.make(ELEVENTH, "quick", [container("c", recorder_port, "/eleventh")], QUICK_GRACE)
        self.make(SYSTEM, "quick", [container("c", recorder_port, "/system")], QUICK_GRACE)
        for ns in NAMESPACES:
            until(ns + "'s containers running", lambda ns=ns: self.running(ns, "hang", PER_NAMESPACE), timeout=180)
        for ns in (ELEVENTH, SYSTEM):
            until(ns + "'s container running", lambda ns=ns: self.running(ns, "quick", 1), timeout=180)

        for ns in NAMESPACES:
            self.delete(ns, "hang")
        # Every namespace's stop has begun and waits on a hook.
        until("the hanging hooks under way", lambda: self.silent.count() >= len(NAMESPACES), timeout=60)

        self.delete(ELEVENTH, "quick")
        self.delete(SYSTEM, "quick")
        # Well within their grace period, and the ten's hooks still hang.
        until("the eleventh namespace's pre-stop hook", lambda: "/eleventh" in Recorder.seen, timeout=QUICK_GRACE / 2)
        until("the system pod's pre-stop hook", lambda: "/system" in Recorder.seen, timeout=QUICK_GRACE / 2)
        for ns in NAMESPACES:
            s, _ = self.u.request("GET", "/api/v1/namespaces/%s/pods/hang" % ns)
            self.assertEqual(s, 200, ns + "'s pod went before its hooks' grace period")


if __name__ == "__main__":
    unittest.main()
