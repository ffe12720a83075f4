"""The launcher's proxy component in userspace mode, run by the real binary
inside a network namespace of the test's own: a Service's connections are
relayed through the proxy's own sockets. Many open connections and dials
to an endpoint that never takes them hold no thread each in the binary
(threads counted through /proc), every byte arrives each way, the stalled
endpoint's clients are closed once the dial schedule is spent, their dials
side by side, and a client of another Service is answered meanwhile. The root namespace's
rules are compared before and after."""
import os
import select
import socket
import threading
import time
import unittest

from proxybed import REAL_PROXY, NamespaceCase

USERSPACE = REAL_PROXY + ["--extra-config", "proxy.Mode=userspace"]


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class UserspaceProxyTest(NamespaceCase):
    def listener(self, backlog=128):
        with self.ns.entered():
            srv = socket.socket()
            srv.bind((self.ns.veth_address, 0))
            srv.listen(backlog)
        self.addCleanup(srv.close)
        return srv

    def echo(self, srv):
        """Serves `srv`: each connection gets back what it sends."""
        def one(c):
            with c:
                while True:
                    try:
                        b = c.recv(65536)
                    except OSError:
                        return
                    if not b:
                        return
                    c.sendall(b)

        def serve():
            while True:
                try:
                    c, _ = srv.accept()
                except OSError:
                    return
                threading.Thread(target=one, args=(c,), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()

    def service(self, name, port):
        """A Service of port 80 to `port` on the namespace's veth address;
        its cluster IP."""
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": name, "namespace": "default"},
               "spec": {"ports": [{"port": 80, "targetPort": port, "protocol": "TCP"}]}}
        with self.ns.entered():
            s, body = self.u.request("POST", "/api/v1/namespaces/default/services", svc)
        self.assertEqual(s, 201, body)
        eps = {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": name, "namespace": "default"},
               "subsets": [{"addresses": [{"ip": self.ns.veth_address}], "ports": [{"port": port}]}]}
        with self.ns.entered():
            s, b = self.u.request("POST", "/api/v1/namespaces/default/endpoints", eps)
        self.assertEqual(s, 201, b)
        return body["spec"]["clusterIP"]

    def connect(self, ip):
        with self.ns.entered():
            s = socket.create_connection((ip, 80), timeout=60)
        self.addCleanup(s.close)
        return s

    def round_trip(self, s, data):
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            b = s.recv(65536)
            if not b:
                break
            got += b
        return got

    def relayed(self, ip):
        """The first connection the proxy relays to the echo at `ip` (its
        rules and port come with the sync)."""
        deadline = time.time() + 60
        while True:
            try:
                s = self.connect(ip)
                if self.round_trip(s, b"hello") == b"hello":
                    return s
            except OSError:
                pass
            if time.time() > deadline:
                raise AssertionError("no answer through %s within 60 s:\n%s" % (
                    ip, self.ns.run(["iptables-save", "-t", "nat"]).stdout))
            time.sleep(0.2)

    def test_connections_and_stalled_dials_hold_no_thread_each(self):
        self.u.start(*USERSPACE, ready="proxy is ready!\n")
        pid = self.u.proc.pid
        live = self.listener()
        self.echo(live)
        live_ip = self.service("echo", live.getsockname()[1])
        # An endpoint that never accepts: its backlog of none is filled by
        # one connection, so the kernel drops every later request.
        stalled = self.listener(backlog=0)
        with self.ns.entered():
            filler = socket.create_connection(stalled.getsockname(), timeout=10)
        self.addCleanup(filler.close)
        stalled_ip = self.service("stalled", stalled.getsockname()[1])

        first = self.relayed(live_ip)
        before = threads_of(pid)

        # Many connections open at once, each echoing a text of its own
        # larger than what the relay holds each way.
        conns = [self.connect(live_ip) for _ in range(64)]
        texts = [(b"%03d:" % i) * 100000 for i in range(len(conns))]
        for c, t in zip(conns, texts):
            threading.Thread(target=c.sendall, args=(t,), daemon=True).start()
        got = [b""] * len(conns)
        while any(len(g) < len(t) for g, t in zip(got, texts)):
            ready, _, _ = select.select([c for c, g, t in zip(conns, got, texts) if len(g) < len(t)], [], [], 60)
            self.assertTrue(ready, "the echoes stalled")
            for c in ready:
                i = conns.index(c)
                b = c.recv(1 << 20)
                self.assertTrue(b, "connection %d ended early" % i)
                got[i] += b
        for i, (g, t) in enumerate(zip(got, texts)):
            self.assertTrue(g == t, "connection %d's echo differs" % i)
        during = threads_of(pid)
        self.assertLess(during - before, 16, "%d threads grew to %d for %d open connections" % (
            before, during, len(conns)))

        # Clients of the stalled Service: each relay dials on the loops.
        waiting = [self.connect(stalled_ip) for _ in range(32)]
        # A client of the live Service is answered while they wait.
        self.assertEqual(self.round_trip(self.connect(live_ip), b"still served"), b"still served")
        dialing = threads_of(pid)
        for i, c in enumerate(waiting):
            self.assertEqual(c.recv(1), b"", "stalled client %d was not closed" % i)
        self.assertLess(dialing - before, 16, "%d threads grew to %d with %d dials waiting" % (
            before, dialing, len(waiting)))
        # The dials ran side by side: every stalled client's first dial had
        # failed before any relay gave up (one after another, each would
        # have given up before the next dialed).
        lines = open(os.path.join(self.u.state, "stderr.log")).read().splitlines()
        timeout = "Dial failed: dial tcp %s:%d: i/o timeout" % stalled.getsockname()
        gave_up = "Failed to connect to balancer: failed to connect to an endpoint."
        ends = [i for i, l in enumerate(lines) if l.endswith(gave_up)]
        self.assertEqual(len(ends), len(waiting), "\n".join(lines[-50:]))
        self.assertGreaterEqual(sum(1 for l in lines[:ends[0]] if l.endswith(timeout)), len(waiting))
        self.assertEqual(self.round_trip(first, b"bye"), b"bye")
        self.u.interrupt()


if __name__ == "__main__":
    unittest.main()
