"""Third-party kinds seen from outside, over TLS with a bearer token: a
ThirdPartyResource declared through the API gets its endpoint from the sync
hook, its objects are created, read, listed and watched as JSON documents,
and the endpoints go with the last declaration of their group, with Python's
standard library and curl as clients."""
import http.client
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

TOKEN = "e2e-thirdparty-token"
T = 30
# The hook syncs every 10 s; a change shows within a few periods.
SYNC_WAIT = 90

TPRS = "/apis/extensions/v1beta1/thirdpartyresources"
CRONTABS = "/apis/example.com/v1/namespaces/default/crontabs"


def tpr(name, versions=("v1",)):
    return {"apiVersion": "extensions/v1beta1", "kind": "ThirdPartyResource", "metadata": {"name": name},
            "versions": [{"name": v} for v in versions]}


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="thirdparty-e2e-")
        self.errlog = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen([os.environ["THIRDPARTY_BIN"], self.dir, TOKEN], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errlog, text=True)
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
        self.proc.wait(timeout=T)
        self.proc.stdout.close()
        self.errlog.close()
        shutil.rmtree(self.dir)

    def request(self, method, path, body=None, ctype="application/json"):
        h = {"Authorization": "Bearer " + TOKEN}
        if body is not None:
            h["Content-Type"] = ctype
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=T)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, want=200):
        status, data = self.request(method, path, body)
        if status != want:
            raise AssertionError("%s %s: %d %s" % (method, path, status, data))
        return json.loads(data)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--cacert", self.ca, "-H", "Authorization: Bearer " + TOKEN, *args],
                              capture_output=True, timeout=T)

    def wait_for(self, what, cond):
        deadline = time.monotonic() + SYNC_WAIT
        while True:
            got = cond()
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what + "\n" + self.log())
            # Polls the condition; the hook's own period sets the pace.
            time.sleep(0.2)


class ThirdPartyTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()

    def tearDown(self):
        self.s.stop()

    def served(self, path):
        return lambda: self.s.request("GET", path)[0] == 200

    def gone(self, path):
        return lambda: self.s.request("GET", path)[0] == 404

    def test_declared_kind_is_served_and_goes_with_its_group(self):
        s = self.s
        s.json("POST", TPRS, tpr("cron-tab.example.com", ("v1", "v2")), want=201)
        s.wait_for("the crontabs endpoint", self.served(CRONTABS))

        # Discovery: the group in /apis, its document, the version's resources.
        groups = [g["name"] for g in s.json("GET", "/apis")["groups"]]
        self.assertIn("example.com", groups)
        group = s.json("GET", "/apis/example.com")
        self.assertEqual(group["preferredVersion"], {"groupVersion": "example.com/v1", "version": "v1"})
        resources = s.json("GET", "/apis/example.com/v1")["resources"]
        self.assertEqual([(r["name"], r["kind"], r["namespaced"]) for r in resources], [("crontabs", "CronTab", True)])
        self.assertEqual(s.request("GET", "/apis/example.com/v2/namespaces/default/crontabs")[0], 404,
                         "only the first version is served")

        # Objects: created, read and listed as the documents they are.
        doc = {"apiVersion": "example.com/v1", "kind": "CronTab", "metadata": {"name": "nightly", "labels": {"a": "b"}},
               "spec": {"cronSpec": "* * * * */5", "replicas": 3, "ratio": 1.5}}
        made = s.json("POST", CRONTABS, doc, want=201)
        self.assertEqual(made["spec"], doc["spec"])
        self.assertEqual(made["metadata"]["namespace"], "default")
        self.assertTrue(made["metadata"]["resourceVersion"])
        got = s.json("GET", CRONTABS + "/nightly")
        self.assertEqual(got["spec"], doc["spec"])
        self.assertEqual(got["kind"], "CronTab")
        listed = s.json("GET", CRONTABS)
        self.assertEqual((listed["kind"], listed["apiVersion"]), ("CronTabList", "example.com/v1"))
        self.assertEqual([i["metadata"]["name"] for i in listed["items"]], ["nightly"])
        self.assertEqual(list(listed.keys()), ["kind", "items", "metadata", "apiVersion"])
        # curl sees the same list, and a watch replays the object.
        out = s.curl("https://127.0.0.1:%d%s" % (s.port, CRONTABS))
        self.assertEqual(json.loads(out.stdout)["items"][0]["spec"], doc["spec"])
        rv = listed["metadata"].get("resourceVersion", "")
        out = s.curl("--max-time", "3", "https://127.0.0.1:%d%s?watch=1&resourceVersion=0&timeoutSeconds=1" % (s.port, CRONTABS))
        events = [json.loads(l) for l in out.stdout.decode().splitlines() if l.strip()]
        self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in events], [("ADDED", "nightly")], rv)

        # Refusals: another kind, another version, YAML.
        other = dict(doc, kind="Backup", metadata={"name": "x"})
        status, body = s.request("POST", CRONTABS, other)
        self.assertEqual(status, 400, body)
        self.assertIn("kind doesn't match, expecting: CronTab, got Backup", json.loads(body)["message"])
        status, _ = s.request("POST", CRONTABS, "kind: CronTab\nmetadata: {name: y}\n", ctype="application/yaml")
        self.assertEqual(status, 415)
        status, _ = s.request("POST", CRONTABS, dict(doc, metadata={"name": "a.b"}))
        self.assertEqual(status, 422, "object names are DNS labels")

        # A second kind of the group is served beside the first.
        s.json("POST", TPRS, tpr("backup.example.com"), want=201)
        backups = "/apis/example.com/v1/namespaces/default/backups"
        s.wait_for("the backups endpoint", self.served(backups))
        names = sorted(r["name"] for r in s.json("GET", "/apis/example.com/v1")["resources"])
        self.assertEqual(names, ["backups", "crontabs"])
        s.json("POST", backups, {"apiVersion": "example.com/v1", "kind": "Backup", "metadata": {"name": "b1"}}, want=201)

        # Endpoints go by group: with another declaration of example.com
        # stored, deleting cron-tab's keeps its kind served, data and all. A
        # declaration of another group, served after the deletion, shows
        # that a sync ran since (each run installs, then removes).
        s.json("DELETE", TPRS + "/cron-tab.example.com")
        s.json("POST", TPRS, tpr("widget.example.org"), want=201)
        s.wait_for("the widgets endpoint", self.served("/apis/example.org/v1/namespaces/default/widgets"))
        self.assertEqual(s.json("GET", CRONTABS + "/nightly")["metadata"]["name"], "nightly")
        self.assertEqual(s.json("GET", backups + "/b1")["metadata"]["name"], "b1")
        names = sorted(r["name"] for r in s.json("GET", "/apis/example.com/v1")["resources"])
        self.assertEqual(names, ["backups", "crontabs"])

        # The last declaration of the group takes the group with it, and the
        # kinds' data goes.
        s.json("DELETE", TPRS + "/backup.example.com")
        s.wait_for("the group to go", self.gone("/apis/example.com"))
        self.assertEqual(s.request("GET", backups)[0], 404)
        self.assertEqual(s.request("GET", CRONTABS)[0], 404)
        self.assertNotIn("example.com", [g["name"] for g in s.json("GET", "/apis")["groups"]])

        # Declared again, the kind comes back empty: its data was deleted.
        s.json("POST", TPRS, tpr("cron-tab.example.com"), want=201)
        s.wait_for("the crontabs endpoint again", self.served(CRONTABS))
        self.assertEqual(s.json("GET", CRONTABS)["items"], [])

    def test_declarations_that_cannot_be_served_are_refused(self):
        for name, versions, text in [("crontab.example", ("v1",), "must be at least three segments long"),
                                     ("2cron.example.com", ("v1",), "must start with a lower-case letter"),
                                     ("cron.example.com", (), "must specify at least one version")]:
            status, body = self.s.request("POST", TPRS, tpr(name, versions))
            self.assertEqual(status, 422, body)
            self.assertIn(text, json.loads(body)["message"])


if __name__ == "__main__":
    unittest.main()
