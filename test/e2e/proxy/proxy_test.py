"""The launcher's proxy component in iptables mode, run by the real binary
inside a network namespace: a Service and its Endpoints created through the
API server become the namespace's NAT rules, a connection to the cluster IP
reaches the endpoint, and removing the endpoint removes its rules. The root
namespace's rules are compared before and after."""
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from proxybed import REAL_PROXY, NamespaceCase


class ProxyTest(NamespaceCase):
    def inside(self, fn, *args):
        with self.ns.entered():
            return fn(*args)

    def nat(self):
        return self.ns.run(["iptables-save", "-t", "nat"]).stdout

    def wait_rules(self, want, present=True, timeout=60):
        deadline = time.time() + timeout
        while (want in self.nat()) != present:
            if time.time() > deadline:
                raise AssertionError("waiting for %r to %s the rules:\n%s" % (want, "enter" if present else "leave",
                                                                              self.nat()))
            time.sleep(0.2)

    def test_service_endpoints_become_rules_and_connect(self):
        self.u.start(*REAL_PROXY, ready="proxy is ready!\n")
        # A small server on the veth address answers with its name.
        with self.ns.entered():
            srv = socket.socket()
            srv.bind((self.ns.veth_address, 0))
            srv.listen(16)
        self.addCleanup(srv.close)
        port = srv.getsockname()[1]

        def serve():
            while True:
                try:
                    c, _ = srv.accept()
                except OSError:
                    return
                c.sendall(b"endpoint\n")
                c.close()
        threading.Thread(target=serve, daemon=True).start()

        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web", "namespace": "default"},
               "spec": {"ports": [{"port": 80, "targetPort": port, "protocol": "TCP"}]}}
        s, body = self.inside(self.u.request, "POST", "/api/v1/namespaces/default/services", svc)
        self.assertEqual(s, 201, body)
        cluster_ip = body["spec"]["clusterIP"]
        eps = {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "web", "namespace": "default"},
               "subsets": [{"addresses": [{"ip": self.ns.veth_address}], "ports": [{"port": port}]}]}
        s, body = self.inside(self.u.request, "POST", "/api/v1/namespaces/default/endpoints", eps)
        self.assertEqual(s, 201, body)

        target = "--to-destination %s:%d" % (self.ns.veth_address, port)
        self.wait_rules(target)
        self.assertTrue([l for l in self.nat().splitlines()
                         if "-A CORV-SERVICES -d %s/32 " % cluster_ip in l and "--dport 80 -j CORV-SVC-" in l],
                        self.nat())
        answer = self.ns.run([sys.executable, "-c",
                              "import socket; s = socket.create_connection(('%s', 80), timeout=5); "
                              "print(s.recv(64).decode().strip())" % cluster_ip]).stdout
        self.assertEqual(answer.strip(), "endpoint")

        s, body = self.inside(self.u.request, "DELETE", "/api/v1/namespaces/default/endpoints/web")
        self.assertEqual(s, 200, body)
        self.wait_rules(target, present=False)
        self.u.interrupt()

    def health(self, port):
        """curl's view of a service health check inside the namespace:
        (status, local endpoints), or (None, curl's exit status)."""
        r = self.ns.run(["curl", "-s", "--noproxy", "*", "-m", "5", "-w", "\n%{http_code}",
                         "http://127.0.0.1:%d/" % port], check=False)
        if r.returncode != 0:
            return None, r.returncode
        body, code = r.stdout.rsplit("\n", 1)
        doc = json.loads(body)
        self.assertEqual(doc["service"], {"namespace": "default", "name": "lb"}, body)
        return int(code), doc["localEndpoints"]

    def wait_health(self, port, want, timeout=60):
        deadline = time.time() + timeout
        while (got := self.health(port)) != want:
            if time.time() > deadline:
                raise AssertionError("health check on %d: %r, waiting for %r" % (port, got, want))
            time.sleep(0.2)

    def test_local_traffic_service_answers_its_health_check(self):
        """A load-balanced Service whose outside traffic stays on nodes with
        its endpoints: the API server gives it a health-check port, and the
        node's proxy answers there 503 while no endpoint is on this node and
        200 with the count once one is; deleting the Service closes the
        port."""
        # The drop mark's chain, which the node agent makes (its packet
        # filter is off in these runs) and the proxy's rules jump to.
        self.ns.run(["iptables", "-w", "-t", "nat", "-N", "CORV-MARK-DROP"])
        self.u.start(*REAL_PROXY, ready="proxy is ready!\n")
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "lb", "namespace": "default"},
               "spec": {"type": "LoadBalancer", "externalTrafficPolicy": "Local",
                        "ports": [{"port": 80, "targetPort": 8080, "protocol": "TCP"}]}}
        s, body = self.inside(self.u.request, "POST", "/api/v1/namespaces/default/services", svc)
        self.assertEqual(s, 201, body)
        hc = body["spec"]["healthCheckNodePort"]
        self.assertGreater(hc, 0, body)
        self.wait_health(hc, (503, 0))

        # The proxy's node is this host's name, as the agent's is.
        here = socket.gethostname().strip().lower()
        eps = {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "lb", "namespace": "default"},
               "subsets": [{"addresses": [{"ip": "10.9.0.7", "nodeName": "elsewhere"}], "ports": [{"port": 8080}]}]}
        s, body = self.inside(self.u.request, "POST", "/api/v1/namespaces/default/endpoints", eps)
        self.assertEqual(s, 201, body)
        self.wait_rules("10.9.0.7:8080")
        self.assertEqual(self.health(hc), (503, 0))
        eps = body
        eps["subsets"][0]["addresses"].append({"ip": self.ns.veth_address, "nodeName": here})
        s, body = self.inside(self.u.request, "PUT", "/api/v1/namespaces/default/endpoints/lb", eps)
        self.assertEqual(s, 200, body)
        self.wait_health(hc, (200, 1))

        s, body = self.inside(self.u.request, "DELETE", "/api/v1/namespaces/default/services/lb")
        self.assertEqual(s, 200, body)
        self.wait_health(hc, (None, 7))  # curl: connection refused
        self.u.interrupt()

    def test_metrics_server_routes(self):
        with self.ns.entered():  # a free loopback port of the namespace
            held = socket.socket()
            held.bind(("127.0.0.1", 0))
            port = held.getsockname()[1]
            held.close()
        self.u.start(*REAL_PROXY, "--extra-config", "proxy.MetricsBindAddress=127.0.0.1:%d" % port,
                     "--extra-config", "proxy.EnableProfiling=true", ready="proxy is ready!\n")

        def get(path):
            def once():
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                with self.ns.entered():
                    c.connect()
                try:
                    c.request("GET", path)
                    r = c.getresponse()
                    return r.status, r.read().decode()
                except OSError:
                    return None
                finally:
                    c.close()
            deadline = time.time() + 60
            while True:
                try:
                    got = once()
                except OSError:
                    got = None
                if got or time.time() > deadline:
                    self.assertIsNotNone(got, "the metrics server at %s within 60 s" % path)
                    return got
                time.sleep(0.2)

        self.assertEqual(get("/proxyMode"), (200, "iptables"))
        self.assertEqual(get("/healthz"), (200, "ok"))
        self.assertEqual(get("/healthz/ping"), (200, "ok"))
        s, body = get("/configz")
        self.assertEqual(s, 200, body)
        cfg = json.loads(body)["componentconfig"]
        self.assertEqual(cfg["metricsBindAddress"], "127.0.0.1:%d" % port)
        self.assertTrue(cfg["enableProfiling"])
        s, body = get("/debug/pprof/")
        self.assertEqual(s, 200, body)
        self.assertIn("profile", body)
        s, body = get("/debug/pprof/symbol")
        self.assertEqual((s, body.strip()), (200, "num_symbols: 1"))
        self.assertEqual(get("/metrics")[0], 200)
        self.u.interrupt()


if __name__ == "__main__":
    unittest.main()
