"""Ten namespaces' pods whose exec readiness probes hang, on the real unicorv
binary with the pods on the test bed's private engine. The node agent runs
probe and hook commands on a fixed number of threads, shared out by the
pod's namespace: a namespace holds at most its share, a quarter is kept
for the cluster's own pods (its system namespace, the node's static pods)
and the last of what the others share is for a namespace holding little.
So while the ten namespaces' probes hold what they may, an eleventh
namespace's pod and a system pod still have their probes run and become
Ready. Before, the threads were one pool: the ten filled it, and every
other pod's probe waited behind theirs until its own time-out, never run
(the pod never Ready)."""
import os
import unittest

from lib import node
from lib.node import BUSYBOX
from lib.wait import until

NAMESPACES = ["probes-%d" % i for i in range(10)]
ELEVENTH = "probes-eleventh"
SYSTEM = "corv-system"
# A hanging probe's command, told apart from anything else on the host
# (another run of this test too) by its length, this run's own (its
# probe's time-out too).
HANG_SECONDS = 6000 + os.getpid() % 3000
HANG = ["sleep", str(HANG_SECONDS)]
# Containers with a hanging probe in each namespace: ten times this is past
# the threads the agent has for commands on any machine this runs on (two
# per usable core, or its floor), so the ten together ask for more than all.
PER_NAMESPACE = 8


def hanging_probes():
    """The hanging probes' commands running on the host now."""
    want = ("\0".join(HANG) + "\0").encode()
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                n += f.read() == want
        except OSError:
            pass
    return n


def container(name, probe, timeout):
    return {"name": name, "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"],
            "readinessProbe": {"exec": {"command": probe}, "timeoutSeconds": timeout, "periodSeconds": 1,
                               "failureThreshold": 1}}


class ProbeSharesTest(node.BedCase, node.PodCase):
    @classmethod
    def prepare(cls):
        for ns in NAMESPACES + [ELEVENTH]:
            s, b = cls.u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                                "metadata": {"name": ns}})
            if s != 201:
                raise AssertionError("namespace %s: %s %r" % (ns, s, b))

    def make(self, ns, name, containers):
        node.post(self.u, "/api/v1/namespaces/%s/pods" % ns, node.pod_body(name, containers))

    def pod_in(self, ns, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        return b if s == 200 else None

    def ready(self, ns, name):
        p = self.pod_in(ns, name) or {}
        return any(c.get("type") == "Ready" and c.get("status") == "True"
                   for c in p.get("status", {}).get("conditions") or [])

    def started(self, ns, name):
        statuses = (self.pod_in(ns, name) or {}).get("status", {}).get("containerStatuses") or []
        return len(statuses) == PER_NAMESPACE and all("running" in c["state"] for c in statuses)

    def test_hanging_probes_of_ten_namespaces_leave_others_their_probes(self):
        for ns in NAMESPACES:
            self.make(ns, "hang", [container("c%d" % i, HANG, HANG_SECONDS) for i in range(PER_NAMESPACE)])
        for ns in NAMESPACES:
            until(ns + "'s containers running", lambda ns=ns: self.started(ns, "hang"), timeout=180)
        # Every hanging container's probe is asked for from its start; the
        # agent runs what it lets through, the rest wait.
        until("the hanging probes running", lambda: hanging_probes() >= 16, timeout=60)
        held = hanging_probes()
        self.assertLess(held, len(NAMESPACES) * PER_NAMESPACE, "every hanging probe got a thread")

        quick = [container("c", ["true"], 2)]
        self.make(ELEVENTH, "quick", quick)
        self.make(SYSTEM, "quick", quick)
        until("the eleventh namespace's pod ready", lambda: self.ready(ELEVENTH, "quick"), timeout=90)
        until("the system pod ready", lambda: self.ready(SYSTEM, "quick"), timeout=90)
        # Meanwhile the ten still hold theirs, and none of them is ready.
        self.assertGreaterEqual(hanging_probes(), 16)
        for ns in NAMESPACES:
            self.assertFalse(self.ready(ns, "hang"), ns)


if __name__ == "__main__":
    unittest.main()
