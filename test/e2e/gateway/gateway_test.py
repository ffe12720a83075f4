"""The store's JSON gateway on the launcher's client port, driven with curl.
Every answer is checked as the exact text the gateway sends."""
import base64
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("UNICORV_BIN", os.path.join(os.path.dirname(__file__), "../../../build/unicorv"))


from lib.ports import reserve_port, store_only_args


def b64(s):
    return base64.b64encode(s.encode()).decode()


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def launch(state, client_url, peer_url, *extra):
    """Starts unicorv with the store on the given URLs; returns once the store is ready."""
    args = [BIN, "--unicorv-directory", state, *store_only_args()]
    for kv in ["LCUrls=" + client_url, "ACUrls=" + client_url, "LPUrls=" + peer_url, "APUrls=" + peer_url,
               "InitialCluster=default=" + peer_url, *extra]:
        args += ["--extra-config", "hoard." + kv]
    # The store's log goes to a file: a pipe nobody reads would stop it once full.
    err = os.path.join(state, "stderr")
    with open(err, "w") as f:
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=f, text=True)
    out = ""
    deadline = time.time() + 60
    while "unicorv host ip address: " not in out:
        if time.time() > deadline:
            raise AssertionError("unicorv did not start: %r" % out)
        line = proc.stdout.readline()
        if not line:
            with open(err) as f:
                raise AssertionError("unicorv ended early: %r %r" % (out, f.read()))
        out += line
    # Keep reading, for the same reason.
    threading.Thread(target=proc.stdout.read, daemon=True).start()
    return proc


def stop(proc):
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)


class GatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="unicorv-gateway-")
        cls.port = reserve_port()
        cls.peer_port = reserve_port()
        cls.base = "https://127.0.0.1:%d" % cls.port
        cls.proc = launch(cls.state, cls.base, "http://127.0.0.1:%d" % cls.peer_port)
        # The launcher's store takes only certificates of its own authority.
        certs = os.path.join(cls.state, "certs")
        cls.tls = ["--cacert", os.path.join(certs, "hoard-ca.crt"), "--cert", os.path.join(certs, "hoard-client.crt"),
                   "--key", os.path.join(certs, "hoard-client.key")]

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)
        subprocess.run(["rm", "-rf", cls.state])

    def post(self, path, body, token=None, status=200):
        """POSTs body (a dict or a text) with curl; returns the answer's text."""
        data = body if isinstance(body, str) else compact(body)
        args = ["curl", "-sS", *self.tls, "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                "-H", "Content-Type: application/json", "--data-binary", data]
        if token:
            args += ["-H", "Grpc-Metadata-Token: " + token]
        r = subprocess.run(args + [self.base + path], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        text, code = r.stdout.rsplit("\n", 1)
        self.assertEqual(int(code), status, text)
        return text

    def split_header(self, text, revision=True):
        """Checks the answer's header form and returns (header, answer)."""
        obj = json.loads(text)
        self.assertEqual(compact(obj), text)  # compact, in field order
        h = obj["header"]
        keys = ["cluster_id", "member_id", "revision", "raft_term"] if revision else \
            ["cluster_id", "member_id", "raft_term"]
        self.assertEqual(list(h), keys, text)
        for k in keys:
            self.assertRegex(h[k], r"^[0-9]+$")
        return h, obj

    def kv(self, key, value, create, mod, version, lease=None):
        d = {"key": b64(key), "create_revision": str(create), "mod_revision": str(mod), "version": str(version),
             "value": b64(value)}
        if lease:
            d["lease"] = lease
        return d

    def put(self, key, value, **extra):
        text = self.post("/v3alpha/kv/put", dict(key=b64(key), value=b64(value), **extra))
        h, _ = self.split_header(text)
        return int(h["revision"])

    def test_kv_put_range_txn_delete(self):
        ra = self.put("/gw/kv/a", "1")
        rb = self.put("/gw/kv/b", "2")
        rc = self.put("/gw/kv/c", "3")
        self.assertLess(ra, rb)

        rng = {"key": b64("/gw/kv/"), "range_end": b64("/gw/kv0")}
        text = self.post("/v3alpha/kv/range", dict(rng, limit=2, sort_order="DESCEND", sort_target="KEY"))
        h, _ = self.split_header(text)
        self.assertEqual(text, compact({"header": h, "kvs": [self.kv("/gw/kv/c", "3", rc, rc, 1),
                                                             self.kv("/gw/kv/b", "2", rb, rb, 1)],
                                        "more": True, "count": "3"}))
        text = self.post("/v3alpha/kv/range", dict(rng, count_only=True))
        h, _ = self.split_header(text)
        self.assertEqual(text, compact({"header": h, "count": "3"}))
        # A missing key: no "kvs", no "count".
        text = self.post("/v3alpha/kv/range", {"key": b64("/gw/kv/none")})
        h, _ = self.split_header(text)
        self.assertEqual(text, compact({"header": h}))

        # prev_kv comes back only when asked for and present.
        text = self.post("/v3alpha/kv/put", {"key": b64("/gw/kv/a"), "value": b64("1b"), "prev_kv": True})
        h, _ = self.split_header(text)
        ra2 = int(h["revision"])
        self.assertEqual(text, compact({"header": h, "prev_kv": self.kv("/gw/kv/a", "1", ra, ra, 1)}))

        txn = {"compare": [{"result": "EQUAL", "target": "MOD", "key": b64("/gw/kv/a"), "mod_revision": str(ra2)}],
               "success": [{"request_put": {"key": b64("/gw/kv/t"), "value": b64("yes")}}],
               "failure": [{"request_range": {"key": b64("/gw/kv/a")}}]}
        text = self.post("/v3alpha/kv/txn", txn)
        h, obj = self.split_header(text)
        self.assertEqual(text, compact({"header": h, "succeeded": True,
                                        "responses": [{"response_put": obj["responses"][0]["response_put"]}]}))
        # The compare no longer holds: the failure branch runs, "succeeded" is left out.
        text = self.post("/v3alpha/kv/txn", dict(txn, compare=[dict(txn["compare"][0], result="NOT_EQUAL")]))
        h, obj = self.split_header(text)
        inner = obj["responses"][0]["response_range"]
        self.assertEqual(inner["kvs"], [self.kv("/gw/kv/a", "1b", ra, ra2, 2)])
        self.assertNotIn("succeeded", obj)

        text = self.post("/v3alpha/kv/deleterange", dict(rng, prev_kv=False))
        h, _ = self.split_header(text)
        self.assertEqual(text, compact({"header": h, "deleted": "4"}))

        # Errors keep the service's code and message.
        self.assertEqual(self.post("/v3alpha/kv/put", {"value": b64("x")}, status=400),
                         '{"error":"hoardserver: key is not provided","code":3}')
        self.assertEqual(self.post("/v3alpha/kv/range", '{"key":', status=400)[:10], '{"error":"')
        self.assertEqual(self.post("/v3alpha/kv/nothing", {}, status=404), '{"error":"Not Found","code":5}')

    def test_compaction_errors(self):
        r1 = self.put("/gw/c/k", "1")
        r2 = self.put("/gw/c/k", "2")
        text = self.post("/v3alpha/kv/compaction", {"revision": str(r2), "physical": True})
        self.split_header(text)
        self.assertEqual(self.post("/v3alpha/kv/range", {"key": b64("/gw/c/k"), "revision": str(r1)}, status=400),
                         '{"error":"hoardserver: mvcc: required revision has been compacted","code":11}')
        self.assertEqual(self.post("/v3alpha/kv/range", {"key": b64("/gw/c/k"), "revision": "100000000"},
                                   status=400),
                         '{"error":"hoardserver: mvcc: required revision is a future revision","code":11}')
        self.assertEqual(self.post("/v3alpha/kv/compaction", {"revision": str(r1)}, status=400),
                         '{"error":"hoardserver: mvcc: required revision has been compacted","code":11}')

    def test_lease_grant_timetolive_revoke(self):
        granted = time.time()
        text = self.post("/v3alpha/lease/grant", {"TTL": "60"})
        h, obj = self.split_header(text)
        lease = obj["ID"]
        self.assertEqual(text, compact({"header": h, "ID": lease, "TTL": "60"}))
        self.put("/gw/lease/k", "v", lease=lease)
        text = self.post("/v3alpha/kv/lease/timetolive", {"ID": lease, "keys": True})
        h, obj = self.split_header(text)
        # What is left of it: on a busy machine seconds may have gone by.
        self.assertTrue(60 - int(time.time() - granted) - 1 <= int(obj["TTL"]) <= 60, obj["TTL"])
        self.assertEqual(text, compact({"header": h, "ID": lease, "TTL": obj["TTL"], "grantedTTL": "60",
                                        "keys": [b64("/gw/lease/k")]}))
        text = self.post("/v3alpha/kv/lease/revoke", {"ID": lease})
        h, _ = self.split_header(text)
        self.assertEqual(text, compact({"header": h}))
        # The key went with its lease.
        text = self.post("/v3alpha/kv/range", {"key": b64("/gw/lease/k")})
        h, _ = self.split_header(text)
        self.assertEqual(text, compact({"header": h}))
        self.assertEqual(self.post("/v3alpha/kv/lease/timetolive", {"ID": lease}, status=404),
                         '{"error":"hoardserver: requested lease not found","code":5}')

    def test_one_port_also_serves_the_v2_api(self):
        r = subprocess.run(["curl", "-sS", *self.tls, self.base + "/version"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"hoardserver":"3.1.5"', r.stdout)

    def test_json_and_the_v2_api_over_http2(self):
        # curl offers HTTP/2 beside HTTP/1.1 and is answered in HTTP/2; gRPC
        # clients offer only HTTP/2 and reach gRPC on this port as before.
        def call(method, path, data=None):
            args = ["curl", "-sS", "--http2", *self.tls, "-o", "-", "-w", "\n%{http_version} %{http_code}", "-X", method]
            if data is not None:
                args += ["-H", "Content-Type: application/json", "--data-binary", compact(data)]
            r = subprocess.run(args + [self.base + path], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            text, status = r.stdout.rsplit("\n", 1)
            return text, status
        text, status = call("POST", "/v3alpha/kv/put", {"key": b64("/gw/h2"), "value": b64("v2")})
        self.assertEqual(status, "2 200", text)
        h, _ = self.split_header(text)
        text, status = call("POST", "/v3alpha/kv/range", {"key": b64("/gw/h2")})
        self.assertEqual(status, "2 200", text)
        self.assertEqual(json.loads(text)["kvs"][0]["value"], b64("v2"))
        text, status = call("POST", "/v3alpha/kv/range", {"key": ""})
        self.assertEqual((status, json.loads(text)["error"]), ("2 400", "hoardserver: key is not provided"))
        text, status = call("GET", "/version")
        self.assertEqual((status, json.loads(text)["hoardserver"]), ("2 200", "3.1.5"))

    def test_cluster_and_maintenance(self):
        text = self.post("/v3alpha/cluster/member/list", {})
        h, _ = self.split_header(text, revision=False)
        self.assertEqual(text, compact({"header": h, "members": [
            {"ID": h["member_id"], "name": "default", "peerURLs": ["http://127.0.0.1:%d" % self.peer_port],
             "clientURLs": [self.base]}]}))
        text = self.post("/v3alpha/maintenance/status", "")
        h, obj = self.split_header(text)
        self.assertEqual(text, compact({"header": h, "version": "3.1.5", "dbSize": obj["dbSize"],
                                        "leader": h["member_id"], "raftIndex": obj["raftIndex"],
                                        "raftTerm": h["raft_term"]}))
        self.assertRegex(obj["dbSize"], r"^[1-9][0-9]*$")

    def test_auth_enable_authenticate_with_token_header(self):
        # The auth service leaves its answers' headers unset.
        self.assertEqual(self.post("/v3alpha/auth/user/add", {"name": "root", "password": "pw"}), "{}")
        self.assertEqual(self.post("/v3alpha/auth/user/grant", {"user": "root", "role": "root"}), "{}")
        self.assertEqual(self.post("/v3alpha/auth/enable", {}), "{}")
        try:
            self.assertEqual(self.post("/v3alpha/auth/authenticate", {"name": "root", "password": "nope"},
                                       status=400),
                             '{"error":"hoardserver: authentication failed, invalid user ID or password","code":3}')
            text = self.post("/v3alpha/auth/authenticate", {"name": "root", "password": "pw"})
            token = json.loads(text)["token"]
            self.assertEqual(text, compact({"token": token}))
            self.assertRegex(token, r"^[A-Za-z]{16}\.[0-9]+$")
            # Without the token the request has no user; with it, root may do anything.
            self.assertEqual(self.post("/v3alpha/kv/put", {"key": b64("/gw/auth"), "value": b64("v")},
                                       status=400),
                             '{"error":"hoardserver: user name is empty","code":3}')
            self.split_header(self.post("/v3alpha/kv/put", {"key": b64("/gw/auth"), "value": b64("v")},
                                        token=token))
            self.assertEqual(self.post("/v3alpha/auth/user/get", {"name": "root"}, token=token),
                             '{"roles":["root"]}')
        finally:
            text = self.post("/v3alpha/auth/authenticate", {"name": "root", "password": "pw"})
            self.assertEqual(self.post("/v3alpha/auth/disable", {}, token=json.loads(text)["token"]), "{}")
        self.assertEqual(self.post("/v3alpha/auth/user/delete", {"name": "root"}), "{}")

    def test_watch_stream_line_by_line(self):
        start = self.put("/gw/w/k", "0")
        body = compact({"create_request": {"key": b64("/gw/w/"), "range_end": b64("/gw/w0"),
                                           "start_revision": str(start), "prev_kv": True}})
        curl = subprocess.Popen(["curl", "-sS", *self.tls, "-N", "-X", "POST", "--data-binary", body,
                                 self.base + "/v3alpha/watch"], stdout=subprocess.PIPE, text=True)
        try:
            line = curl.stdout.readline()
            created = json.loads(line)["result"]
            self.assertEqual(line, compact({"result": {"header": created["header"], "created": True}}) + "\n")
            # The history from the start revision, then live events, one line each.
            line = curl.stdout.readline()
            ev = json.loads(line)["result"]
            self.assertEqual(line, compact({"result": {"header": ev["header"], "events": [
                {"kv": self.kv("/gw/w/k", "0", start, start, 1)}]}}) + "\n")
            r2 = self.put("/gw/w/k", "1")
            line = curl.stdout.readline()
            ev = json.loads(line)["result"]
            self.assertEqual(line, compact({"result": {"header": ev["header"], "events": [
                {"kv": self.kv("/gw/w/k", "1", start, r2, 2), "prev_kv": self.kv("/gw/w/k", "0", start, start, 1)}]}})
                + "\n")
            self.post("/v3alpha/kv/deleterange", {"key": b64("/gw/w/k")})
            line = curl.stdout.readline()
            ev = json.loads(line)["result"]["events"][0]
            self.assertEqual(ev["type"], "DELETE")
        finally:
            curl.kill()
            curl.wait()
            curl.stdout.close()


    def test_waiting_watches_hold_no_thread(self):
        # Each watch its own TLS connection (Python's ssl), its first line
        # read, then nothing: the process's threads stay where they were,
        # and every watch still sees the change.
        certs = os.path.join(self.state, "certs")
        ctx = ssl.create_default_context(cafile=os.path.join(certs, "hoard-ca.crt"))
        ctx.load_cert_chain(os.path.join(certs, "hoard-client.crt"), os.path.join(certs, "hoard-client.key"))
        ctx.check_hostname = False
        body = compact({"create_request": {"key": b64("/gw/held")}}).encode()
        request = (b"POST /v3alpha/watch HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
        before = threads(self.proc.pid)
        conns = []
        try:
            for _ in range(100):
                c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=30))
                c.sendall(request)
                conns.append(c)
            for c in conns:
                c.seen = b""
                while b'"created":true' not in c.seen:
                    chunk = c.recv(4096)
                    self.assertTrue(chunk, "a watch ended before its first line: %r" % c.seen)
                    c.seen += chunk
                self.assertTrue(c.seen.startswith(b"HTTP/1.1 200 "), c.seen)
            # The handlers that started for the burst end once idle.
            deadline = time.time() + 20
            while threads(self.proc.pid) - before >= 40 and time.time() < deadline:
                time.sleep(0.2)
            held = threads(self.proc.pid)
            self.assertLess(held - before, 40, "%d threads before, %d with 100 watches waiting: %s" %
                            (before, held, thread_names(self.proc.pid)))
            self.put("/gw/held", "h")
            for c in conns:
                while b64("h").encode() not in c.seen:
                    chunk = c.recv(4096)
                    self.assertTrue(chunk, c.seen)
                    c.seen += chunk
        finally:
            for c in conns:
                c.close()


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))


def thread_names(pid):
    names = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return sorted(names.items(), key=lambda kv: -kv[1])


class TLSGatewayTest(unittest.TestCase):
    """A TLS client port that requires client certificates, set up through --extra-config."""

    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="unicorv-gateway-tls-")
        d = cls.pki = os.path.join(cls.state, "pki")
        os.mkdir(d)
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
        with open(os.path.join(d, "client.ext"), "w") as f:
            f.write("extendedKeyUsage=clientAuth\n")
        script = (
            "set -e; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
            "-out ca.pem -days 2 -subj /CN=e2e-ca; "
            "for n in server client; do openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout $n.key -out $n.csr -subj /CN=e2e-$n; "
            "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
            "-extfile $n.ext; done")
        subprocess.run(["sh", "-c", script], cwd=d, check=True, capture_output=True)
        cls.base = "https://127.0.0.1:%d" % reserve_port()
        cls.proc = launch(cls.state, cls.base, "http://127.0.0.1:%d" % reserve_port(),
                          "ClientTLSInfo.CertFile=" + os.path.join(d, "server.pem"),
                          "ClientTLSInfo.KeyFile=" + os.path.join(d, "server.key"),
                          "ClientTLSInfo.CAFile=" + os.path.join(d, "ca.pem"),
                          "ClientTLSInfo.ClientCertAuth=true")

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)
        subprocess.run(["rm", "-rf", cls.state])

    def curl(self, path, body, cert=True):
        args = ["curl", "-sS", "--cacert", os.path.join(self.pki, "ca.pem"), "-X", "POST", "--data-binary", body]
        if cert:
            args += ["--cert", os.path.join(self.pki, "client.pem"), "--key", os.path.join(self.pki, "client.key")]
        return subprocess.run(args + [self.base + path], capture_output=True, text=True, timeout=30)

    def test_gateway_over_tls_needs_a_client_certificate(self):
        r = self.curl("/v3alpha/kv/put", compact({"key": b64("/gw/tls"), "value": b64("v")}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith('{"header":{"cluster_id":"'), r.stdout)
        r = self.curl("/v3alpha/kv/range", compact({"key": b64("/gw/tls")}))
        self.assertIn('"value":"%s"' % b64("v"), r.stdout)
        r = self.curl("/v3alpha/kv/range", compact({"key": b64("/gw/tls")}), cert=False)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
