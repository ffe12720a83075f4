"""End-to-end test of hostile and mistaken request bodies against the real
unicorv binary, driven by Python's standard library: inputs that would
amplify (a JSON patch copying a list into itself, YAML alias bombs) are
refused before they grow, client mistakes answer 4xx with their reason, and
the process stays up with its resident-memory peak under a stated bound."""
import concurrent.futures
import json
import sys
import unittest
import urllib.parse

from lib.apiproc import Unicorv

CONFIGMAPS = "/api/v1/namespaces/default/configmaps"
CRDS = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions"
WIDGETS = "/apis/stable.sample.test/v1/namespaces/default/widgets"
REVISIONS = "/apis/apps/v1beta1/namespaces/default/controllerrevisions"
REVIEWS = "/apis/authorization.cvz.internal/v1/selfsubjectaccessreviews"
CRONJOBS = "/apis/batch/v2alpha1/namespaces/default/cronjobs"
# Without the bounds the patch bomb alone takes gigabytes and sixteen alias
# bombs some 3 GB; with them the whole run stays near the idle size (about
# 100 MB here, several times that in the sanitized build), so a peak of
# 900 MiB above the size once ready leaves room for a loaded machine.
GROWTH_BOUND_KB = 900 << 10
STORE_LIMIT = 1572864
BODY_LIMIT = 3 << 20


def alias_bomb():
    """Nine levels of nine aliases: 9^9 texts from under 500 bytes."""
    text = 'a: &a ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]\n'
    for level in range(1, 9):
        prev, name = chr(ord("a") + level - 1), chr(ord("a") + level)
        text += "%s: &%s [%s]\n" % (name, name, ", ".join(["*" + prev] * 9))
    return text


class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start("--runtime-config", "batch/v2alpha1=true")
            cls.ready_kb = cls.peak_kb(cls)
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def send(self, method, path, body=None, content_type="application/json", timeout=120):
        """(status, body bytes) of one request; a body is sent as given."""
        c = self.u.conn(timeout=timeout)
        try:
            headers = {"Accept": "application/json"}
            if body is not None:
                headers["Content-Type"] = content_type
                if isinstance(body, str):
                    body = body.encode()
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def status(self, method, path, body=None, content_type="application/json"):
        """(code, the Status object's message) of a refused request."""
        code, raw = self.send(method, path, body, content_type)
        try:
            message = json.loads(raw.decode()).get("message", "")
        except ValueError:
            message = raw.decode(errors="replace")
        return code, message

    def assertRefused(self, answer, code, text):
        self.assertEqual(answer[0], code, answer[1][:500])
        self.assertIn(text, answer[1])

    def peak_kb(self):
        with open("/proc/%d/status" % self.u.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM in /proc/%d/status" % self.u.proc.pid)

    def assertAliveAndSmall(self):
        self.assertIsNone(self.u.proc.poll(), "unicorv ended")
        self.assertEqual(self.send("GET", "/healthz"), (200, b"ok"))
        peak = self.peak_kb()
        print("resident-memory peak so far: %d kB (%d kB once ready)" % (peak, self.ready_kb), file=sys.stderr)
        self.assertLess(peak - self.ready_kb, GROWTH_BOUND_KB,
                        "resident-memory peak %d kB, %d kB once ready" % (peak, self.ready_kb))

    def configmap(self, name, **extra):
        body = {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name}, **extra}
        code, raw = self.send("POST", CONFIGMAPS, json.dumps(body))
        self.assertEqual(code, 201, raw)

    def test_amplifying_bodies_are_refused_before_they_grow(self):
        self.configmap("bomb", data={"k": "v"}, metadata={"name": "bomb", "finalizers": ["x/y", "x/z"]})
        ops = [{"op": "copy", "from": "/metadata/finalizers", "path": "/metadata/finalizers/-"}] * 30
        answer = self.status("PATCH", CONFIGMAPS + "/bomb", json.dumps(ops), "application/json-patch+json")
        self.assertRefused(answer, 413, "the patched document exceeds the limit of %d bytes at operation" % BODY_LIMIT)
        code, raw = self.send("GET", CONFIGMAPS + "/bomb")
        self.assertEqual(json.loads(raw)["metadata"]["finalizers"], ["x/y", "x/z"])

        bomb = alias_bomb()
        self.assertLess(len(bomb), 500)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(lambda _: self.status("POST", REVIEWS, bomb, "application/yaml"), range(16)))
        for answer in answers:
            self.assertRefused(answer, 400, "bytes expands past the limit of 65536 bytes")
        self.assertAliveAndSmall()

    def test_client_mistakes_answer_4xx(self):
        self.configmap("plain", data={"k": "v"})
        for rv, why in [("-1", "invalid syntax"), ("abc", "invalid syntax"),
                        ("18446744073709551616", "value out of range")]:
            with self.subTest(rv=rv):
                self.assertRefused(self.status("GET", CONFIGMAPS + "?resourceVersion=" + rv), 400,
                                   'parsing "%s": %s' % (rv, why))
                self.assertRefused(self.status("GET", CONFIGMAPS + "/plain?resourceVersion=" + rv), 400,
                                   'parsing "%s": %s' % (rv, why))
                self.assertRefused(self.status("GET", CONFIGMAPS + "?watch=1&resourceVersion=" + rv), 400,
                                   'resourceVersion: Invalid value: "%s": parsing "%s": %s' % (rv, rv, why))

        # An integer option takes a sign, '+' as well as '-'; a value too
        # large for it is out of range, whichever sign it carries.
        for value, why in [("x", "invalid syntax"), ("+-1", "invalid syntax"),
                           ("+9223372036854775808", "value out of range")]:
            with self.subTest(timeoutSeconds=value):
                query = urllib.parse.urlencode({"timeoutSeconds": value})
                self.assertRefused(self.status("GET", CONFIGMAPS + "?" + query), 400,
                                   'parsing "%s": %s' % (value, why))
        code, raw = self.send("GET", CONFIGMAPS + "?" + urllib.parse.urlencode({"timeoutSeconds": "+5"}))
        self.assertEqual(code, 200, raw[:500])

        smp = "application/strategic-merge-patch+json"
        for patch, text in [('{"$patch":"bogus"}', "Unknown patch type: bogus"),
                            ('{"metadata":{"$retainKeys":7}}', "$retainKeys must be a list"),
                            ('{"$setElementOrder/data":5}', "$setElementOrder/data must be a list"),
                            ('{"data":{"$patch":"replace","x":1}}', "")]:
            with self.subTest(patch=patch):
                self.assertRefused(self.status("PATCH", CONFIGMAPS + "/plain", patch, smp), 400, text)

        # Invalid UTF-8 is replaced by U+FFFD, in decoded texts and in raw
        # values alike, and never served back as it came.
        code, raw = self.send("POST", CONFIGMAPS, b'{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"utf8"},'
                                                  b'"data":{"k":"a\xffb"}}')
        self.assertEqual(code, 201, raw)
        code, raw = self.send("POST", REVISIONS, b'{"apiVersion":"apps/v1beta1","kind":"ControllerRevision",'
                                                 b'"metadata":{"name":"r"},"revision":1,"data":{"k":"a\xffb"}}')
        self.assertEqual(code, 201, raw)
        for path, field in [(CONFIGMAPS + "/utf8", "data"), (REVISIONS + "/r", "data")]:
            code, raw = self.send("GET", path)
            self.assertEqual(code, 200, raw)
            self.assertNotIn(b"\xff", raw)
            self.assertEqual(json.loads(raw.decode("utf-8"))[field]["k"], "a\ufffdb")
        self.assertAliveAndSmall()

    def test_cron_schedule_steps_of_any_size(self):
        def cronjob(name, schedule):
            body = {"apiVersion": "batch/v2alpha1", "kind": "CronJob", "metadata": {"name": name},
                    "spec": {"schedule": schedule, "jobTemplate": {"spec": {"template": {"spec": {
                        "restartPolicy": "Never", "containers": [{"name": "c", "image": "busybox"}]}}}}}}
            return self.status("POST", CRONJOBS, json.dumps(body))
        # The largest step the parser reads names the first value alone.
        self.assertEqual(cronjob("far-step", "59/2147483647 * * * *")[0], 201)
        self.assertRefused(cronjob("no-step", "*/0 * * * *"), 422, "Step of range should be a positive number: */0")
        self.assertRefused(cronjob("past-int", "*/2147483648 * * * *"), 422,
                           "Failed to parse int from 2147483648")
        self.assertAliveAndSmall()

    def widgets(self):
        """The Widget resource, made by the first test that needs it."""
        crd = {"apiVersion": "apiextensions.cvz.internal/v1beta1", "kind": "CustomResourceDefinition",
               "metadata": {"name": "widgets.stable.sample.test"},
               "spec": {"group": "stable.sample.test", "version": "v1", "scope": "Namespaced",
                        "names": {"plural": "widgets", "kind": "Widget"}}}
        code, raw = self.send("POST", CRDS, json.dumps(crd))
        self.assertIn(code, (201, 409), raw)
        self.u.wait_for(WIDGETS)

    def test_custom_resource_without_kind_is_a_client_error(self):
        self.widgets()
        for body in ['{"apiVersion":"stable.sample.test/v1","metadata":{"name":"nokind"}}',
                     '{"apiVersion":"stable.sample.test/v1","kind":"","metadata":{"name":"nokind"}}']:
            with self.subTest(body=body):
                self.assertRefused(self.status("POST", WIDGETS, body), 400, "Object 'Kind' is missing")
        self.assertRefused(self.status("POST", WIDGETS, '{"apiVersion":"stable.sample.test/v1","kind":"Widget"}'),
                           422, "name or generateName is required")
        self.assertAliveAndSmall()

    def test_decode_errors_name_the_place_never_the_body(self):
        # Bodies hold secrets and these texts reach logs and audit records.
        self.widgets()
        secret = "hunter2-s3cret-value"
        cases = [
            ("JSON", CONFIGMAPS, "application/json",
             '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm-%s"},"data":"%s"}' % (secret, secret),
             "at offset "),
            ("YAML", CONFIGMAPS, "application/yaml",
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\ndata: {k: %s\n" % secret, "yaml: line "),
            ("custom resource", WIDGETS, "application/json",
             '{"apiVersion":"stable.sample.test/v1","kind":5,"metadata":{"name":"w"},"spec":"%s"}' % secret,
             "kind must be a string"),
        ]
        for name, path, content_type, body, where in cases:
            with self.subTest(name):
                code, message = self.status("POST", path, body, content_type)
                self.assertEqual(code, 400, message)
                self.assertIn(where, message)
                self.assertNotIn(secret, message)
                self.assertNotIn(body[:12], message)
                self.assertNotIn(body[:12].encode().hex(), message)
        self.assertAliveAndSmall()

    def test_custom_resources_too_deep_or_too_large(self):
        self.widgets()

        def widget(name, spec):
            return '{"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"%s"},"spec":%s}' % (
                name, spec)
        for depth in [1500, 100000]:
            with self.subTest(depth=depth):
                self.assertRefused(self.status("POST", WIDGETS, widget("deep", "[" * depth + "]" * depth)), 400,
                                   "nesting")
        # Past the store's request limit (its own refusal, then its message
        # limit) but within the body limit.
        for size in [1600000, 2500000]:
            with self.subTest(size=size):
                self.assertRefused(self.status("POST", WIDGETS, widget("big", json.dumps({"k": "x" * size}))), 413,
                                   "a store request may hold at most %d bytes" % STORE_LIMIT)
        code, raw = self.send("POST", WIDGETS, widget("fine", '{"k":"v"}'))
        self.assertEqual(code, 201, raw)
        self.assertAliveAndSmall()


if __name__ == "__main__":
    unittest.main()
