"""Secure serving and the document routes of the real binary, as clients no
one here wrote see them: Python's ssl and http.client. TLS below 1.2 is
refused; a client without a certificate completes the handshake; accepted
connections probe with TCP keep-alive every 3 minutes; an oversized header
block is refused; the OpenAPI forms share their bytes and
tags, answer byte ranges, and the gzip form is served as a file."""
import http.client
import re
import shutil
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
