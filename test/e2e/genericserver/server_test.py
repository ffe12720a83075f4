"""The generic API server seen from outside: the request filters, the health
and standard routes, over TLS with Python's standard library and curl."""
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

TOKEN = "e2e-loopback-token"
# Long enough that a loaded sanitized server answers a panic before its request times out.
TIMEOUT_MS = 3000
T = 30  # seconds per call


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="genericserver-e2e-")
        self.errlog = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen(
            [os.environ["GENERICSERVER_BIN"], self.dir, TOKEN, str(TIMEOUT_MS)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errlog, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: %r\n%s" % (line, self.log()))
        self.port = int(line.split()[1])
        self.ca = os.path.join(self.dir, "tls.crt")
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def log(self):
        with open(os.path.join(self.dir, "log")) as f:
            return f.read()

    def stop(self):
        self.proc.stdin.close()
        try:
            rc = self.proc.wait(timeout=T)
        except subprocess.TimeoutExpired:
            subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt"],
                           stdout=open(os.path.join(tempfile.gettempdir(), "genericserver-hang.txt"), "w"))
            self.proc.kill()
            raise
        self.proc.stdout.close()
        self.errlog.close()
        shutil.rmtree(self.dir)
        return rc

    def request(self, method, path, headers=None, token=True, retry_busy=True):
        """One request; a 429 is retried as a client heeding Retry-After does.

        The server allows one read at a time, and a request's slot is let go
        only after its answer has reached the client, so back-to-back
        requests can meet the one before them."""
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + TOKEN
        deadline = time.time() + T
        self.attempts = 0
        while True:
            self.attempts += 1
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=T)
            try:
                conn.request(method, path, headers=h)
                r = conn.getresponse()
                answer = r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode()
            finally:
                conn.close()
            if answer[0] != 429 or not retry_busy or time.time() > deadline:
                return answer
            time.sleep(0.05)

    def curl(self, *args):
        """curl's run; a 429 (see request) is tried again."""
        headers = os.path.join(self.dir, "curl-headers")
        deadline = time.time() + T
        while True:
            if os.path.exists(headers):
                os.remove(headers)
            out = subprocess.run(["curl", "-sS", "--cacert", self.ca, "-H", "Authorization: Bearer " + TOKEN,
                                  "--dump-header", headers, *args], capture_output=True, text=True, timeout=T)
            status_line = []
            if os.path.exists(headers):
                with open(headers) as f:
                    status_line = f.readline().split()
            if status_line[1:2] != ["429"] or time.time() > deadline:
                return out
            time.sleep(0.05)


class GenericServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        rc = cls.s.stop()
        assert rc == 0, rc

    def test_without_credentials_the_answer_is_401(self):
        status, headers, body = self.s.request("GET", "/healthz", token=False)
        self.assertEqual((status, body), (401, "Unauthorized\n"))
        status, _, body = self.s.request("GET", "/healthz", headers={"Authorization": "Bearer wrong"}, token=False)
        self.assertEqual((status, body), (401, "Unauthorized\n"))

    def test_healthz_routes(self):
        self.assertEqual(self.s.request("GET", "/healthz")[::2], (200, "ok"))
        self.assertEqual(self.s.request("GET", "/healthz/ping")[::2], (200, "ok"))
        self.assertEqual(self.s.request("GET", "/healthz/poststarthook/e2e-hook")[::2], (200, "ok"))
        status, _, body = self.s.request("GET", "/healthz?verbose")
        self.assertEqual(status, 200)
        self.assertEqual(body, "[+]ping ok\n[+]poststarthook/e2e-hook ok\nhealthz check passed\n")

    def test_version_and_index(self):
        status, headers, body = self.s.request("GET", "/version")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body)["gitVersion"], "v1.7.0-e2e")
        status, _, body = self.s.request("GET", "/")
        self.assertEqual(status, 200)
        paths = json.loads(body)["paths"]
        for p in ("/healthz", "/metrics", "/version", "/slow", "/swagger.json"):
            self.assertIn(p, paths)
        self.assertEqual(paths, sorted(paths))
        status, _, body = self.s.request("GET", "/no/such/path")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["paths"], paths)

    def test_metrics_read_by_a_prometheus_parser(self):
        self.s.request("GET", "/healthz")
        status, headers, body = self.s.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        families = {f.name: f for f in text_string_to_metric_families(body)}
        self.assertIn("authenticated_user_requests", families)
        samples = families["authenticated_user_requests"].samples
        self.assertTrue(any(s.labels.get("username") == "other" and s.value >= 1 for s in samples), samples)

    def test_a_body_that_came_after_its_header_counts_its_user_once(self):
        def count():
            body = self.s.request("GET", "/metrics")[2]
            families = {f.name: f for f in text_string_to_metric_families(body)}
            return sum(x.value for x in families["authenticated_user_requests"].samples
                       if x.labels.get("username") == "other")
        before = count()
        # The body is sent only once the server asked for it, so it was not
        # there when the header came: the filters first ask about the header alone.
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=T) as raw, \
                self.s.ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(("POST /healthz HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer %s\r\n"
                         "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n" % TOKEN).encode())
            interim = b""
            while b"\r\n\r\n" not in interim:
                interim += tls.recv(4096)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 "), interim)
            tls.sendall(b"{}")
            answer = interim.split(b"\r\n\r\n", 1)[1]
            while b"\r\n\r\n" not in answer:
                answer += tls.recv(4096)
            self.assertRegex(answer, rb"^HTTP/1.1 [2-4]\d\d ")
        # The POST and the second read of the metrics, each of whose tries
        # counts: a try refused with 429 was authenticated first.
        after = count()
        self.assertEqual(after - before, 1 + self.s.attempts)

    def test_audit_lines_for_a_request(self):
        self.assertEqual(self.s.request("GET", "/healthz?audit-probe=1")[0], 200)
        with open(os.path.join(self.s.dir, "audit.log")) as f:
            lines = [l for l in f.read().splitlines() if "audit-probe=1" in l]
        self.assertEqual(len(lines), 1, lines)
        request_line = lines[0]
        self.assertIn(" AUDIT: id=", request_line)
        self.assertIn('method="GET"', request_line)
        self.assertIn('user="system:apiserver"', request_line)
        audit_id = request_line.split("id=")[1].split(" ")[0]
        with open(os.path.join(self.s.dir, "audit.log")) as f:
            answers = [l for l in f.read().splitlines() if ("id=%s response=" % audit_id) in l]
        self.assertEqual(len(answers), 1)
        self.assertTrue(answers[0].endswith('response="200"'), answers[0])

    def test_swagger_json_with_etag_and_304(self):
        status, headers, body = self.s.request("GET", "/swagger.json")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        doc = json.loads(body)
        self.assertEqual(doc["swagger"], "2.0")
        self.assertIn("/version", doc["paths"])
        etag = headers["etag"]
        self.assertRegex(etag, r'^"[0-9A-F]{128}"$')
        status, headers2, body2 = self.s.request("GET", "/swagger-2.0.0.json")
        self.assertEqual((status, body2, headers2["etag"]), (200, body, etag))
        status, _, body = self.s.request("GET", "/swagger.json", headers={"If-None-Match": etag})
        self.assertEqual((status, body), (304, ""))
        out = self.s.curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "If-None-Match: " + etag,
                          "https://127.0.0.1:%d/swagger.json" % self.s.port)
        self.assertEqual(out.stdout, "304", out)

    def test_cors_preflight(self):
        status, headers, body = self.s.request(
            "OPTIONS", "/healthz", headers={"Origin": "https://allowed.example"}, token=False)
        self.assertEqual((status, body), (204, ""))
        self.assertEqual(headers["access-control-allow-origin"], "https://allowed.example")
        self.assertEqual(headers["access-control-allow-methods"], "POST, GET, OPTIONS, PUT, DELETE, PATCH")
        self.assertEqual(headers["access-control-allow-credentials"], "true")
        self.assertEqual(headers["access-control-expose-headers"], "Date")
        self.assertIn("Authorization", headers["access-control-allow-headers"])
        # An origin that only contains the allowed one is not allowed: the
        # pre-flight goes on to authentication.
        status, headers, _ = self.s.request(
            "OPTIONS", "/healthz", headers={"Origin": "https://allowed.example.evil.net"}, token=False)
        self.assertEqual(status, 401)
        self.assertNotIn("access-control-allow-origin", headers)

    def test_panic_answer_and_the_server_goes_on(self):
        status, headers, body = self.s.request("GET", "/panic")
        self.assertEqual(status, 500)
        self.assertEqual(body, "This request caused apisever to panic. Look in log for details.\n")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(self.s.request("GET", "/healthz")[::2], (200, "ok"))

    def test_in_flight_limit_429_then_time_out_504(self):
        slow = {}

        def run():
            # A /healthz of the loop below may hold the slot for a moment.
            while True:
                slow["answer"] = self.s.request("GET", "/slow", retry_busy=False)
                if slow["answer"][0] != 429:
                    return

        t = threading.Thread(target=run)
        t.start()
        # /healthz is a read like /slow: once /slow holds the one read slot,
        # it is refused.
        refused = None
        while refused is None and t.is_alive():
            status, headers, body = self.s.request("GET", "/healthz", retry_busy=False)
            if status == 429:
                refused = (headers, body)
        t.join(T)
        self.assertIsNotNone(refused, "no 429 while /slow was in flight")
        headers, body = refused
        self.assertEqual(headers["retry-after"], "1")
        self.assertEqual(body, "Too many requests, please try again later.\n")
        status, headers, body = slow["answer"]
        self.assertEqual(status, 504)
        st = json.loads(body)
        self.assertEqual((st["status"], st["reason"], st["code"]), ("Failure", "ServerTimeout", 500))
        # The slow handler stopped with its context, so its slot is free again.
        self.assertEqual(self.s.request("GET", "/healthz")[::2], (200, "ok"))

    def test_begun_answer_is_cut_at_the_time_out(self):
        out = self.s.curl("-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:%d/stream" % self.s.port)
        # The status line had gone out; the body never ends properly.
        self.assertNotEqual(out.returncode, 0, out)
        self.assertEqual(out.stdout, "200")
        # The cut reaches the client before the handler has let go of its
        # read slot; later tests need the slot free.
        deadline = time.time() + T
        while self.s.request("GET", "/healthz", retry_busy=False)[0] == 429:
            self.assertLess(time.time(), deadline, "the cut request kept its slot")

    def test_curl_http1_and_http2(self):
        for flag, version in (("--http1.1", "1.1"), ("--http2", "2")):
            out = self.s.curl(flag, "-w", "\n%{http_version}", "https://127.0.0.1:%d/healthz" % self.s.port)
            self.assertEqual(out.returncode, 0, out)
            self.assertEqual(out.stdout, "ok\n" + version)


if __name__ == "__main__":
    unittest.main()
