"""Ten namespaces' pods whose HTTP readiness probes name hosts on a name
server that never answers, on the real unicorv binary (its agent on the
in-memory engine). The process looks names up on a few threads of its own,
shared out by whose lookup it is: a pod's probes and hooks are its
namespace's, each namespace holds at most its share of the threads (a
lookup past it is refused at once), a quarter is kept for the process's own
and the cluster's own pods, and the last of what the others share is for a
namespace with few under way. So while the ten namespaces' lookups wait on
the silent server, an eleventh namespace's pod and a system pod, whose TCP
probes name "localhost" (the hosts file's), become Ready. Before, the
threads were one queue: the ten's lookups held all eight and queued behind
them, and every other name of the process waited there past its time-out
(the two pods never Ready).

The process runs in a network and mount namespace of the test's own: its
resolver's configuration (bound over /etc/resolv.conf there) names a UDP
socket of the test on that namespace's loopback, which reads every query
and never answers."""
import ctypes
import os
import socket
import subprocess
import tempfile
import threading
import unittest

from lib import node, threads
from lib.node import BUSYBOX
from lib.wait import until

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
NAMESPACES = ["lookups-%d" % i for i in range(10)]
ELEVENTH = "lookups-eleventh"
SYSTEM = "corv-system"
# The API server's advertised address, on this namespace's loopback (it has
# no default route to find one by).
ADDR = "192.0.2.1"
# Probes in each of the ten namespaces: together past every thread the
# process had for lookups before, each namespace at least its share now.
PER_NAMESPACE = 8

_tmp = None
_silent = None


def setUpModule():
    """Before any thread: the namespaces are this thread's, and so of every
    process it starts."""
    global _tmp, _silent
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the mount and network namespaces")
    _tmp = tempfile.mkdtemp(prefix="unicorv-lookups-")
    resolv = os.path.join(_tmp, "resolv.conf")
    with open(resolv, "w") as f:
        # The resolver's longest wait for each name: lookups given up on
        # still hold their threads.
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    for argv in (["mount", "--make-rprivate", "/"], ["mount", "--bind", resolv, "/etc/resolv.conf"],
                 ["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", ADDR + "/32", "dev", "lo"]):
        subprocess.run(argv, check=True, capture_output=True, timeout=30)
    # The name servers' port, in this namespace alone.
    _silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    _silent.bind(("127.0.0.1", 53))
    threading.Thread(target=_read_forever, daemon=True).start()


def _read_forever():
    while True:
        try:
            _silent.recv(4096)
        except OSError:
            return


def tearDownModule():
    _silent.close()
    # The bind mount goes with the namespace; the file is the test's.
    subprocess.run(["umount", "/etc/resolv.conf"], capture_output=True, timeout=30)
    for name in os.listdir(_tmp):
        os.unlink(os.path.join(_tmp, name))
    os.rmdir(_tmp)


def silent_probe(ns, i):
    return {"name": "c%d" % i, "image": BUSYBOX, "imagePullPolicy": "IfNotPresent", "command": ["sleep", "3600"],
            "readinessProbe": {"httpGet": {"host": "probe-%d.%s.silent" % (i, ns), "port": 80, "path": "/"},
                               "timeoutSeconds": 1, "periodSeconds": 1, "failureThreshold": 1}}


def local_probe(port):
    return {"name": "c", "image": BUSYBOX, "imagePullPolicy": "IfNotPresent", "command": ["sleep", "3600"],
            "readinessProbe": {"tcpSocket": {"host": "localhost", "port": port},
                               "timeoutSeconds": 2, "periodSeconds": 1, "failureThreshold": 1}}


class LookupSharesTest(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        threading.Thread(target=cls._accept, daemon=True).start()
        cls.u = node.start(node.agent(), "--extra-config", "apiserver.GenericServerRunOptions.AdvertiseAddress=" + ADDR)
        try:
            for ns in NAMESPACES + [ELEVENTH]:
                s, b = cls.u.request("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                                    "metadata": {"name": ns}})
                if s != 201:
                    raise AssertionError("namespace %s: %s %r" % (ns, s, b))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _accept(cls):
        while True:
            try:
                c, _ = cls.listener.accept()
            except OSError:
                return
            c.close()

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.listener.close()

    def pod_in(self, ns, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        return b if s == 200 else None

    def ready(self, ns, name):
        p = self.pod_in(ns, name) or {}
        return any(c.get("type") == "Ready" and c.get("status") == "True"
                   for c in p.get("status", {}).get("conditions") or [])

    def started(self, ns, name, n):
        statuses = (self.pod_in(ns, name) or {}).get("status", {}).get("containerStatuses") or []
        return len(statuses) == n and all("running" in c["state"] for c in statuses)

    def make(self, ns, name, containers):
        node.post(self.u, "/api/v1/namespaces/%s/pods" % ns, node.pod_body(name, containers))

    def test_names_on_a_silent_server_of_ten_namespaces_leave_others_their_lookups(self):
        for ns in NAMESPACES:
            self.make(ns, "silent", [silent_probe(ns, i) for i in range(PER_NAMESPACE)])
        for ns in NAMESPACES:
            until(ns + "'s containers running", lambda ns=ns: self.started(ns, "silent", PER_NAMESPACE), 180)
        # Each probe's lookup is given up on after its second; the thread
        # stays with it while the resolver waits.
        pid = self.u.proc.pid
        until("the silent names holding lookup threads", lambda: threads.named(pid, "lookups") >= 8, 60)

        port = self.listener.getsockname()[1]
        self.make(ELEVENTH, "quick", [local_probe(port)])
        self.make(SYSTEM, "quick", [local_probe(port)])
        until("the eleventh namespace's pod ready", lambda: self.ready(ELEVENTH, "quick"), 90)
        until("the system pod ready", lambda: self.ready(SYSTEM, "quick"), 90)
        # Meanwhile the ten's names still wait, and none of their pods is ready.
        self.assertGreaterEqual(threads.named(pid, "lookups"), 8)
        for ns in NAMESPACES:
            self.assertFalse(self.ready(ns, "silent"), ns)


if __name__ == "__main__":
    unittest.main()
