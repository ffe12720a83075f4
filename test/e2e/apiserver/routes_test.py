"""The standard routes of the real binary's API server over HTTPS: the index
(each root path once, in byte order; an unknown path answers 404 with the
index of the server at the back of the chain), "/logs" for cluster
administrators only (files typed by name or content, byte ranges, date
preconditions, directories by their "/" form), "/ui" redirecting every method and path to the dashboard's
service proxy, and the metrics reset. Clients: Python's standard library and
curl; a second user's certificate is made with openssl."""
import email.parser
import email.utils
import http.client
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest

from lib.apiproc import Unicorv

DASHBOARD = "/api/v1/namespaces/corv-system/services/corvane-dashboard/proxy"


class StandardRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.tmp = tempfile.mkdtemp(prefix="routes-e2e-")
        cls.logs = os.path.join(cls.tmp, "log")
        os.makedirs(cls.logs)
        try:
            cls.u.start("--extra-config", "apiserver.LogDirectory=" + cls.logs)
            cls.alice = cls.user_cert("alice")
        except Exception:
            cls.u.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def user_cert(cls, name):
        """A client certificate of the cluster's CA for `name`, in no group."""
        key, csr, crt = (os.path.join(cls.tmp, name + ext) for ext in (".key", ".csr", ".crt"))
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                        "-subj", "/CN=" + name], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", cls.u.cert("ca.crt"), "-CAkey",
                        cls.u.cert("ca.key"), "-CAcreateserial", "-out", crt, "-days", "1"],
                       check=True, capture_output=True)
        return crt, key

    def call(self, method, path, cert=None, headers=None):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        if cert is None:
            ctx.load_cert_chain(self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))
        else:
            ctx.load_cert_chain(*cert)
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=30)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def test_index_lists_each_root_path_once_in_order_and_unknown_paths_answer_404_with_an_index(self):
        s, h, body = self.call("GET", "/")
        self.assertEqual((s, h["Content-Type"]), (200, "application/json"), body)
        paths = json.loads(body)["paths"]
        self.assertEqual(paths, sorted(set(paths)))
        for p in ("/api", "/api/v1", "/apis", "/healthz", "/healthz/autoregister-completion", "/metrics",
                  "/version", "/logs", "/swaggerapi"):
            self.assertIn(p, paths)
        self.assertFalse([p for p in paths if p.startswith("/debug/pprof")], paths)
        s, _, body = self.call("GET", "/no/such/path")
        self.assertEqual(s, 404, body)
        back = json.loads(body)["paths"]
        self.assertEqual(back, sorted(set(back)))
        self.assertIn("/apis/apiextensions.cvz.internal", back)
        # The Swagger UI is off unless switched on; its prefix never serves
        # the bare path.
        self.assertEqual(self.call("GET", "/swagger-ui/")[0], 404)
        self.assertEqual(self.call("GET", "/swagger-ui")[0], 404)

    def test_logs_answer_cluster_administrators_only_and_refuse_parent_elements(self):
        s, h, body = self.call("GET", "/logs/")
        self.assertEqual(s, 200, body)
        self.assertTrue(h["Content-Type"].startswith("text/html"), h)
        self.assertTrue(body.startswith(b"<pre>"), body[:80])
        # curl sends the path as written.
        out = subprocess.run(
            ["curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", self.u.cert("ca.crt"),
             "--cert", self.u.cert("apiserver.crt"), "--key", self.u.cert("apiserver.key"),
             "https://localhost:%d/logs/../../etc/passwd" % self.u.port],
            capture_output=True, text=True, check=True).stdout
        self.assertEqual(out, "400")
        s, _, body = self.call("GET", "/logs/", cert=self.alice)
        self.assertEqual(s, 403, body)

    def test_log_files_are_typed_served_by_byte_range_and_answer_date_preconditions(self):
        files = {"app.log": b"0123456789", "syslog": b"Jan  2 host kernel: up\n",
                 "wtmp": b"\x07\x00\x00\x00\x01", "report.html": b"<script>alert(1)</script>"}
        stamp = 1500000000
        for name, data in files.items():
            path = os.path.join(self.logs, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (stamp, stamp))
        for name, want in (("app.log", "text/plain; charset=utf-8"), ("syslog", "text/plain; charset=utf-8"),
                           ("wtmp", "application/octet-stream"), ("report.html", "text/plain; charset=utf-8")):
            with self.subTest(file=name):
                s, h, body = self.call("GET", "/logs/" + name)
                self.assertEqual((s, h["Content-Type"], body), (200, want, files[name]))
                self.assertEqual(h["X-Content-Type-Options"], "nosniff")
        at = email.utils.formatdate(stamp, usegmt=True)
        before = email.utils.formatdate(stamp - 60, usegmt=True)
        s, h, body = self.call("GET", "/logs/app.log")
        self.assertEqual((h["Last-Modified"], h["Accept-Ranges"]), (at, "bytes"))
        # curl asks for one range and keeps the 206 it gets.
        out = subprocess.run(
            ["curl", "-s", "-r", "2-4", "-w", " %{http_code}", "--cacert", self.u.cert("ca.crt"),
             "--cert", self.u.cert("apiserver.crt"), "--key", self.u.cert("apiserver.key"),
             "https://localhost:%d/logs/app.log" % self.u.port],
            capture_output=True, text=True, check=True).stdout
        self.assertEqual(out, "234 206")
        for what, headers, status, want in (
                ("suffix", {"Range": "bytes=-3"}, 206, b"789"),
                ("past the end", {"Range": "bytes=10-"}, 416, None),
                ("if-range at the date", {"Range": "bytes=0-1", "If-Range": at}, 206, b"01"),
                ("if-range older", {"Range": "bytes=0-1", "If-Range": before}, 200, files["app.log"]),
                ("not modified", {"If-Modified-Since": at}, 304, b""),
                ("modified", {"If-Modified-Since": before}, 200, files["app.log"]),
                ("changed since", {"If-Unmodified-Since": before}, 412, b"")):
            with self.subTest(what):
                s, h, body = self.call("GET", "/logs/app.log", headers=headers)
                self.assertEqual(s, status, body)
                if want is not None:
                    self.assertEqual(body, want)
                if status == 416:
                    self.assertEqual(h["Content-Range"], "bytes */10")
        # A directory's URL ends in "/", so that its listing's relative links
        # name what is in it.
        os.makedirs(os.path.join(self.logs, "pods"), exist_ok=True)
        s, h, _ = self.call("GET", "/logs/pods")
        self.assertEqual((s, h.get("Location")), (301, "pods/"))
        # Several ranges: the standard library's MIME parser reads the parts.
        s, h, body = self.call("GET", "/logs/app.log", headers={"Range": "bytes=8-,0-1"})
        self.assertEqual(s, 206, body)
        self.assertTrue(h["Content-Type"].startswith("multipart/byteranges; boundary="), h)
        msg = email.parser.BytesParser().parsebytes(b"Content-Type: " + h["Content-Type"].encode() + b"\r\n\r\n" + body)
        parts = [(p["Content-Range"], p.get_payload(decode=True)) for p in msg.get_payload()]
        self.assertEqual(parts, [("bytes 8-9/10", b"89"), ("bytes 0-1/10", b"01")])

    def test_ui_redirects_every_method_and_path_to_the_dashboard_proxy(self):
        for method, path in (("GET", "/ui"), ("POST", "/ui"), ("GET", "/ui/"), ("PUT", "/ui/a/b?c=d")):
            with self.subTest(method=method, path=path):
                s, h, _ = self.call(method, path)
                self.assertEqual((s, h.get("Location")), (307, DASHBOARD))

    def test_metrics_reset_by_delete(self):
        s, _, body = self.call("DELETE", "/metrics")
        self.assertEqual((s, body), (200, b"metrics reset\n"))
        s, _, body = self.call("GET", "/metrics")
        self.assertEqual(s, 200)
        self.assertIn(b"# TYPE", body)
        # A user without the right to it is refused.
        s, _, _ = self.call("DELETE", "/metrics", cert=self.alice)
        self.assertEqual(s, 403)


if __name__ == "__main__":
    unittest.main()
