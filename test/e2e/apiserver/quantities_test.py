"""Resource quantities as a client writes and reads them on the real
binary: each text is parsed, stored and printed back in its canonical form
(a text already canonical comes back as written), bare JSON numbers are
accepted, and texts that are not quantities are refused with 400."""
import json
import unittest

from lib.apiproc import Unicorv

LRS = "/api/v1/namespaces/amounts/limitranges"

# (written, read back)
CANONICAL = [
    ("0", "0"), ("100m", "100m"), ("0.1", "100m"), (".5", "500m"), ("1.5", "1500m"), ("1.500", "1.500"),
    ("1000", "1k"), ("1500", "1500"), ("2k", "2k"), ("-1.5", "-1500m"), ("01", "01"), ("5.", "5."),
    # Finer than thousandths: rounded away from zero to whole thousandths
    # when the versioned object is defaulted.
    ("1n", "1m"), ("0.0000000001", "1m"), ("-0.0000000001", "-1m"), ("1.5m", "2m"), ("-1.5m", "-2m"),
    ("1e-10", "1e-3"), ("1e-7", "1e-3"), ("1e3", "1e3"), ("1E3", "1E3"),
    ("1000e0", "1e3"), ("1.5e3", "1500"), ("2.5e-1", "250e-3"), ("1e4", "10e3"),
    ("1e20", "100e18"), ("1Ki", "1Ki"), ("+1Ki", "+1Ki"), ("8Ki", "8Ki"),
    ("1024Ki", "1Mi"), ("100Mi", "100Mi"), ("1.5Gi", "1536Mi"), ("0.5Mi", "512Ki"), ("0.5Ki", "512"),
    ("-0.5Ki", "-512"), ("1.1Ki", "1126400m"), ("5Pi", "5Pi"), ("7Ei", "7Ei"), ("8Ei", "9223372036854775807"),
    ("123456789012Ki", "123456789012Ki"), ("1234567890123456789", "1234567890123456789"), ("-", "0"),
    ("Ki", "0"), ("e3", "0"),
]


class QuantitiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("amounts")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def limit_range(self, name, amounts):
        return {"apiVersion": "v1", "kind": "LimitRange", "metadata": {"name": name},
                "spec": {"limits": [{"type": "team-a/custom", "max": amounts}]}}

    def test_canonical_forms_survive_storage(self):
        amounts = {"example.com/q%d" % i: text for i, (text, _) in enumerate(CANONICAL)}
        s, b = self.u.request("POST", LRS, self.limit_range("canonical", amounts))
        self.assertEqual(s, 201, b)
        s, b = self.u.request("GET", LRS + "/canonical")
        self.assertEqual(s, 200, b)
        got = b["spec"]["limits"][0]["max"]
        for i, (text, want) in enumerate(CANONICAL):
            with self.subTest(text):
                self.assertEqual(got["example.com/q%d" % i], want)

    def test_json_forms(self):
        body = json.dumps(self.limit_range("numbers", {})).replace(
            '"max": {}', '"max": {"example.com/a": 1.5, "example.com/b": " 2 ", "example.com/c": 3}')
        c = self.u.conn()
        try:
            c.request("POST", LRS, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            answer = json.loads(r.read())
        finally:
            c.close()
        self.assertEqual(r.status, 201, answer)
        self.assertEqual(answer["spec"]["limits"][0]["max"],
                         {"example.com/a": "1500m", "example.com/b": "2", "example.com/c": "3"})

    def test_texts_that_are_not_quantities(self):
        form = "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"
        numeric = "unable to parse numeric part of quantity"
        suffix = "unable to parse quantity's suffix"
        cases = [("", form), ("abc", form), ("1.5.5", form), ("1e3.5", form), (".Pi", numeric), ("1Qi", form), ("1 Ki", form),
                 ("--1", suffix), ("1e", suffix), ("\u00e9", form)]
        for i, (text, why) in enumerate(cases):
            with self.subTest(text):
                s, b = self.u.request("POST", LRS, self.limit_range("bad%d" % i, {"example.com/x": text}))
                self.assertEqual(s, 400, b)
                self.assertEqual(b["reason"], "BadRequest", b)
                self.assertTrue(b["message"].endswith(why), b["message"])


if __name__ == "__main__":
    unittest.main()
