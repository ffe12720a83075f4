"""Tables from the real binary: a client asking for the table form of pods
gets the pod printer's columns (wide ones included) and one row per pod, for
the list and for a single pod alike; kinds with printed rows answer their
own columns, plain stores without printed rows answer the default name
and creation-time table, and storages without a table operation are
refused with 406."""
import json
import unittest

from lib.apiproc import Unicorv

TABLE = "application/json;as=Table;v=v1alpha1;g=meta.cvz.internal"
POD_COLUMNS = ["Name", "Ready", "Status", "Restarts", "Age", "IP", "Node"]


class TablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("tables")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def table(self, path):
        c = self.u.conn()
        try:
            c.request("GET", path, headers={"Accept": TABLE})
            r = c.getresponse()
            return r.status, json.loads(r.read())
        finally:
            c.close()

    def test_pods_answer_the_pod_printers_columns(self):
        pods = "/api/v1/namespaces/tables/pods"
        for name in ("p1", "p2"):
            s, b = self.u.request("POST", pods, {
                "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                "spec": {"containers": [{"name": "c", "image": "img"}, {"name": "d", "image": "img"}]}})
            self.assertEqual(s, 201, b)
        s, got = self.table(pods)
        self.assertEqual(s, 200, got)
        self.assertEqual(got["kind"], "Table")
        self.assertEqual([c["name"] for c in got["columnDefinitions"]], POD_COLUMNS)
        self.assertEqual([c["priority"] for c in got["columnDefinitions"]], [0, 0, 0, 0, 0, 1, 1])
        self.assertEqual([r["cells"][:4] for r in got["rows"]],
                         [["p1", "0/2", "Pending", 0], ["p2", "0/2", "Pending", 0]])
        # Not scheduled: no address and no node yet.
        self.assertEqual([r["cells"][5:] for r in got["rows"]], [["<none>", "<none>"]] * 2)
        # The row's object is the pod's metadata (the default table options).
        self.assertEqual(got["rows"][0]["object"]["metadata"]["name"], "p1")

        s, one = self.table(pods + "/p2")
        self.assertEqual(s, 200, one)
        self.assertEqual([c["name"] for c in one["columnDefinitions"]], POD_COLUMNS)
        self.assertEqual(len(one["rows"]), 1)
        self.assertEqual(one["rows"][0]["cells"][:3], ["p2", "0/2", "Pending"])

    def test_kinds_with_printed_rows_and_a_kind_without_a_table(self):
        s, got = self.table("/api/v1/namespaces/default/endpoints")
        self.assertEqual(s, 200, got)
        self.assertEqual([c["name"] for c in got["columnDefinitions"]], ["NAME", "ENDPOINTS", "AGE"])
        self.assertIn("corvane", [r["cells"][0] for r in got["rows"]])

    def test_the_default_table_and_storages_without_one(self):
        # Plain stores without printed rows: name and creation time.
        for path in ("/apis/extensions/v1beta1/podsecuritypolicies",
                     "/apis/extensions/v1beta1/thirdpartyresources"):
            with self.subTest(path=path):
                s, got = self.table(path)
                self.assertEqual(s, 200, got)
                self.assertEqual([c["name"] for c in got["columnDefinitions"]], ["Name", "Created At"])
        # Storages whose operations include no table conversion.
        for path in ("/api/v1/namespaces", "/api/v1/namespaces/default/services",
                     "/api/v1/componentstatuses",
                     "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles",
                     "/apis/rbac.authorization.cvz.internal/v1beta1/namespaces/default/rolebindings"):
            with self.subTest(path=path):
                s, got = self.table(path)
                self.assertEqual((s, got["reason"]), (406, "NotAcceptable"), got)


if __name__ == "__main__":
    unittest.main()
