"""A Flocker control service of the test's own: HTTPS on a loopback port
that requires a client certificate of the test's CA, two nodes, datasets
kept in memory. Certificates are made with the openssl command."""
import http.server
import json
import os
import ssl
import subprocess
import threading
import uuid


def make_pki(d):
    """A CA, a server certificate for localhost/127.0.0.1 and a client
    certificate, all signed by the CA, and a second CA that signed nothing
    here. Returns a dict of file paths."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)
    p = {k: os.path.join(d, k) for k in ["ca.key", "ca.crt", "other.key", "other.crt", "server.key", "server.csr",
                                         "server.crt", "client.key", "client.csr", "client.crt", "ext"]}
    for ca in ["ca", "other"]:
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
            "-subj", "/CN=%s" % ca, "-keyout", p[ca + ".key"], "-out", p[ca + ".crt"])
    with open(p["ext"], "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for leaf, ext in [("server", True), ("client", False)]:
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=%s" % leaf,
            "-keyout", p[leaf + ".key"], "-out", p[leaf + ".csr"])
        args = ["x509", "-req", "-in", p[leaf + ".csr"], "-CA", p["ca.crt"], "-CAkey", p["ca.key"],
                "-CAcreateserial", "-days", "1", "-out", p[leaf + ".crt"]]
        if ext:
            args += ["-extfile", p["ext"]]
        run(*args)
    return p


class FakeFlocker:
    def __init__(self, pki):
        self.lock = threading.Lock()
        self.writes = []
        self.datasets = {}  # id -> {"primary": ..., "maximum_size": ..., "metadata": ...}
        flocker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, obj):
                body = json.dumps(obj).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with flocker.lock:
                    if self.path == "/v1/state/nodes":
                        return self.reply([{"uuid": "n1", "host": "10.0.0.1"}, {"uuid": "n2", "host": "10.0.0.2"}])
                    if self.path == "/v1/configuration/datasets":
                        return self.reply([dict(d, dataset_id=i) for i, d in flocker.datasets.items()])
                    if self.path == "/v1/state/datasets":
                        return self.reply([{"dataset_id": i, "primary": d["primary"], "path": "/flocker/" + i}
                                           for i, d in flocker.datasets.items()])
                    self.send_error(404)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
                with flocker.lock:
                    flocker.writes.append(("POST", self.path, body))
                    if self.path == "/v1/configuration/datasets":
                        i = str(uuid.uuid4())
                        flocker.datasets[i] = body
                        return self.reply(dict(body, dataset_id=i))
                    self.send_error(404)

            def do_DELETE(self):
                with flocker.lock:
                    flocker.writes.append(("DELETE", self.path, None))
                    i = self.path.rsplit("/", 1)[-1]
                    if flocker.datasets.pop(i, None) is None:
                        return self.send_error(404)
                    return self.reply({"dataset_id": i})

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki["server.crt"], pki["server.key"])
        ctx.load_verify_locations(pki["ca.crt"])
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
