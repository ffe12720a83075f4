"""The store's version-2 HTTP API on the client port of the real binary,
driven with curl. The port speaks TLS and takes only clients of the store's
own authority, as the launcher sets it up: curl shows the launcher's client
certificate. Answers are checked as the exact bytes the server sends
wherever the protocol fixes them."""
import calendar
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


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


class Store:
    """One unicorv process serving the store on loopback ports over a
    temporary state directory."""

    def __init__(self):
        self.state = tempfile.mkdtemp(prefix="unicorv-v2-")
        self.client = "https://127.0.0.1:%d" % reserve_port()
        self.peer = "http://127.0.0.1:%d" % reserve_port()
        args = [BIN, "--unicorv-directory", self.state, *store_only_args()]
        for kv in ["LCUrls=" + self.client, "ACUrls=" + self.client, "LPUrls=" + self.peer,
                   "APUrls=" + self.peer, "InitialCluster=default=" + self.peer]:
            args += ["--extra-config", "hoard." + kv]
        self.err = open(os.path.join(self.state, "stderr"), "w")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True)
        out = ""
        deadline = time.time() + 60
        while "unicorv host ip address: " not in out:
            line = self.proc.stdout.readline()
            if not line or time.time() > deadline:
                self.stop()
                raise AssertionError("unicorv did not start: %r" % out)
            out += line
        # Keep reading, so that the process never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        certs = os.path.join(self.state, "certs")
        self.curl = ["curl", "--cacert", os.path.join(certs, "hoard-ca.crt"),
                     "--cert", os.path.join(certs, "hoard-client.crt"), "--key", os.path.join(certs, "hoard-client.key")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        subprocess.run(["rm", "-rf", self.state])


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        while head.startswith(b"HTTP/1.1 100"):  # a large body waits for "100 Continue"
            head, _, self.body = self.body.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), []).append(value.strip())
        self.text = self.body.decode()

    def header(self, name):
        """The one value of a header, or None when absent."""
        values = self.headers.get(name.lower())
        if values is None:
            return None
        assert len(values) == 1, (name, values)
        return values[0]

    def json(self):
        return json.loads(self.text)


def curl_args(curl, method, url, form=None, body=None, ctype=None, user=None, headers=()):
    args = [*curl, "-sS", "-i", "--path-as-is"]
    args += ["-I"] if method == "HEAD" else ["-X", method]
    for k, v in (form or {}).items():
        args += ["--data-urlencode", "%s=%s" % (k, v)]
    if body is not None:
        args += ["--data-binary", body if isinstance(body, str) else compact(body)]
        args += ["-H", "Content-Type: " + (ctype or "application/json")]
    if user:
        args += ["-u", user]
    for h in headers:
        args += ["-H", h]
    return args + [url]


class V2Case(unittest.TestCase):
    store = None

    @classmethod
    def setUpClass(cls):
        cls.store = Store()
        cls.base = cls.store.client

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    def call(self, method, path, form=None, body=None, ctype=None, user=None, headers=(), base=None):
        r = subprocess.run(curl_args(self.store.curl, method, (base or self.base) + path, form, body, ctype, user, headers),
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return Answer(r.stdout)

    def expect(self, answer, status, body=None):
        """Checks status and, when given, the exact body (an object is one
        compact JSON document and a newline)."""
        self.assertEqual(answer.status, status, answer.text)
        if body is not None:
            self.assertEqual(answer.text, body if isinstance(body, str) else compact(body) + "\n")

    def store_error(self, answer, status, code, message, cause, index=None):
        """A store error answer: the JSON record and a newline, its index in
        X-Hoard-Index; returns the index."""
        self.assertEqual(answer.status, status, answer.text)
        self.assertEqual(answer.header("Content-Type"), "application/json")
        idx = answer.json()["index"] if index is None else index
        err = {"errorCode": code, "message": message}
        if cause:
            err["cause"] = cause
        err["index"] = idx
        self.assertEqual(answer.text, compact(err) + "\n")
        self.assertEqual(answer.header("X-Hoard-Index"), str(idx))
        return idx

    def http_error(self, answer, status, message):
        """An HTTP error answer: {"message": ...} without a newline."""
        self.assertEqual(answer.status, status, answer.text)
        self.assertEqual(answer.header("Content-Type"), "application/json")
        self.assertEqual(answer.text, compact({"message": message}))

    def plain_error(self, answer, status, text):
        self.assertEqual(answer.status, status, answer.text)
        self.assertEqual(answer.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(answer.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(answer.text, text + "\n")

    def event(self, answer, status, expected):
        """An event answer; returns its X-Hoard-Index."""
        self.expect(answer, status, expected)
        self.assertEqual(answer.header("Content-Type"), "application/json")
        self.assertRegex(answer.header("X-Hoard-Cluster-ID"), r"^[1-9a-f][0-9a-f]*$")
        for h in ["X-Raft-Index", "X-Raft-Term"]:
            self.assertRegex(answer.header(h), r"^[1-9][0-9]*$")
        return int(answer.header("X-Hoard-Index"))

    def put(self, key, value, **form):
        """Sets a key; returns its node."""
        a = self.call("PUT", "/v2/keys" + key, dict(form, value=value))
        self.assertIn(a.status, (200, 201), a.text)
        return a.json()["node"]


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))


def node(key, mod, created=None, **fields):
    n = {"key": key}
    n.update(fields)
    n["modifiedIndex"] = mod
    n["createdIndex"] = mod if created is None else created
    return n


ERRORS = {100: "Key not found", 101: "Compare failed", 102: "Not a file", 104: "Not a directory",
          105: "Key already exists", 107: "Root is read only", 108: "Directory not empty",
          110: "The request requires user authentication", 201: "PrevValue is Required in POST form",
          202: "The given TTL in POST form is not a number", 203: "The given index in POST form is not a number",
          209: "Invalid field", 210: "Invalid POST form", 211: "Value provided on refresh",
          212: "A TTL must be provided on refresh", 401: "The event in requested index is outdated and cleared"}


class Watch:
    """A watch request held open by curl: headers are read at once; the
    events as they come."""

    def __init__(self, curl, url):
        # curl holds back "-i" headers until the first body byte; "-D" writes
        # them as they come.
        self.proc = subprocess.Popen([*curl, "-sS", "-N", "-D", "/dev/stderr", url], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = self.proc.stderr.readline()
            if not line:
                raise AssertionError("watch ended before its headers: %r" % head)
            head += line
        self.head = Answer(head)

    def line(self):
        return self.proc.stdout.readline().decode()

    def rest(self):
        out, _ = self.proc.communicate(timeout=30)
        return out.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.communicate()


class KeysTest(V2Case):
    def test_set_create_update_get(self):
        a = self.call("PUT", "/v2/keys/kv/a", {"value": "one"})
        i = self.event(a, 201, {"action": "set", "node": node("/kv/a", a.json()["node"]["modifiedIndex"],
                                                                     value="one")})
        self.assertEqual(a.json()["node"]["modifiedIndex"], i)
        # A set makes a new node: a fresh created index, the old one as prevNode.
        a = self.call("PUT", "/v2/keys/kv/a", {"value": "two"})
        self.event(a, 200, {"action": "set", "node": node("/kv/a", i + 1, value="two"),
                            "prevNode": node("/kv/a", i, value="one")})
        for method in ["GET", "HEAD"]:
            a = self.call(method, "/v2/keys/kv/a")
            self.event(a, 200, "" if method == "HEAD" else {"action": "get", "node": node("/kv/a", i + 1, value="two")})
            self.assertEqual(a.header("X-Hoard-Index"), str(i + 1))

        a = self.call("PUT", "/v2/keys/kv/a", {"value": "three", "prevExist": "true"})
        self.event(a, 200, {"action": "update", "node": node("/kv/a", i + 2, i + 1, value="three"),
                            "prevNode": node("/kv/a", i + 1, value="two")})
        a = self.call("PUT", "/v2/keys/kv/b", {"value": "", "prevExist": "false"})
        self.event(a, 201, {"action": "create", "node": node("/kv/b", i + 3, value="")})
        # The first value of a parameter counts; a form body comes before the query.
        a = self.call("PUT", "/v2/keys/kv/c?value=query&value=second", {"value": "form"})
        self.event(a, 201, {"action": "set", "node": node("/kv/c", i + 4, value="form")})
        a = self.call("PUT", "/v2/keys/kv/d?value=query&value=second")
        self.event(a, 201, {"action": "set", "node": node("/kv/d", i + 5, value="query")})
        # noValueOnSuccess leaves only the action, and a creation stays 201.
        a = self.call("PUT", "/v2/keys/kv/e?noValueOnSuccess=true", {"value": "x"})
        self.event(a, 201, {"action": "set"})
        # Only PUT and POST read a form body, and only a form-encoded one.
        a = self.call("PUT", "/v2/keys/kv/json", body="value=x", ctype="application/json")
        self.event(a, 201, {"action": "set", "node": node("/kv/json", i + 7, value="")})
        a = self.call("DELETE", "/v2/keys/kv/json", {"prevValue": "wrong"})
        self.event(a, 200, {"action": "delete", "node": node("/kv/json", i + 8, i + 7),
                            "prevNode": node("/kv/json", i + 7, value="")})
        # "<", ">" and "&" are escaped in every string.
        a = self.call("PUT", "/v2/keys/kv/html", {"value": "<a&b>"})
        self.assertIn(b'"value":"\\u003ca\\u0026b\\u003e"', a.body)

        cases = [  # method, key, form, status, code, cause
            ("PUT", "/kv/a", {"value": "x", "prevExist": "false"}, 412, 105, "/kv/a"),
            ("PUT", "/kv/none", {"value": "x", "prevExist": "true"}, 404, 100, "/kv/none"),
            ("GET", "/kv/none", None, 404, 100, "/kv/none"),
            ("DELETE", "/kv/none", None, 404, 100, "/kv/none"),
            ("PUT", "/kv/a/below", {"value": "x"}, 400, 104, "/kv/a"),
            ("PUT", "", {"value": "x"}, 400, 107, "/"),
            ("DELETE", "/", {}, 400, 107, "/"),
        ]
        before = int(self.call("GET", "/v2/keys/kv/a").header("X-Hoard-Index"))
        for method, key, form, status, code, cause in cases:
            with self.subTest(method=method, key=key, form=form):
                a = self.call(method, "/v2/keys" + key, form)
                self.store_error(a, status, code, ERRORS[code], cause, before)
                self.assertRegex(a.header("X-Hoard-Cluster-ID"), r"^[1-9a-f][0-9a-f]*$")

        # The root: no key, dir true, its children.
        for path in ["/v2/keys", "/v2/keys/"]:
            got = self.call("GET", path).json()
            self.assertEqual(got["action"], "get")
            self.assertEqual(list(got["node"]), ["dir", "nodes"])
            self.assertIn(node("/kv", i, dir=True), got["node"]["nodes"])

    def test_compare_and_swap_and_delete(self):
        n = self.put("/cas/x", "one")
        i = n["modifiedIndex"]
        a = self.call("PUT", "/v2/keys/cas/x", {"value": "two", "prevValue": "one"})
        self.event(a, 200, {"action": "compareAndSwap", "node": node("/cas/x", i + 1, i, value="two"),
                            "prevNode": node("/cas/x", i, value="one")})
        a = self.call("PUT", "/v2/keys/cas/x", {"value": "three", "prevIndex": str(i + 1), "prevExist": "true"})
        self.event(a, 200, {"action": "compareAndSwap", "node": node("/cas/x", i + 2, i, value="three"),
                            "prevNode": node("/cas/x", i + 1, i, value="two")})
        self.put("/cas/dir/f", "f")
        cur = i + 3
        fails = [  # method, key, form, status, code, cause
            ("PUT", "/cas/x", {"value": "v", "prevValue": "one"}, 412, 101, "[one != three]"),
            ("PUT", "/cas/x", {"value": "v", "prevIndex": "1"}, 412, 101, "[1 != %d]" % (i + 2)),
            ("PUT", "/cas/x", {"value": "v", "prevIndex": "1", "prevValue": "one"}, 412, 101,
             "[one != three] [1 != %d]" % (i + 2)),
            ("PUT", "/cas/none", {"value": "v", "prevValue": "one"}, 404, 100, "/cas/none"),
            ("PUT", "/cas/dir", {"value": "v", "prevValue": "one"}, 403, 102, "/cas/dir"),
            ("DELETE", "/cas/x", {"prevValue": "one"}, 412, 101, "[one != three]"),
            ("DELETE", "/cas/x", {"prevIndex": "1"}, 412, 101, "[1 != %d]" % (i + 2)),
            ("DELETE", "/cas/none", {"prevIndex": "1"}, 404, 100, "/cas/none"),
            ("DELETE", "/cas/dir", {"prevValue": "one"}, 403, 102, "/cas/dir"),
        ]
        for method, key, form, status, code, cause in fails:
            with self.subTest(method=method, form=form, key=key):
                q = "&".join("%s=%s" % kv for kv in form.items())
                a = self.call(method, "/v2/keys%s?%s" % (key, q))
                self.store_error(a, status, code, ERRORS[code], cause, cur)
        self.assertEqual(self.call("GET", "/v2/keys/cas/x").json()["node"]["value"], "three")

        a = self.call("DELETE", "/v2/keys/cas/x?prevValue=three&prevIndex=%d" % (i + 2))
        self.event(a, 200, {"action": "compareAndDelete", "node": node("/cas/x", cur + 1, i),
                            "prevNode": node("/cas/x", i + 2, i, value="three")})
        self.assertEqual(self.call("GET", "/v2/keys/cas/x").status, 404)

    def test_directories_and_in_order_keys(self):
        a = self.call("PUT", "/v2/keys/dir/d", {"dir": "true"})
        d = a.json()["node"]["modifiedIndex"]
        self.event(a, 201, {"action": "set", "node": node("/dir/d", d, dir=True)})
        # A directory takes no value, also when one is given.
        a = self.call("PUT", "/v2/keys/dir/e", {"dir": "true", "value": "ignored"})
        self.event(a, 201, {"action": "set", "node": node("/dir/e", d + 1, dir=True)})
        b = self.put("/dir/d/b", "2")["modifiedIndex"]
        aa = self.put("/dir/d/a", "1")["modifiedIndex"]
        c = self.put("/dir/d/sub/c", "3")["modifiedIndex"]
        self.put("/dir/d/_hidden", "h")

        a_ = node("/dir/d/a", aa, value="1")
        b_ = node("/dir/d/b", b, value="2")
        c_ = node("/dir/d/sub/c", c, value="3")
        self.event(self.call("GET", "/v2/keys/dir/d?sorted=true"), 200, {
            "action": "get", "node": node("/dir/d", d, dir=True, nodes=[a_, b_, node("/dir/d/sub", c, dir=True)])})
        self.event(self.call("GET", "/v2/keys/dir/d/?recursive=true&sorted=true"), 200, {
            "action": "get",
            "node": node("/dir/d", d, dir=True, nodes=[a_, b_, node("/dir/d/sub", c, dir=True, nodes=[c_])])})
        # Hidden keys are left out of listings but read by name.
        self.assertEqual(self.call("GET", "/v2/keys/dir/d/_hidden").json()["node"]["value"], "h")

        cur = int(self.call("GET", "/v2/keys/dir/d").header("X-Hoard-Index"))
        fails = [  # path, status, code
            ("/v2/keys/dir/d", 403, 102),
            ("/v2/keys/dir/d?dir=true", 403, 108),
            ("/v2/keys/dir/d?value=x", 403, 102),
        ]
        for path, status, code in fails:
            with self.subTest(path=path):
                method = "PUT" if "value" in path else "DELETE"
                self.store_error(self.call(method, path), status, code, ERRORS[code], "/dir/d", cur)
        a = self.call("DELETE", "/v2/keys/dir/d/a")
        self.event(a, 200, {"action": "delete", "node": node("/dir/d/a", cur + 1, aa), "prevNode": a_})
        a = self.call("DELETE", "/v2/keys/dir/d?recursive=true")
        self.event(a, 200, {"action": "delete", "node": node("/dir/d", cur + 2, d, dir=True),
                            "prevNode": node("/dir/d", d, dir=True)})
        a = self.call("DELETE", "/v2/keys/dir/e?dir=true")
        self.event(a, 200, {"action": "delete", "node": node("/dir/e", cur + 3, d + 1, dir=True),
                            "prevNode": node("/dir/e", d + 1, dir=True)})

        # POST makes keys named by their index, zero-padded to 20 digits.
        created = []
        for job in ["job1", "job2"]:
            a = self.call("POST", "/v2/keys/queue", {"value": job})
            idx = a.json()["node"]["createdIndex"]
            self.event(a, 201, {"action": "create", "node": node("/queue/%020d" % idx, idx, value=job)})
            created.append(node("/queue/%020d" % idx, idx, value=job))
        self.assertLess(created[0]["createdIndex"], created[1]["createdIndex"])
        got = self.call("GET", "/v2/keys/queue?sorted=true").json()["node"]
        self.assertEqual(got["nodes"], created)

    def test_bad_input(self):
        cases = [  # method, query, code, cause
            ("PUT", "value=v&ttl=abc", 202, 'invalid value for "ttl"'),
            ("PUT", "value=v&ttl=-1", 202, 'invalid value for "ttl"'),
            ("PUT", "value=v&prevIndex=", 203, 'invalid value for "prevIndex"'),
            ("PUT", "value=v&prevIndex=1x", 203, 'invalid value for "prevIndex"'),
            ("GET", "wait=true&waitIndex=-2", 203, 'invalid value for "waitIndex"'),
            ("GET", "recursive=yes", 209, 'invalid value for "recursive"'),
            ("GET", "sorted=", 209, 'invalid value for "sorted"'),
            ("GET", "wait=on", 209, 'invalid value for "wait"'),
            ("PUT", "value=v&dir=2", 209, 'invalid value for "dir"'),
            ("GET", "quorum=y", 209, 'invalid value for "quorum"'),
            ("GET", "wait=true&stream=yes", 209, 'invalid value for "stream"'),
            ("PUT", "value=v&wait=true", 209, '"wait" can only be used with GET requests'),
            ("HEAD", "wait=true", 209, '"wait" can only be used with GET requests'),
            ("PUT", "value=v&prevValue=", 201, '"prevValue" cannot be empty'),
            ("DELETE", "prevValue=", 201, '"prevValue" cannot be empty'),
            ("PUT", "value=v&noValueOnSuccess=no", 209, 'invalid value for "noValueOnSuccess"'),
            ("PUT", "value=v&prevExist=yes", 209, "invalid value for prevExist"),
            ("PUT", "value=v&refresh=maybe", 209, "invalid value for refresh"),
            ("PUT", "refresh=true&ttl=5&value=v", 211, "A value was provided on a refresh"),
            ("PUT", "refresh=true", 212, "No TTL value set"),
        ]
        self.put("/bad/k", "kept")
        for method, query, code, cause in cases:
            with self.subTest(method=method, query=query):
                a = self.call(method, "/v2/keys/bad/k?" + query)
                if method == "HEAD":
                    self.assertEqual((a.status, a.header("X-Hoard-Index")), (400, "0"))
                else:
                    self.store_error(a, 400, code, ERRORS[code], cause, 0)
        big = os.path.join(self.store.state, "big-form")
        with open(big, "w") as f:
            f.write("value=" + "x" * (10 << 20))
        for method, path, body in [("GET", "/v2/keys/bad/k?%zz", None), ("PUT", "/v2/keys/bad/k", "@" + big)]:
            with self.subTest(method=method, path=path):
                a = self.call(method, path, body=body, ctype="application/x-www-form-urlencoded")
                self.assertEqual((a.status, a.json()["errorCode"], a.json()["index"]), (400, 210, 0), a.text)
        self.assertEqual(a.json()["cause"], "http: POST too large")
        self.assertEqual(self.call("GET", "/v2/keys/bad/k").json()["node"]["value"], "kept")

        # Every spelling of a boolean.
        for v in ["1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"]:
            with self.subTest(boolean=v):
                self.assertEqual(self.call("GET", "/v2/keys/bad?recursive=" + v).status, 200)
        # An empty ttl means no expiry.
        self.assertNotIn("ttl", self.put("/bad/permanent", "v", ttl=""))

    def test_ttl_expiry_and_refresh(self):
        t0 = time.time()
        n = self.put("/ttl/a", "v", ttl="100")
        t1 = time.time()
        self.assertEqual(n["ttl"], 100)
        exp = n["expiration"]
        self.assertRegex(exp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$")
        secs = calendar.timegm(time.strptime(exp[:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertTrue(int(t0) + 100 <= secs <= t1 + 100, (t0, secs, t1))  # whole seconds

        # A refresh keeps the value, sets the new TTL and wakes no watcher.
        w = Watch(self.store.curl, self.base + "/v2/keys/ttl/a?wait=true")
        try:
            a = self.call("PUT", "/v2/keys/ttl/a", {"refresh": "true", "ttl": "200", "prevExist": "true"})
            self.assertEqual(a.status, 200, a.text)
            got = a.json()
            self.assertEqual((got["action"], got["node"]["value"], got["node"]["ttl"]), ("update", "v", 200))
            # What was left of the first TTL: on a busy machine seconds may have gone by.
            left = 100 - int(time.time() - t0) - 1
            self.assertTrue(left <= got["prevNode"]["ttl"] <= 100, (left, got["prevNode"]["ttl"]))
            a = self.call("PUT", "/v2/keys/ttl/a", {"refresh": "true", "ttl": "300"})
            got = a.json()
            self.assertEqual((a.status, got["action"], got["node"]["value"], got["node"]["ttl"]),
                             (200, "set", "v", 300))
            m = self.put("/ttl/a", "w")
            want = compact({"action": "set", "node": m, "prevNode": got["node"]}) + "\n"
            self.assertEqual(w.rest(), want)
        finally:
            w.close()
        # The refreshes hold their indexes in the history, but a scan skips them.
        a = self.call("GET", "/v2/keys/ttl/a?wait=true&waitIndex=%d" % (m["modifiedIndex"] - 2))
        self.assertEqual(a.text, want)

        # An expired key is gone, and its watcher learns it as "expire".
        e = self.put("/ttl/b", "x", ttl="1")
        w = Watch(self.store.curl, self.base + "/v2/keys/ttl/b?wait=true&waitIndex=%d" % (e["modifiedIndex"] + 1))
        try:
            deadline = time.time() + 10
            while self.call("GET", "/v2/keys/ttl/b").status != 404:
                self.assertLess(time.time(), deadline, "the key did not expire")
                time.sleep(0.2)
            got = json.loads(w.rest())
            self.assertEqual(got["action"], "expire")
            self.assertEqual(got["node"], node("/ttl/b", got["node"]["modifiedIndex"], e["createdIndex"]))
            self.assertGreater(got["node"]["modifiedIndex"], e["modifiedIndex"])
            self.assertEqual((got["prevNode"]["value"], got["prevNode"]["expiration"]), ("x", e["expiration"]))
        finally:
            w.close()
        # A refresh of a key that is gone.
        a = self.call("PUT", "/v2/keys/ttl/b", {"refresh": "true", "ttl": "5"})
        self.assertEqual((a.status, a.json()["errorCode"]), (404, 100))

    def test_watch(self):
        first = self.put("/w/a", "1")
        w = Watch(self.store.curl, self.base + "/v2/keys/w/a?wait=true")
        try:
            self.assertEqual(w.head.status, 200)
            self.assertEqual(w.head.header("Content-Type"), "application/json")
            self.assertEqual(w.head.header("X-Hoard-Index"), str(first["modifiedIndex"]))
            second = self.put("/w/a", "2")
            self.assertEqual(w.rest(), compact({"action": "set", "node": second, "prevNode": first}) + "\n")
        finally:
            w.close()

        # From a past index the history answers at once.
        a = self.call("GET", "/v2/keys/w/a?wait=true&waitIndex=%d" % first["modifiedIndex"])
        self.event(a, 200, {"action": "set", "node": first})
        self.assertEqual(a.header("X-Hoard-Index"), str(second["modifiedIndex"]))
        # quorum wins over wait: a plain read.
        a = self.call("GET", "/v2/keys/w/a?wait=true&quorum=true")
        self.event(a, 200, {"action": "get", "node": second})

        # Many waiters on one key all get the one change.
        waiters = [Watch(self.store.curl, self.base + "/v2/keys/w/many?wait=true") for _ in range(20)]
        try:
            many = self.put("/w/many", "m")
            for each in waiters:
                self.assertEqual(each.rest(), compact({"action": "set", "node": many}) + "\n")
        finally:
            for each in waiters:
                each.close()

        # A recursive stream watch: one document per change until the client goes.
        w = Watch(self.store.curl, self.base + "/v2/keys/w?wait=true&recursive=true&stream=true")
        try:
            x = self.put("/w/deep/x", "x")
            self.assertEqual(w.line(), compact({"action": "set", "node": x}) + "\n")
            self.call("PUT", "/v2/keys/w/other", {"value": "o"})
            self.assertEqual(json.loads(w.line())["node"]["key"], "/w/other")
            # A plain watcher below a deleted directory learns of the delete.
            below = Watch(self.store.curl, self.base + "/v2/keys/w/deep/x?wait=true")
            try:
                self.call("DELETE", "/v2/keys/w/deep?recursive=true")
                got = json.loads(below.rest())
                self.assertEqual((got["action"], got["node"]["key"]), ("delete", "/w/deep"))
            finally:
                below.close()
            got = json.loads(w.line())
            self.assertEqual((got["action"], got["node"]["key"], got["node"]["dir"]), ("delete", "/w/deep", True))
            self.assertEqual(self.stats()["watchers"], 1)
        finally:
            w.close()
        deadline = time.time() + 10
        while self.stats()["watchers"] != 0:
            self.assertLess(time.time(), deadline, "the stream's watcher stayed after the client went %r" % self.stats())
            time.sleep(0.1)

    def test_waiting_watches_hold_no_thread(self):
        # Each watch its own TLS connection (Python's ssl), headers read, then
        # nothing: the process's threads stay where they were.
        certs = os.path.join(self.store.state, "certs")
        ctx = ssl.create_default_context(cafile=os.path.join(certs, "hoard-ca.crt"))
        ctx.load_cert_chain(os.path.join(certs, "hoard-client.crt"), os.path.join(certs, "hoard-client.key"))
        ctx.check_hostname = False
        host, port = self.base[len("https://"):].rsplit(":", 1)
        before = threads(self.store.proc.pid)
        conns = []
        try:
            for _ in range(100):
                c = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=30))
                c.sendall(b"GET /v2/keys/held?wait=true HTTP/1.1\r\nHost: h\r\n\r\n")
                conns.append(c)
            for c in conns:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = c.recv(4096)
                    self.assertTrue(chunk, "a watch ended before its headers")
                    head += chunk
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                c.head = head
            held = threads(self.store.proc.pid)
            self.assertLess(held - before, 40, "%d threads before, %d with 100 watches waiting" % (before, held))
            node = self.put("/held", "h")
            for c in conns:
                body = c.head.split(b"\r\n\r\n", 1)[1]
                while compact({"action": "set", "node": node}).encode() not in body:
                    chunk = c.recv(4096)
                    self.assertTrue(chunk, body)
                    body += chunk
        finally:
            for c in conns:
                c.close()

    def stats(self):
        return self.call("GET", "/v2/stats/store").json()

    def test_watch_from_cleared_history(self):
        # More changes than the history holds, in one curl run.
        urls = [self.base + "/v2/keys/hist"] * 1010
        r = subprocess.run([*self.store.curl, "-sS", "-o", "/dev/null", "-X", "POST", "-d", "value=v"] + urls,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        a = self.call("GET", "/v2/keys/hist?wait=true&waitIndex=1")
        idx = a.json()["index"]
        self.store_error(a, 400, 401, ERRORS[401], "the requested history has been cleared [%d/1]" % (idx - 999))
        # The oldest index held still answers.
        a = self.call("GET", "/v2/keys/hist?wait=true&recursive=true&waitIndex=%d" % (idx - 999))
        self.assertEqual(a.status, 200, a.text)

    def test_quorum_read(self):
        n = self.put("/q/a", "v")
        plain = self.call("GET", "/v2/keys/q/a")
        quorum = self.call("GET", "/v2/keys/q/a?quorum=true")
        self.event(quorum, 200, {"action": "get", "node": n})
        self.assertEqual(quorum.body, plain.body)
        # Through consensus: the raft log grows. The index an answer names is
        # stored once its entry has been applied, after the read was answered,
        # so the quorum answer itself may still name the one before.
        before = int(plain.header("X-Raft-Index"))
        self.assertGreaterEqual(int(quorum.header("X-Raft-Index")), before)
        deadline = time.time() + 10
        while int(self.call("GET", "/v2/keys/q/a").header("X-Raft-Index")) <= before:
            self.assertLess(time.time(), deadline, "the quorum read added nothing to the log")
            time.sleep(0.05)
        self.store_error(self.call("GET", "/v2/keys/q/none?quorum=true"), 404, 100, ERRORS[100], "/q/none")


class RoutesTest(V2Case):
    def test_methods_paths_and_redirects(self):
        refused = [  # method, path, Allow
            ("PATCH", "/v2/keys/x", "HEAD,GET,PUT,POST,DELETE"),
            ("POST", "/health", "GET"),
            ("POST", "/version", "GET"),
            ("PUT", "/v2/stats/self", "GET"),
            ("POST", "/v2/stats/store", "GET"),
            ("DELETE", "/v2/machines", "GET,HEAD"),
            ("PATCH", "/v2/members", "GET,POST,DELETE,PUT"),
            ("GET", "/config/local/log", "PUT"),
        ]
        for method, path, allow in refused:
            with self.subTest(method=method, path=path):
                a = self.call(method, path)
                self.plain_error(a, 405, "Method Not Allowed")
                self.assertEqual(a.header("Allow"), allow)
                self.assertIsNone(a.header("X-Hoard-Cluster-ID"))
        for path in ["/v2", "/v2/stats/", "/nothing", "/v2/keysx"]:
            with self.subTest(path=path):
                self.plain_error(self.call("GET", path), 404, "404 page not found")
        for path, to in [("/v2/keys//r", "/v2/keys/r"), ("/v2/keys/a/./r", "/v2/keys/a/r"),
                         ("/v2/keys/a/../r", "/v2/keys/r"), ("/v2/keys/../0/members", "/v2/0/members"),
                         # An escaped "?" stays in the path it was sent in.
                         ("/v2/keys//a%3Fb?x=1", "/v2/keys/a%3Fb?x=1")]:
            with self.subTest(path=path):
                a = self.call("GET", path)
                self.assertEqual((a.status, a.header("Location")), (301, to))
        # No origin is configured: a preflight is answered here without any
        # cross-origin header, and never reaches the keys.
        a = self.call("OPTIONS", "/v2/keys/x", headers=["Origin: http://a.example"])
        self.expect(a, 200, "")
        self.assertEqual([h for h in a.headers if h.startswith("access-control")], [])
        self.assertIsNone(a.header("X-Hoard-Cluster-ID"))

    def test_a_client_without_the_store_certificate_gets_no_answer(self):
        ca = self.store.curl[:3]  # trusts the store, shows no certificate
        r = subprocess.run([*ca, "-sS", "-o", "/dev/null", "-w", "%{http_code}", self.base + "/v2/keys/x"],
                           capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, b"000")

    def test_small_endpoints(self):
        a = self.call("GET", "/health")
        self.expect(a, 200, '{"health": "true"}')
        a = self.call("GET", "/version")
        self.expect(a, 200, '{"hoardserver":"3.1.5","hoardcluster":"3.1.0"}')
        self.assertEqual(a.header("Content-Type"), "application/json")
        self.expect(self.call("GET", "/v2/machines"), 200, self.store.client)
        self.expect(self.call("HEAD", "/v2/machines"), 200, "")

        members = self.call("GET", "/v2/members").json()["members"]
        me = members[0]["id"]
        a = self.call("GET", "/v2/stats/self")
        self.assertEqual(a.header("Content-Type"), "application/json")
        s = a.json()
        self.assertEqual(list(s), ["name", "id", "state", "startTime", "leaderInfo", "recvAppendRequestCnt",
                                   "sendAppendRequestCnt"])
        self.assertEqual((s["name"], s["id"], s["state"], s["leaderInfo"]["leader"]),
                         ("default", me, "StateLeader", me))
        self.assertEqual(list(s["leaderInfo"]), ["leader", "uptime", "startTime"])
        a = self.call("GET", "/v2/stats/leader")
        self.expect(a, 200, compact({"leader": me, "followers": {}}))

        keys = ["getsSuccess", "getsFail", "setsSuccess", "setsFail", "deleteSuccess", "deleteFail",
                "updateSuccess", "updateFail", "createSuccess", "createFail", "compareAndSwapSuccess",
                "compareAndSwapFail", "compareAndDeleteSuccess", "compareAndDeleteFail", "expireCount", "watchers"]
        before = self.call("GET", "/v2/stats/store").json()
        self.assertEqual(list(before), keys)
        self.call("GET", "/v2/keys/stats/none")
        self.call("PUT", "/v2/keys/stats/a", {"value": "1"})
        self.call("PUT", "/v2/keys/stats/a", {"value": "1", "prevExist": "false"})
        after = self.call("GET", "/v2/stats/store").json()
        # The server's own records under "/0" count too; a failure is never a success.
        self.assertGreaterEqual(after["getsFail"] - before["getsFail"], 1)
        self.assertEqual(after["setsSuccess"] - before["setsSuccess"], 1)
        self.assertEqual(after["createFail"] - before["createFail"], 1)
        self.assertEqual(after["createSuccess"], before["createSuccess"])

        m = self.call("GET", "/metrics").text
        self.assertRegex(m, r'(?m)^hoard_http_received_total\{method="PUT"\} [1-9]')
        self.assertRegex(m, r'(?m)^hoard_http_failed_total\{(code="404",method="GET"|method="GET",code="404")\} [1-9]')
        bounds = re.findall(r'(?m)^hoard_http_successful_duration_seconds_bucket\{method="PUT",le="([^"]+)"\}', m)
        self.assertEqual(bounds, ["%g" % (0.0005 * 2 ** k) for k in range(13)] + ["+Inf"])

        a = self.call("GET", "/debug/vars")
        self.assertEqual(a.header("Content-Type"), "application/json; charset=utf-8")
        names = re.findall(r'(?m)^"([^"]+)": ', a.text)
        self.assertEqual(names, sorted(names))
        self.assertTrue({"cmdline", "raft.status", "file_descriptor_limit"} <= set(json.loads(a.text)))
        self.assertTrue(a.text.startswith("{\n") and a.text.endswith("\n}\n"), a.text)

    def test_log_level(self):
        try:
            for body in ['{"Level":"w"}', '{"level":"WARNING"}', '{"LEVEL":"1"}']:
                with self.subTest(body=body):
                    self.expect(self.call("PUT", "/config/local/log", body=body), 204, "")
            self.http_error(self.call("PUT", "/config/local/log", body='{"Level":"verbose"}'), 400,
                            "Invalid log level verbose")
            self.http_error(self.call("PUT", "/config/local/log", body="level=w"), 400, "Invalid json body")
        finally:
            self.call("PUT", "/config/local/log", body='{"Level":"INFO"}')

    def test_members(self):
        me = self.call("GET", "/v2/stats/self").json()["id"]
        record = {"id": me, "name": "default", "peerURLs": [self.store.peer], "clientURLs": [self.store.client]}
        for path in ["/v2/members", "/v2/members/"]:
            with self.subTest(path=path):
                a = self.call("GET", path)
                self.expect(a, 200, {"members": [record]})
                self.assertEqual(a.header("Content-Type"), "application/json")
                self.assertRegex(a.header("X-Hoard-Cluster-ID"), r"^[1-9a-f][0-9a-f]*$")
        self.expect(self.call("GET", "/v2/members/leader"), 200, record)
        for path in ["/v2/members/foo", "/v2/members/leader/x"]:
            self.http_error(self.call("GET", path), 404, "Not found")
        for method, path in [("DELETE", "/v2/members"), ("PUT", "/v2/members/")]:
            a = self.call(method, path)
            self.plain_error(a, 405, "Method Not Allowed")
            self.assertIsNone(a.header("Allow"))

        url = "http://10.0.0.1:2380"
        refused = [  # method, path, body, content type, status, message
            ("DELETE", "/v2/members/xyz", None, None, 404, "No such member: xyz"),
            ("DELETE", "/v2/members/1234", None, None, 404, "No such member: 1234"),
            ("PUT", "/v2/members/1234", {"peerURLs": [url]}, None, 404, "No such member: 1234"),
            ("POST", "/v2/members", {"peerURLs": [url]}, "text/plain", 415,
             "Bad Content-Type text/plain, accept application/json"),
            ("POST", "/v2/members", {"peerURLs": [url]}, "APPLICATION/JSON", 415,
             "Bad Content-Type APPLICATION/JSON, accept application/json"),
            ("POST", "/v2/members", {"peerURLs": []}, "APPLICATION/JSON; charset=utf-8", 400, "no valid URLs given"),
            ("POST", "/v2/members", {"peerURLs": [url + "/x"]}, None, 400,
             "URL must not contain a path: " + url + "/x"),
            ("POST", "/v2/members", {"peerURLs": ["ftp://10.0.0.1:2380"]}, None, 400,
             "URL scheme must be http, https, unix, or unixs: ftp://10.0.0.1:2380"),
            ("POST", "/v2/members", {"peerURLs": ["http://10.0.0.1"]}, None, 400,
             'URL address does not have the form "host:port": http://10.0.0.1'),
            ("POST", "/v2/members", {"peerURLs": [self.store.peer]}, None, 409, "membership: peerURL exists"),
            ("PUT", "/v2/members/" + me, {"peerURLs": [url]}, "text/html", 415,
             "Bad Content-Type text/html, accept application/json"),
            # The only member cannot go: no started quorum would remain.
            ("DELETE", "/v2/members/" + me, None, None, 500, "Internal Server Error"),
        ]
        for method, path, body, ctype, status, message in refused:
            with self.subTest(method=method, path=path, body=body, ctype=ctype):
                a = self.call(method, path, body=body, ctype=ctype)
                self.http_error(a, status, message)
                self.assertRegex(a.header("X-Hoard-Cluster-ID"), r"^[1-9a-f][0-9a-f]*$")
        self.expect(self.call("GET", "/v2/members"), 200, {"members": [record]})

    def test_peer_port(self):
        me = int(self.call("GET", "/v2/stats/self").json()["id"], 16)
        a = self.call("GET", "/members", base=self.store.peer)
        # The peer's list writes the ID as a number.
        self.expect(a, 200, [{"id": me, "peerURLs": [self.store.peer], "name": "default",
                              "clientURLs": [self.store.client]}])
        self.plain_error(self.call("GET", "/members/", base=self.store.peer), 404, "404 page not found")
        self.expect(self.call("GET", "/version", base=self.store.peer), 200,
                    '{"hoardserver":"3.1.5","hoardcluster":"3.1.0"}')
        a = self.call("POST", "/members", base=self.store.peer)
        self.plain_error(a, 405, "Method Not Allowed")
        self.assertEqual(a.header("Allow"), "GET")


class AuthTest(V2Case):
    ROOT = "root:rootpw"

    def auth(self, method, path, body=None, user=ROOT):
        return self.call(method, "/v2/auth" + path, body=body, user=user)

    def ok(self, answer, status, body):
        self.expect(answer, status, body)
        self.assertEqual(answer.header("Content-Type"), "application/json")
        self.assertRegex(answer.header("X-Hoard-Cluster-ID"), r"^[1-9a-f][0-9a-f]*$")

    def denied_key(self, answer):
        self.store_error(answer, 401, 110, ERRORS[110], "Insufficient credentials", 0)
        self.assertRegex(answer.header("X-Hoard-Cluster-ID"), r"^[1-9a-f][0-9a-f]*$")

    def test_auth(self):
        root_role = {"role": "root", "permissions": {"kv": {"read": ["/*"], "write": ["/*"]}}}
        reader = {"role": "reader", "permissions": {"kv": {"read": ["/pub/*"], "write": ["/pub/w"]}}}
        # Off: everything passes without credentials.
        self.ok(self.auth("GET", "/enable", user=None), 200, {"enabled": False})
        self.http_error(self.auth("PUT", "/enable", user=None), 409, "auth: No root user available, please create one")
        self.http_error(self.auth("DELETE", "/enable", user=None), 409, "auth: already disabled")
        self.ok(self.auth("GET", "/roles", user=None), 200, {"roles": [root_role]})
        self.ok(self.auth("GET", "/roles/", user=None), 200, {"roles": [root_role]})

        self.ok(self.auth("PUT", "/users/root", {"user": "root", "password": "rootpw"}), 201,
                {"user": "root", "roles": ["root"]})
        self.ok(self.auth("PUT", "/roles/reader", reader), 201, reader)
        self.ok(self.auth("PUT", "/users/alice", {"user": "alice", "password": "apw", "roles": ["reader"]}), 201,
                {"user": "alice", "roles": ["reader"]})
        self.ok(self.auth("PUT", "/users/bob", {"user": "bob", "password": "bpw"}), 201, {"user": "bob", "roles": None})
        self.ok(self.auth("GET", "/users/alice"), 200, {"user": "alice", "roles": [reader]})

        refused = [  # method, path, body, status, message
            ("PUT", "/users/alice", {"user": "bob", "password": "x"}, 400,
             "User JSON name does not match the name in the URL"),
            ("PUT", "/users/carol", {"user": "carol"}, 400, "auth: Cannot create user carol with an empty password"),
            ("PUT", "/users/alice", {"user": "alice"}, 400,
             "auth: User not updated. Use grant/revoke/password to update the user."),
            ("PUT", "/users/alice", {"user": "alice", "roles": ["x"], "grant": ["y"]}, 400,
             "User JSON contains both roles and grant/revoke"),
            ("PUT", "/users/alice", {"user": "alice", "password": "p", "roles": ["reader"]}, 409,
             "auth: User alice already exists."),
            ("PUT", "/users/alice", {"user": "alice", "grant": ["reader"]}, 409,
             "auth: Granting duplicate role reader for user alice"),
            ("PUT", "/users/alice", {"user": "alice", "revoke": ["writer"]}, 409,
             "auth: Revoking ungranted role writer for user alice"),
            ("PUT", "/users/alice", "{not json", 400, "Invalid JSON in request body."),
            ("GET", "/users/nobody", None, 404, "auth: User nobody does not exist."),
            ("DELETE", "/users/nobody", None, 404, "auth: User nobody does not exist"),
            ("GET", "/users/a/b", None, 400, "Invalid path"),
            ("PUT", "/roles/reader", reader, 409, "auth: Role reader already exists."),
            ("PUT", "/roles/root", root_role, 403, "auth: Cannot modify role root: is root role."),
            ("DELETE", "/roles/root", None, 403, "auth: Cannot modify role root: is root role."),
            ("PUT", "/roles/other", reader, 400, "Role JSON name does not match the name in the URL"),
            ("PUT", "/roles/reader", dict(reader, grant={"kv": {"read": ["/x"]}}), 400,
             "Role JSON contains both permissions and grant/revoke"),
            ("PUT", "/roles/reader", {"role": "reader", "grant": {"kv": {"read": ["/pub/*"]}}}, 409,
             "auth: Granting duplicate read permission /pub/*"),
            ("PUT", "/roles/reader", {"role": "reader", "revoke": {"kv": {"read": ["/absent"]}}}, 400,
             "auth: Role not updated. Use grant/revoke to update the role."),
            ("GET", "/roles/nobody", None, 404, "auth: Role nobody does not exist."),
            ("DELETE", "/roles/nobody", None, 404, "auth: Role nobody doesn't exist."),
        ]
        for method, path, body, status, message in refused:
            with self.subTest(method=method, path=path, body=body):
                a = self.auth(method, path, body)
                self.http_error(a, status, message)
        for method, path, allow in [("POST", "/users", "GET"), ("HEAD", "/users/alice", "GET,PUT,DELETE"),
                                    ("POST", "/enable", "GET,PUT,DELETE"), ("PUT", "/roles", "GET")]:
            with self.subTest(method=method, path=path):
                a = self.auth(method, path)
                self.assertEqual((a.status, a.header("Allow")), (405, allow))

        # A role the user names but that does not exist: left out of the list,
        # fatal for the single user.
        self.ok(self.auth("PUT", "/users/alice", {"user": "alice", "grant": ["ghost"]}), 200,
                {"user": "alice", "roles": ["ghost", "reader"]})
        self.http_error(self.auth("GET", "/users/alice"), 404, "auth: Role ghost does not exist.")
        self.ok(self.auth("GET", "/users"), 200, {"users": [{"user": "alice", "roles": [reader]}, {"user": "bob"},
                                                            {"user": "root", "roles": [root_role]}]})
        self.ok(self.auth("PUT", "/users/alice", {"user": "alice", "revoke": ["ghost"]}), 200,
                {"user": "alice", "roles": ["reader"]})

        self.put("/pub/x", "public")
        self.put("/secret", "s")
        self.assertEqual(self.auth("PUT", "/enable").status, 200)
        self.ok(self.auth("GET", "/enable", user=None), 200, {"enabled": True})
        self.http_error(self.auth("PUT", "/enable"), 409, "auth: already enabled")
        # The guest role that enabling stores grants nothing (this store's choice).
        self.ok(self.auth("GET", "/roles/guest"), 200,
                {"role": "guest", "permissions": {"kv": {"read": [], "write": []}}})
        try:
            # Root only: no credentials, a wrong password, a user without the root role.
            for user in [None, "root:wrong", "alice:apw", "nobody:x"]:
                for method, path in [("GET", "/users"), ("GET", "/roles/reader"), ("PUT", "/enable"),
                                     ("DELETE", "/enable")]:
                    with self.subTest(user=user, method=method, path=path):
                        a = self.auth(method, path, user=user)
                        self.http_error(a, 401, "Insufficient credentials")
                        self.assertIsNone(a.header("X-Hoard-Cluster-ID"))
                with self.subTest(user=user, members=True):
                    self.http_error(self.call("POST", "/v2/members", body={"peerURLs": ["http://10.0.0.1:2380"]},
                                              user=user), 401, "Insufficient credentials")
                    self.assertEqual(self.call("GET", "/v2/members", user=user).status, 200)
            self.http_error(self.auth("DELETE", "/users/root"), 403,
                            "auth: Cannot delete root user while auth is enabled.")

            self.denied_key(self.call("GET", "/v2/keys/pub/x"))
            self.ok(self.auth("PUT", "/roles/guest", {"role": "guest", "grant": {"kv": {"read": ["/open", "/x"],
                                                                                  "write": ["/tree"]}},
                                                      "revoke": {"kv": {"read": ["/x"]}}}), 200,
                    {"role": "guest", "permissions": {"kv": {"read": ["/open"], "write": ["/tree"]}}})
            self.put_as("root:rootpw", "/open", "o")
            self.put_as("root:rootpw", "/tree/child", "c")

            access = [  # user, method, path, allowed
                (None, "GET", "/open", True),
                # A recursive request needs a prefix pattern, for guests as for users:
                # the guest allowed to write the key /tree may not delete the tree.
                (None, "GET", "/open?recursive=true", False),
                (None, "DELETE", "/tree?recursive=true", False),
                (None, "PUT", "/open", False),
                (None, "GET", "/secret", False),
                ("alice:wrong", "GET", "/open", False),  # bad credentials: no guest fallback
                ("nobody:x", "GET", "/open", False),
                ("alice:apw", "GET", "/pub/x", True),
                ("alice:apw", "GET", "/pub/x?recursive=true", True),
                ("alice:apw", "GET", "/pub?recursive=true", False),  # "/pub" is not below "/pub/"
                ("alice:apw", "PUT", "/pub/x", False),
                ("alice:apw", "PUT", "/pub/w", True),
                ("alice:apw", "GET", "/secret", False),
                ("alice:apw", "GET", "/open", False),  # credentials given: the guest role does not apply
                ("bob:bpw", "GET", "/pub/x", False),
                ("root:rootpw", "PUT", "/secret", True),
                ("root:rootpw", "DELETE", "/secret", True),
            ]
            for user, method, path, allowed in access:
                with self.subTest(user=user, method=method, path=path):
                    a = self.call(method, "/v2/keys" + path, {"value": "v"} if method == "PUT" else None, user=user)
                    if allowed:
                        self.assertIn(a.status, (200, 201), a.text)
                    else:
                        self.denied_key(a)
            self.assertEqual(self.call("GET", "/v2/keys/pub/x", user="alice:apw").json()["node"]["value"], "public")
            self.assertEqual(self.call("GET", "/v2/keys/tree/child", user="root:rootpw").json()["node"]["value"], "c")

            # A new password replaces the old one at once.
            self.ok(self.auth("PUT", "/users/alice", {"user": "alice", "password": "new"}), 200,
                    {"user": "alice", "roles": ["reader"]})
            self.denied_key(self.call("GET", "/v2/keys/pub/x", user="alice:apw"))
            self.assertEqual(self.call("GET", "/v2/keys/pub/x", user="alice:new").status, 200)
        finally:
            self.assertEqual(self.auth("DELETE", "/enable").status, 200)
        self.ok(self.auth("GET", "/enable", user=None), 200, {"enabled": False})
        a = self.call("PUT", "/v2/keys/secret", {"value": "again"})
        self.assertEqual(a.status, 201, a.text)
        self.expect(self.auth("DELETE", "/users/bob"), 200, "")
        self.expect(self.auth("DELETE", "/roles/reader"), 200, "")
        self.expect(self.auth("DELETE", "/users/root", user=None), 200, "")
        # No answer ever holds a password, and no hash is readable as a key.
        self.assertNotIn("password", self.auth("GET", "/users").text)

    def put_as(self, user, key, value):
        a = self.call("PUT", "/v2/keys" + key, {"value": value}, user=user)
        self.assertIn(a.status, (200, 201), a.text)


if __name__ == "__main__":
    unittest.main()
