"""What the suites of this folder share: waiting for a condition with a
deadline, reading an object, asking for a claim and waiting for it to be
bound, creating objects that must be made, a fake service's handler and
its HTTP(S) server on loopback, the CA the binary trusts, and a suite's
frame for a fake service over HTTPS and one over plain HTTP."""
import http.server
import json
import os
import shutil
import ssl
import tempfile
import threading
import time
import unittest

from lib.apiproc import Unicorv
from fake_flocker import make_pki

CLAIMS = "/api/v1/namespaces/default/persistentvolumeclaims"
CLASSES = "/apis/storage.cvz.internal/v1/storageclasses"


def create(u, path, obj):
    """POSTs obj, which must be made."""
    s, b = u.request("POST", path, obj)
    assert s == 201, (s, b)
    return b


class Dispatch(http.server.BaseHTTPRequestHandler):
    """A fake service's handler: every method goes to handle_any(method);
    nothing is logged."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


class JsonHandler(Dispatch):
    """A Dispatch whose requests and answers are JSON."""

    def json_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(n)) if n else None

    def reply(self, status, obj=None):
        body = json.dumps(obj).encode() if obj is not None else b""
        self.send_response(status)
        if obj is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Served:
    """A threaded server of `handler` on loopback, over TLS with the pki's
    server certificate when one is given."""

    def __init__(self, handler, pki=None):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        if pki:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(pki["server.crt"], pki["server.key"])
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "%s://127.0.0.1:%d" % ("https" if pki else "http", self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FakeService:
    """A fake service of a suite: serve() starts its handler on loopback,
    close() stops it."""

    def serve(self, handler, pki=None):
        self.served = Served(handler, pki)
        self.url = self.served.url

    def close(self):
        self.served.close()


class TrustedCA:
    """Makes the binaries started meanwhile trust the CA (SSL_CERT_FILE);
    restore() puts the setting back."""

    def __init__(self, ca_file):
        self.old = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = ca_file

    def restore(self):
        if self.old is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = self.old


class ApiCase(unittest.TestCase):
    u = None  # the Unicorv of the test

    @classmethod
    def start_binary(cls):
        """Starts the binary and has make_objects(cls) create what the suite
        needs; on a failure tearDownClass runs before it is raised."""
        cls.u = Unicorv()
        try:
            cls.u.start(ready="storage-provisioner is ready!\n")
            cls.make_objects()
        except Exception:
            cls.tearDownClass()
            raise

    def eventually(self, what, fn, timeout=90):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def get(self, path):
        s, b = self.u.request("GET", path)
        return b if s == 200 else None

    def claim(self, name, cls_name, size):
        """Asks for a ReadWriteOnce claim of the class."""
        s, c = self.u.request("POST", CLAIMS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name},
            "spec": {"storageClassName": cls_name, "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": size}}}})
        self.assertEqual(s, 201, c)

    def bound_claim(self, name):
        def bound():
            got = self.get(CLAIMS + "/" + name)
            return got if got and got["status"].get("phase") == "Bound" else None
        return self.eventually("claim %s bound" % name, bound)


class TlsFakeCase(ApiCase):
    """A suite against a fake service (FAKE, a FakeService taking a pki or
    None) over HTTPS of a CA of the test, which the binary trusts, and a
    plain-HTTP one: cls.fake and cls.plain. make_objects(cls) creates what
    the suite needs once the binary is up."""
    FAKE = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="e2e-")
        cls.pki = make_pki(cls.dir)
        cls.fake = cls.FAKE(cls.pki)
        cls.plain = cls.FAKE()
        cls.ca = TrustedCA(cls.pki["ca.crt"])
        cls.start_binary()

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.ca.restore()
        cls.fake.close()
        cls.plain.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
