"""Secure serving and the document routes of the real binary, as clients no
one here wrote see them: Python's ssl and http.client. TLS below 1.2 is
refused; a client without a certificate completes the handshake; accepted
connections probe with TCP keep-alive every 3 minutes; an oversized header
block is refused; the OpenAPI forms share their bytes and
tags, answer byte ranges, and the gzip form is served as a file. A
request whose body comes in TLS records of its own, however they arrive,
is answered whole and in order with the requests behind it."""
import http.client
import json
import re
import shutil
import socket
import subprocess
import time
import ssl
import unittest
import warnings

from lib.apiproc import Unicorv


class ServingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def get(self, path, headers=None, admin=True):
        c = self.u.conn(admin)
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def handshake(self, version):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.u.cert("ca.crt"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ctx.maximum_version = version
        # Old versions need the legacy ciphers the default level hides.
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=30)
        try:
            c.connect()
            return c.sock.version()
        finally:
            c.close()

    def records_conn(self):
        """A TLS connection whose records this side writes one by one (an
        ssl.SSLObject over memory buffers): send(*parts) makes each part a
        record of its own and writes them all to the socket at once."""
        sock = socket.create_connection(("localhost", self.u.port), timeout=30)
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.u.context().wrap_bio(inc, out, server_hostname="localhost")
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(out.read())
                data = sock.recv(65536)
                self.assertTrue(data, "the server closed the handshake")
                inc.write(data)
        sock.sendall(out.read())
        plain = bytearray()

        def send(*parts):
            for part in parts:
                tls.write(part)
            sock.sendall(out.read())

        def answer():
            """The next answer on the connection: (status, body)."""
            while True:
                head_end = plain.find(b"\r\n\r\n")
                if head_end >= 0:
                    head = plain[:head_end].decode()
                    length = int(re.search(r"(?im)^content-length: *(\d+)", head).group(1))
                    if len(plain) >= head_end + 4 + length:
                        body = bytes(plain[head_end + 4:head_end + 4 + length])
                        del plain[:head_end + 4 + length]
                        return int(head.split(" ", 2)[1]), body
                try:
                    plain.extend(tls.read(65536))
                    continue
                except ssl.SSLWantReadError:
                    pass
                data = sock.recv(65536)
                self.assertTrue(data, "the server closed the connection")
                inc.write(data)

        return sock, send, answer

    def test_a_body_in_records_of_its_own_is_read_whole_and_in_order(self):
        def post(name):
            body = json.dumps({"metadata": {"name": name}, "data": {"v": name * 300}}).encode()
            head = ("POST /api/v1/namespaces/default/configmaps HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
            return head, body

        def get(name):
            return ("GET /api/v1/namespaces/default/configmaps/%s HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    % name).encode()

        # How the parts of a create and the GET behind it go out: the record
        # groups, each group one write to the socket.
        cases = [
            ("head, body and the next request each a record, in one write", lambda h, b, g: [[h, b, g]]),
            ("head and body's first half in one write, the rest after", lambda h, b, g: [[h, b[:100]], [b[100:], g]]),
            ("head alone, then the body with the next request", lambda h, b, g: [[h], [b, g]]),
            ("the body a byte per record", lambda h, b, g: [[h] + [b[i:i + 1] for i in range(len(b))] + [g]]),
        ]
        for i, (what, groups) in enumerate(cases):
            name = "records-%d" % i
            head, body = post(name)
            sock, send, answer = self.records_conn()
            try:
                for group in groups(head, body, get(name)):
                    send(*group)
                status, created = answer()
                self.assertEqual(status, 201, "%s: %s" % (what, created[:300]))
                status, read = answer()
                self.assertEqual(status, 200, "%s: %s" % (what, read[:300]))
                for got in (json.loads(created), json.loads(read)):
                    self.assertEqual(got["metadata"]["name"], name, what)
                    self.assertEqual(got["data"]["v"], name * 300, what)
            finally:
                sock.close()

    def test_tls_below_1_2_is_refused(self):
        self.assertEqual(self.handshake(ssl.TLSVersion.TLSv1_2), "TLSv1.2")
        for old in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.assertRaises(ssl.SSLError, msg=str(old)) as refused:
                self.handshake(old)
            # The server's alert, not a refusal of the client's own library.
            self.assertEqual(refused.exception.reason, "TLSV1_ALERT_PROTOCOL_VERSION", str(old))

    def test_a_client_without_certificate_completes_the_handshake(self):
        # The client CA pool asks for a certificate but does not demand one:
        # the request arrives, unauthenticated.
        status, _, body = self.get("/api/v1/namespaces", admin=False)
        self.assertIn(status, (401, 403), body)

    def test_accepted_connections_keep_alive(self):
        if shutil.which("ss") is None:
            self.skipTest("ss (iproute2) is not installed")
        c = self.u.conn()
        try:
            c.request("GET", "/version")
            c.getresponse().read()
            here = c.sock.getsockname()[1]
            # The server's end of this very connection, as the kernel shows
            # it: its keep-alive timer once nothing it sent waits for an ack
            # (until then ss shows the retransmission timer instead).
            deadline = time.monotonic() + 20
            while True:
                out = subprocess.run(
                    ["ss", "-Htno", "state", "established",
                     "( sport = :%d and dport = :%d )" % (self.u.port, here)],
                    capture_output=True, text=True, check=True).stdout
                m = re.search(r"timer:\(keepalive,(?:(\d+)min)?(\d+)(?:\.\d+)?sec", out)
                if m or "timer:" not in out or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
        finally:
            c.close()
        self.assertIsNotNone(m, out)
        left = int(m.group(1) or 0) * 60 + int(m.group(2))
        self.assertTrue(150 <= left <= 180, out)

    def test_an_oversized_header_block_is_refused(self):
        c = self.u.conn()
        try:
            c.putrequest("GET", "/version")
            for i in range(256):
                c.putheader("X-Filler-%d" % i, "x" * 8192)
            try:
                # The server may answer and close while the block is still
                # being sent.
                c.endheaders()
                status = c.getresponse().status
            except (OSError, http.client.HTTPException):
                status = None  # dropped before an answer: refused too
            self.assertNotEqual(status, 200)
            if status is not None:
                self.assertIn(status, (400, 413, 431))
        finally:
            c.close()
        self.assertEqual(self.get("/version")[0], 200, "the server goes on")

    def test_openapi_forms_share_bytes_tags_and_ranges(self):
        status, h, doc = self.get("/swagger.json")
        self.assertEqual(status, 200)
        status, h2, doc2 = self.get("/swagger-2.0.0.json")
        self.assertEqual((status, doc2, h2["etag"]), (200, doc, h["etag"]))
        status, hr, part = self.get("/swagger.json", {"Range": "bytes=0-9"})
        self.assertEqual((status, part, hr.get("content-range", "").split("/")[0]),
                         (206, doc[:10], "bytes 0-9"))
        status, hz, gz = self.get("/swagger-2.0.0.pb-v1.gz")
        self.assertEqual((status, hz["content-type"], gz[:2]), (200, "application/x-gzip", b"\x1f\x8b"))
        self.assertNotIn("content-encoding", hz)


if __name__ == "__main__":
    unittest.main()
