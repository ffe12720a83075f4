"""Third-party kinds in the real binary, over HTTPS with Python's standard
library: declarations are validated; the sync hook serves a declared kind in
its first version only, as JSON documents written back in key order; a second
kind of the group joins the same group version; the endpoints, the group and
the automatically registered API services go with the last declaration of
the group."""
import json
import time
import unittest

from lib.apiproc import Unicorv

TPRS = "/apis/extensions/v1beta1/thirdpartyresources"
GROUP = "stable.example.com"
CRONTABS = "/apis/%s/v1/namespaces/default/crontabs" % GROUP
APISERVICES = "/apis/apiregistration.cvz.internal/v1beta1/apiservices/"
# The hook syncs every 10 s; a change shows within a few periods.
SYNC_WAIT = 90


def tpr(name, versions=("v1",), **meta):
    return {"apiVersion": "extensions/v1beta1", "kind": "ThirdPartyResource",
            "metadata": dict(meta, **({"name": name} if name else {})),
            "versions": [{"name": v} for v in versions]}


class ThirdPartyTest(unittest.TestCase):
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

    def req(self, method, path, body=None, ctype="application/json"):
        c = self.u.conn()
        try:
            h = {"Accept": "application/json"}
            data = None
            if body is not None:
                data = body if isinstance(body, str) else json.dumps(body)
                h["Content-Type"] = ctype
            c.request(method, path, body=data, headers=h)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def wait_for(self, what, cond):
        deadline = time.monotonic() + SYNC_WAIT
        while not cond():
            if time.monotonic() > deadline:
                self.fail("no " + what + " within %d s" % SYNC_WAIT)
            time.sleep(0.2)

    def message(self, body):
        return json.loads(body)["message"]

    def test_declarations_that_cannot_be_served_are_refused(self):
        for body, text in [(tpr("crontab.example"), "must be at least three segments long"),
                           (tpr("cron.example.com", versions=()), "must specify at least one version"),
                           # No name is ever generated for a declaration.
                           (tpr(None, generateName="cron-"), "name or generateName is required")]:
            status, got = self.req("POST", TPRS, body)
            self.assertEqual(status, 422, got)
            self.assertIn(text, self.message(got))

    def test_a_declared_kind_is_served_and_goes_with_its_group(self):
        status, body = self.req("POST", TPRS, tpr("cron-tab." + GROUP, versions=("v1", "v2")))
        self.assertEqual(status, 201, body)
        self.wait_for("crontab endpoint", lambda: self.req("GET", CRONTABS)[0] == 200)
        # Only the first version gets routes; both get a local API service.
        self.assertEqual(self.req("GET", "/apis/%s/v2/namespaces/default/crontabs" % GROUP)[0], 404)
        for v in ("v1", "v2"):
            self.wait_for("API service " + v, lambda: self.req("GET", APISERVICES + v + "." + GROUP)[0] == 200)
            svc = json.loads(self.req("GET", APISERVICES + v + "." + GROUP)[1])
            self.assertIsNone(svc["spec"]["service"])
            self.assertEqual((svc["spec"]["groupPriorityMinimum"], svc["spec"]["versionPriority"]), (1000, 100))

        # Objects are JSON documents: members written back in key order,
        # integral numbers as integers, HTML characters escaped.
        doc = {"apiVersion": GROUP + "/v1", "kind": "CronTab", "metadata": {"name": "c1"},
               "zeta": 1.0, "alpha": "<&>", "nested": {"b": 1, "a": 2}}
        status, body = self.req("POST", CRONTABS, doc)
        self.assertEqual(status, 201, body)
        text = body.decode()
        self.assertTrue(text.endswith("}\n"), text)
        self.assertIn('"alpha":"\\u003c\\u0026\\u003e"', text)
        self.assertIn('"nested":{"a":2,"b":1}', text)
        self.assertIn('"zeta":1}', text)
        self.assertLess(text.index('"alpha"'), text.index('"apiVersion"'))
        self.assertLess(text.index('"metadata"'), text.index('"nested"'))
        status, body = self.req("GET", CRONTABS)
        self.assertEqual(status, 200, body)
        listed = json.loads(body)
        self.assertEqual(list(listed), ["kind", "items", "metadata", "apiVersion"])
        self.assertEqual((listed["kind"], listed["apiVersion"]), ("CronTabList", GROUP + "/v1"))
        self.assertEqual([i["metadata"]["name"] for i in listed["items"]], ["c1"])

        for body, ctype, code, text in [
                ("apiVersion: %s/v1\nkind: CronTab\nmetadata:\n  name: y\n" % GROUP, "application/yaml", 415,
                 "accepted media types include: application/json"),
                (dict(doc, kind="Other"), "application/json", 400, "kind doesn't match, expecting: CronTab, got Other"),
                (dict(doc, apiVersion=GROUP + "/v2"), "application/json", 400,
                 "version doesn't match, expecting: %s/v1, got %s/v2" % (GROUP, GROUP)),
                (dict(doc, metadata="x"), "application/json", 400, "unexpected object for metadata"),
                (dict(doc, metadata={"name": "a.b"}), "application/json", 422, "a DNS-1123 label")]:
            status, got = self.req("POST", CRONTABS, body, ctype)
            self.assertEqual(status, code, got)
            self.assertIn(text, self.message(got))

        # A second kind of the group joins the same group version.
        status, body = self.req("POST", TPRS, tpr("other-thing." + GROUP))
        self.assertEqual(status, 201, body)
        self.wait_for("otherthing endpoint",
                      lambda: self.req("GET", "/apis/%s/v1/namespaces/default/otherthings" % GROUP)[0] == 200)
        names = {r["name"] for r in json.loads(self.req("GET", "/apis/%s/v1" % GROUP)[1])["resources"]}
        self.assertEqual(names, {"crontabs", "otherthings"})

        # An update without a resource version is accepted.
        got = json.loads(self.req("GET", TPRS + "/cron-tab." + GROUP)[1])
        del got["metadata"]["resourceVersion"]
        got["description"] = "a schedule"
        self.assertEqual(self.req("PUT", TPRS + "/cron-tab." + GROUP, got)[0], 200)

        # The group's endpoints stay while one declaration of it is left, so
        # deleting the crontab declaration alone leaves the crontabs served.
        # A kind declared afterwards shows that a sync ran since.
        self.assertEqual(self.req("DELETE", TPRS + "/cron-tab." + GROUP)[0], 200)
        self.assertEqual(self.req("POST", TPRS, tpr("marker.later.example.com"))[0], 201)
        self.wait_for("marker endpoint",
                      lambda: self.req("GET", "/apis/later.example.com/v1/namespaces/default/markers")[0] == 200)
        self.assertEqual(self.req("DELETE", TPRS + "/marker.later.example.com")[0], 200)
        self.wait_for("v2 API service removed", lambda: self.req("GET", APISERVICES + "v2." + GROUP)[0] == 404)
        self.assertEqual(self.req("GET", CRONTABS)[0], 200)
        self.assertEqual(self.req("GET", APISERVICES + "v1." + GROUP)[0], 200)

        self.assertEqual(self.req("DELETE", TPRS + "/other-thing." + GROUP)[0], 200)
        self.wait_for("crontab endpoint removed", lambda: self.req("GET", CRONTABS)[0] == 404)
        self.wait_for("v1 API service removed", lambda: self.req("GET", APISERVICES + "v1." + GROUP)[0] == 404)
        groups = [g["name"] for g in json.loads(self.req("GET", "/apis")[1])["groups"]]
        self.assertNotIn(GROUP, groups)


if __name__ == "__main__":
    unittest.main()
