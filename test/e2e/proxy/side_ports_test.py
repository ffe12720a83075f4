"""Clients that leave requests waiting on the service proxy's own ports (its
health port and its metrics port) and on a Service's health-check node
port, with the real binary's proxy in iptables mode inside a network
namespace of the test's own: headers sent a byte at a time and headers
never finished, bodies declared and never sent whole, answers never read
and connections opened and left silent, many of each at once on every
port. Meanwhile the process grows no thread for them (the health checks
are answered on the event loops; the metrics' handlers, at most a pool's
budget, end once idle), and every port (and the API server) still answers
a newcomer; then the process ends every one of those connections by
itself."""
import collections
import os
import select
import socket
import unittest

from lib import nodebed
from lib.apiproc import Unicorv
from lib.ports import reserve_port
from lib.wait import until
from proxybed import REAL_PROXY

# Each probe's connections on each port.
CONNS = 40
# The bodies one sender may have coming at once on such a port.
SENDER_SHARE = 32
# A server's handler threads at most: four a usable core, 16 at least.
HANDLERS = max(16, 4 * len(os.sched_getaffinity(0)))
# The ports' bound on connections held at once.
PORT_CONNS = 256
# The ports' deadlines: a header or a body whole, an answer that stopped
# going out, a connection that sends nothing.
READ_TIMEOUT, WRITE_TIMEOUT, IDLE_TIMEOUT = 30, 60, 120
OPEN_FILES = 4096
# Never whole: the pad takes longer to drip than the header may take.
SLOW_HEAD = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"p" * 200 + b"\r\n\r\n"
OPEN_HEAD = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n"
STALLED_BODY = b"POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nab"
HEALTH = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def threads_by_name(pid):
    names = collections.Counter()
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names[f.read().strip()] += 1
        except OSError:
            pass  # ended meanwhile
    return names


def served_peers(pid):
    """The client ports of the TCP connections `pid` holds a descriptor of
    (its namespace's tables; a port on every address is IPv6's too): a
    connection it closed is gone from them, whatever it still had to send."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    peers = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            peers |= {int(fields[2].split(":")[1], 16) for fields in (l.split() for l in f.readlines()[1:])
                      if fields[9] in inodes}
    return peers


def status(s):
    """The status of the answer read from s; 0 when none came."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.") else 0


class ProxySidePortsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.before = nodebed.host_snapshot()
        cls.ns = nodebed.NetNs()
        try:
            cls.ns.run(["ip", "route", "add", "default", "via", cls.ns.bridge_address])
            # The drop mark's chain, which the node agent makes (its packet
            # filter is off in these runs) and the proxy's rules jump to.
            cls.ns.run(["iptables", "-w", "-t", "nat", "-N", "CORV-MARK-DROP"])
            healthz, metrics = reserve_port(), reserve_port()
            cls.u = Unicorv()
            cls.u.wrap = ["nsenter", "--net=" + cls.ns.path, "--",
                          "prlimit", "--nofile=%d:%d" % (OPEN_FILES, OPEN_FILES), "--"]
            cls.u.start(*REAL_PROXY, "--extra-config", "proxy.HealthzBindAddress=127.0.0.1:%d" % healthz,
                        "--extra-config", "proxy.MetricsBindAddress=127.0.0.1:%d" % metrics,
                        ready="proxy is ready!\n")
            svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "lb", "namespace": "default"},
                   "spec": {"type": "LoadBalancer", "externalTrafficPolicy": "Local",
                            "ports": [{"port": 80, "targetPort": 8080, "protocol": "TCP"}]}}
            with cls.ns.entered():
                s, body = cls.u.request("POST", "/api/v1/namespaces/default/services", svc)
            assert s == 201, body
            # name, port
            cls.ports = [("proxy health", healthz), ("proxy metrics", metrics),
                         ("service health check", body["spec"]["healthCheckNodePort"])]
            until("the proxy's ports listening", lambda: {p for _, p in cls.ports} <= cls.u.listening_ports())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "u"):
            cls.u.close()
        cls.ns.stop()
        assert nodebed.host_snapshot() == cls.before, "the root namespace changed"

    def connect(self, port, source="127.0.0.1", rcvbuf=None):
        with self.ns.entered():
            s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        return s

    def answered(self, port, request=HEALTH, source="127.0.0.1"):
        s = self.connect(port, source)
        try:
            s.sendall(request)
            return status(s)
        finally:
            s.close()

    def api_health(self):
        with self.ns.entered():
            c = self.u.conn(timeout=10)
            try:
                c.request("GET", "/healthz")
                return c.getresponse().status
            finally:
                c.close()

    def test_waiting_clients_hold_no_thread_and_end_at_their_deadlines(self):
        pid = self.u.proc.pid
        before = threads_by_name(pid)
        probes = collections.defaultdict(list)  # probe -> sockets, every port's
        drip = {}  # a slow header's connection -> the bytes sent of it

        def open_probes(name, port):
            for _ in range(CONNS):
                s = self.connect(port)
                s.sendall(SLOW_HEAD[:1])
                drip[s] = 1
                probes["head a byte at a time"].append(s)
                s = self.connect(port)
                s.sendall(OPEN_HEAD)
                probes["head never ending"].append(s)
                s = self.connect(port)
                s.sendall(STALLED_BODY)
                probes["body never whole"].append(s)
                # Answers asked for as many times as the kernel takes the
                # requests, never read.
                s = self.connect(port, rcvbuf=4096)
                path = b"/metrics" if name == "proxy metrics" else b"/healthz"
                s.setblocking(False)
                s.send(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path * 20000)
                probes["answer never read"].append(s)
                probes["silent"].append(self.connect(port))

        def dripping():
            """One more byte of each slow header still open, a second after
            the last (or once the server ended one)."""
            select.select(list(drip), [], [], 1)
            for s, sent in list(drip.items()):
                try:
                    s.send(SLOW_HEAD[sent:sent + 1])
                    drip[s] = sent + 1
                except OSError:
                    del drip[s]  # the server ended it

        def grown():
            return {n: c - before[n] for n, c in threads_by_name(pid).items() if c - before[n] > 0}

        try:
            # The health checks are answered at once: however many ask at
            # once, and whatever the others leave waiting, no thread grows.
            for name, port in self.ports:
                if name != "proxy metrics":
                    open_probes(name, port)
            for _ in range(3):
                dripping()
            self.assertLess(sum(grown().values()), CONNS // 2, "threads grown: %r" % grown())
            # The metrics are a pool's work: its threads, at most its
            # budget, end once idle; a waiting client holds none.
            open_probes("proxy metrics", next(p for n, p in self.ports if n == "proxy metrics"))
            for _ in range(2):
                dripping()
            others = sum(grown().values()) - grown().get("http-handler", 0)
            self.assertLess(others, CONNS // 2, "threads grown: %r" % grown())
            self.assertLessEqual(grown().get("http-handler", 0), HANDLERS, "threads grown: %r" % grown())
            until("the metrics' handlers ending",
                  lambda: dripping() or grown().get("http-handler", 0) < CONNS // 2, timeout=READ_TIMEOUT // 2, pause=0)
            peers = {p: {s.getsockname()[1] for s in socks} for p, socks in probes.items()}
            for name, port in self.ports:
                with self.subTest(port=name):
                    self.assertNotEqual(self.answered(port), 0, "a newcomer's health check")
                    got = self.answered(port, STALLED_BODY + b"x" * 98, source="127.0.0.2")
                    self.assertNotIn(got, (0, 429), "another sender's body")
            self.assertEqual(self.api_health(), 200, "the API server")
            still = served_peers(pid)
            for p in ("head a byte at a time", "head never ending", "silent"):
                self.assertEqual(len(peers[p] & still), CONNS * len(self.ports), "%s: ended before" % p)

            def over(probe, timeout):
                def ended():
                    dripping()  # the slow headers go on meanwhile
                    return not peers[probe] & served_peers(pid)
                until("every connection of %r ended by the process" % probe, ended, timeout=timeout, pause=0)

            over("head a byte at a time", READ_TIMEOUT + 60)
            over("head never ending", READ_TIMEOUT + 60)
            over("body never whole", READ_TIMEOUT + 60)
            refused = [s for s in probes["body never whole"] if status(s) == 429]
            self.assertGreaterEqual(len(refused), (CONNS - SENDER_SHARE) * len(self.ports),
                                    "bodies past the sender's share")
            over("answer never read", WRITE_TIMEOUT + 60)
            over("silent", IDLE_TIMEOUT + 60)
        finally:
            for socks in probes.values():
                for s in socks:
                    s.close()

    def test_connections_past_the_ports_bound_leave_a_newcomer_room(self):
        """More silent connections than a port holds: a newcomer is answered
        (one held longer ends for it), and the port holds no more than its
        bound."""
        pid = self.u.proc.pid
        for name, port in self.ports:
            with self.subTest(port=name):
                held = [self.connect(port) for _ in range(PORT_CONNS + 16)]
                try:
                    self.assertNotEqual(self.answered(port), 0, "a newcomer's health check")
                    self.assertEqual(self.api_health(), 200, "the API server")
                    ports = {s.getsockname()[1] for s in held}
                    until("the port holding at most its bound", lambda: len(ports & served_peers(pid)) <= PORT_CONNS)
                finally:
                    for s in held:
                        s.close()

if __name__ == "__main__":
    unittest.main()
