"""Upgrades the aggregator passes to an APIService's service (an extension
API server behind the real unicorv binary) while the service keeps silent:

- one that takes each connection and its TLS handshake, reads the request
  and never answers: four users each send sixteen upgrades of one of its
  objects. Once it holds all 64, the process's handler threads
  ("api-handler") fall below half the pool while every one still waits;
  the administrator's, a component's (the scheduler's identity) and a fifth
  user's reads are answered 200, and a fifth user's upgrade to a service
  that answers is joined (101, then bytes both ways); every waiting upgrade
  ends with 500 "error reading backend answer: ...: i/o timeout" once the
  answer's 30 s passed. Before, each held a handler thread outside the
  pool's count until the request's 60 s deadline answered 504;
- one that takes the TCP connection and never speaks TLS: the 64 upgrades
  sent over and over hold no handler thread while their handshakes wait,
  and each ends with 500 naming the handshake once the dial's limit passed
  (before, each held a handler thread for as long).

A plain request to such a service is made from the loops too (as the
node, pod and service proxies'), and ends when its client leaves: 64
clients that send one and go have the server close their connections to
the service while a request that stays still waits for its head (504 at
the head's 30 s). Before, the waits outlived their clients to that
deadline, with some 7 descriptors each.

A list passed to such a service holds none of its user's four list turns
(they bound the lists this server makes): with four of them waiting on the
silent service, the same user's list of config maps is answered. Before,
it got 429 worded as the answer budget's.

The test runs in a network namespace of its own (pod_heads_test's): the
services' endpoints are on a second address of its loopback interface (an
endpoint may not be a loopback address)."""
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import pod_heads_test
from lib import bigmaps, threads
from lib.wait import until
from pod_heads_test import ADDR, Mute, UpgradeRepeaters, UpgradeWaits, echoed, upgrade
from proxy_heads_test import PROMPT_READS, Silent, Waits

USERS = ["extending-%d" % i for i in range(4)]
PER_USER = 16
HANDLER_THREADS = 32
TRIES = 3
GROUPS = ("silent", "mute", "answering")
APISERVICES = "/apis/apiregistration.cvz.internal/v1beta1/apiservices"


def setUpModule():
    pod_heads_test.setUpModule()


def thing(group):
    """A named object of the group's service (a get, not a list: lists take turns)."""
    return "/apis/%s.example/v1alpha1/namespaces/small/things/one" % group


def things(group):
    """The group's collection: a list the service answers."""
    return "/apis/%s.example/v1alpha1/namespaces/small/things" % group


# The lists of one user made at once.
LIST_TURNS = 4


class Backend(http.server.BaseHTTPRequestHandler):
    """Joins an upgrade (101), then names the path and echoes what it is sent."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                         + ("joined %s\n" % self.path).encode())
        self.wfile.flush()
        self.close_connection = True
        while True:
            chunk = self.connection.recv(4096)
            if not chunk:
                return
            self.connection.sendall(chunk)


class AggregatorHeadsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]
    # The services are reached at their endpoints; the namespace has no
    # default route to find the advertised address by.
    ARGS = ("--extra-config", "apiserver.EnableAggregatorRouting=true",
            "--extra-config", "apiserver.GenericServerRunOptions.AdvertiseAddress=" + ADDR)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="unicorv-services-")
        cert, key = os.path.join(cls.tmp, "svc.crt"), os.path.join(cls.tmp, "svc.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=svc",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        cls.silent = Silent(ADDR, ctx)
        cls.mute = Mute(ADDR)
        cls.answering = http.server.ThreadingHTTPServer((ADDR, 0), Backend)
        cls.answering.socket = ctx.wrap_socket(cls.answering.socket, server_side=True)
        threading.Thread(target=cls.answering.serve_forever, daemon=True).start()
        try:
            super().setUpClass()
        except BaseException:
            cls.stop_services()
            raise
        try:
            cls.register({"silent": cls.silent.port, "mute": cls.mute.port,
                          "answering": cls.answering.server_address[1]})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def register(cls, ports):
        u = cls.u
        for group in GROUPS:
            u.namespace(group)
            svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "api"},
                   "spec": {"ports": [{"name": "https", "port": 443}]}}
            eps = {"apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "api"},
                   "subsets": [{"addresses": [{"ip": ADDR}], "ports": [{"name": "https", "port": ports[group]}]}]}
            api = {"apiVersion": "apiregistration.cvz.internal/v1beta1", "kind": "APIService",
                   "metadata": {"name": "v1alpha1.%s.example" % group},
                   "spec": {"group": group + ".example", "version": "v1alpha1", "groupPriorityMinimum": 1000,
                            "versionPriority": 15, "insecureSkipTLSVerify": True,
                            "service": {"namespace": group, "name": "api"}}}
            for path, obj in (("/api/v1/namespaces/%s/services" % group, svc),
                              ("/api/v1/namespaces/%s/endpoints" % group, eps), (APISERVICES, api)):
                s, b = u.request("POST", path, obj)
                assert s == 201, (path, s, b)
        s, b = u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", {
            "metadata": {"name": "extensions"},
            "rules": [{"apiGroups": [g + ".example" for g in GROUPS], "resources": ["*"], "verbs": ["*"]}]})
        assert s == 201, (s, b)
        bigmaps.bind_view(u, "extensions", USERS + ["fifth"], role="extensions")

        def available(group):
            s, b = u.request("GET", APISERVICES + "/v1alpha1.%s.example" % group)
            return s == 200 and [c["status"] for c in b.get("status", {}).get("conditions", [])
                                 if c["type"] == "Available"] == ["True"]
        for group in GROUPS:
            until("the APIService of " + group, lambda: available(group), 60)
        # The aggregator routes by what it watched, the authorizer by its
        # informer: both have taken once each user is joined.
        for who in USERS + ["fifth"]:
            until("the service that answers joined for " + who,
                  lambda: upgrade(u.port, cls.contexts[who], thing("answering"), method="GET")[0] == 101, 60)

    @classmethod
    def stop_services(cls):
        cls.answering.shutdown()
        cls.silent.close()
        cls.mute.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stop_services()

    def assert_a_session_is_joined(self):
        for ctx in (self.contexts["fifth"], self.u.context()):
            status, head, body = upgrade(self.u.port, ctx, thing("answering"), method="GET", then=echoed)
            self.assertEqual(status, 101, (head, body))
            self.assertEqual(body, "joined %s ping" % thing("answering"))

    def test_plain_requests_whose_clients_leave_end_their_waits(self):
        stays = Waits(self.u.port, [self.contexts["fifth"]], thing("silent"))
        try:
            until("the silent service to hold the request that stays", lambda: self.silent.held() >= 1, 60)
            held, taken = self.silent.held(), self.silent.taken()
            leaving = []
            for u in USERS:
                for _ in range(PER_USER):
                    s = self.contexts[u].wrap_socket(socket.create_connection(("127.0.0.1", self.u.port), timeout=60),
                                                     server_hostname="localhost")
                    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % thing("silent")).encode())
                    leaving.append(s)
            until("the silent service to hold every request", lambda: self.silent.taken() >= taken + len(leaving), 60)
            for s in leaving:
                s.close()
            until("the waits of the clients that left to end", lambda: self.silent.held() <= held, 60)
            self.assertEqual(stays.answered(), [], "the request that stayed was answered before the others ended")
        except BaseException:
            self.silent.close()  # the waits end with it
            stays.join()
            raise
        [(status, body)] = stays.join()
        self.assertEqual(status, 504, body)
        self.assertIn("timeout awaiting response headers", body)

    def test_lists_passed_to_a_silent_service_leave_the_user_its_own_lists(self):
        """The service's answer passes through as it comes, counted as it is
        sent: its lists hold none of their user's turns, which bound only the
        lists this server makes. Before, the user's four waits on the service
        held all its turns, and its own list of config maps got 429 worded
        as the answer budget's."""
        held = self.silent.held()
        waits = Waits(self.u.port, [self.contexts["fifth"]] * LIST_TURNS, things("silent"))
        try:
            until("the silent service to hold the lists", lambda: self.silent.held() >= held + LIST_TURNS, 60)
            status, _, body = bigmaps.answer(self.u.port, self.contexts["fifth"], self.SMALL)
            self.assertEqual(status, 200, body[:200])
            self.assertEqual(waits.answered(), [], "a list was answered before the service said anything")
        finally:
            waits.join()  # each ends at the wait for the service's head

    def test_upgrades_to_a_silent_service_hold_no_handler_thread_and_end_at_the_deadline(self):
        jobs = [self.contexts[u] for u in USERS for _ in range(PER_USER)]
        waits = UpgradeWaits(self.u.port, jobs, thing("silent"))
        try:
            until("the silent service to hold every upgrade", lambda: self.silent.taken() >= len(jobs), 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the upgrades wait", 60)
            self.assertEqual(waits.answered(), [], "answered before the service said anything")
            self.assert_others_answered(PROMPT_READS, TRIES)
            self.assert_a_session_is_joined()
        except BaseException:
            self.silent.close()  # the waits end with it
            waits.join()
            raise
        answers = waits.join()
        self.assertEqual(len(answers), len(jobs))
        for status, body in answers:
            self.assertEqual(status, 500, body)
            self.assertRegex(body, r"^error reading backend answer: .*: i/o timeout\n$")

    def test_upgrades_to_a_service_that_never_handshakes_hold_no_handler_thread(self):
        jobs = [(self.contexts[u], thing("mute")) for u in USERS for _ in range(PER_USER)]
        reps = UpgradeRepeaters(self.u.port, jobs)
        try:
            until("the mute service to hold every upgrade", lambda: self.mute.held() >= len(jobs), 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the handshakes wait", 60)
            self.assert_others_answered(PROMPT_READS, TRIES)
            self.assert_a_session_is_joined()
        finally:
            answers = reps.stop()
        self.assertGreaterEqual(len(answers), len(jobs))
        for _, status, body in answers:
            self.assertEqual(status, 500, body)
            self.assertRegex(body, r"^error dialing backend: dial https://%s:\d+: TLS handshake with %s:\d+: "
                             r"i/o timeout\n$" % (ADDR, ADDR))


if __name__ == "__main__":
    unittest.main()
