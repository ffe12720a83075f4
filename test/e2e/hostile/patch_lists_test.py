"""Strategic merge patches of long lists on the real unicorv binary: a
user with write rights patches an object's list of tens of thousands of
entries with as many (a union of values with an order for them, a removal
of half, entries merged by their key and deleted by it). Each entry of the
patch used to be matched against the list one by one, and each place of
the order looked up the same way for every comparison of the sort, so a
patch of a few hundred kilobytes made the server work for many minutes:
the request was answered 504 at its time-out while its handler went on
burning a core. Now each entry is matched through a set keyed by value,
and every patch here is answered with its result."""
import json
import unittest

from lib.apiproc import Unicorv

N = 40000
SMP = "application/strategic-merge-patch+json"


class PatchListsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.u.start()

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def patch(self, path, body):
        c = self.u.conn(timeout=300)
        try:
            c.request("PATCH", path, json.dumps(body), {"Content-Type": SMP})
            r = c.getresponse()
            data = r.read()
            return r.status, json.loads(data) if data else None
        finally:
            c.close()

    def create(self, path, body):
        s, b = self.u.request("POST", path, body)
        self.assertEqual(s, 201, b)

    def test_long_primitive_lists(self):
        self.create("/api/v1/namespaces/default/configmaps", {"metadata": {"name": "long"}, "data": {"a": "b"}})
        path = "/api/v1/namespaces/default/configmaps/long"
        items = ["example.com/f%d" % i for i in range(N)]
        for what, body, want in [
            ("a union in the order given",
             {"metadata": {"finalizers": items, "$setElementOrder/finalizers": items[::-1]}}, items[::-1]),
            ("half of them removed",
             {"metadata": {"$deleteFromPrimitiveList/finalizers": items[::2]}}, items[::-1][::2]),
        ]:
            s, b = self.patch(path, body)
            self.assertEqual(s, 200, (what, str(b)[:300]))
            self.assertEqual(b["metadata"]["finalizers"], want, what)
        s, b = self.patch(path, {"metadata": {"finalizers": None}})
        self.assertEqual(s, 200, str(b)[:300])
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_long_lists_merged_by_key(self):
        self.create("/api/v1/namespaces/default/podtemplates", {
            "metadata": {"name": "long"},
            "template": {"spec": {"containers": [{"name": "c", "image": "x", "env": [{"name": "e0", "value": "old"}]}]}}})
        path = "/api/v1/namespaces/default/podtemplates/long"
        names = ["e%d" % i for i in range(N)]
        for what, entries, want in [
            ("merged and added by name", [{"name": n, "value": "v"} for n in names],
             [{"name": n, "value": "v"} for n in names]),
            ("half deleted by name", [{"name": n, "$patch": "delete"} for n in names[1::2]],
             [{"name": n, "value": "v"} for n in names[::2]]),
        ]:
            s, b = self.patch(path, {"template": {"spec": {"containers": [{"name": "c", "env": entries}]}}})
            self.assertEqual(s, 200, (what, str(b)[:300]))
            self.assertEqual(b["template"]["spec"]["containers"][0]["env"], want, what)
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
