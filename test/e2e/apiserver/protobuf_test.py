"""The protobuf envelope as a client meets it on the real binary: objects,
lists and error statuses come back behind the 4-byte magic, the envelope's
fields in order with empty encoding and content type; the bytes a
GET returned are accepted back by a PUT; bodies that are empty, shorter
than the magic, without it, or the magic alone are refused with 400 and
the decoder's reason; a record inside the envelope reports the API's
protobuf error texts and skips an unknown group field whole."""
import json
import unittest

from lib.apiproc import Unicorv

PB = "application/vnd.corvane.protobuf"
MAGIC = b"cvz\x00"
CMS = "/api/v1/namespaces/envelope/configmaps"


def field(number, payload):
    """A length-delimited field (lengths here stay below 128)."""
    return bytes([number << 3 | 2, len(payload)]) + payload


def envelope(raw):
    """A ConfigMap of version v1 behind the magic, its record bytes as given."""
    type_meta = field(1, b"v1") + field(2, b"ConfigMap")
    return MAGIC + field(1, type_meta) + field(2, raw)


def fields(data):
    """The (tag byte, payload) pairs of a message of length-delimited fields."""
    out, i = [], 0
    while i < len(data):
        tag, i = data[i], i + 1
        n, shift = 0, 0
        while True:
            b, i = data[i], i + 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        out.append((tag, data[i:i + n]))
        i += n
    return out


class ProtobufTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("envelope")
            s, b = cls.u.request("POST", CMS, {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "a"},
                                               "data": {"k": "v"}})
            if s != 201:
                raise AssertionError(b)
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def raw(self, method, path, body=None, ctype=PB, accept=PB):
        c = self.u.conn()
        try:
            c.request(method, path, body=body, headers={"Content-Type": ctype, "Accept": accept})
            r = c.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            c.close()

    def test_objects_lists_and_statuses_behind_the_magic(self):
        for path, code in [(CMS + "/a", 200), (CMS, 200), (CMS + "/missing", 404)]:
            with self.subTest(path):
                s, ct, body = self.raw("GET", path)
                self.assertEqual((s, ct, body[:4]), (code, PB, MAGIC))
        s, _, body = self.raw("GET", CMS + "/missing")
        self.assertIn(b"\x12\x06Status", body)
        self.assertIn(b"NotFound", body)

    def test_an_object_is_written_as_the_envelope_with_empty_encoding_and_type(self):
        s, _, body = self.raw("GET", CMS + "/a")
        self.assertEqual(s, 200)
        got = fields(body[4:])
        self.assertEqual([tag for tag, _ in got], [0x0A, 0x12, 0x1A, 0x22])
        self.assertEqual(got[0][1], field(1, b"v1") + field(2, b"ConfigMap"))
        self.assertIn(b"\x0a\x01k\x12\x01v", got[1][1])  # the data entry inside the record
        self.assertEqual((got[2][1], got[3][1]), (b"", b""))

    def test_a_read_object_goes_back_unchanged(self):
        s, _, body = self.raw("GET", CMS + "/a")
        self.assertEqual(s, 200)
        s, _, answer = self.raw("PUT", CMS + "/a", body, accept="application/json")
        self.assertEqual(s, 200, answer)
        self.assertEqual(json.loads(answer)["data"], {"k": "v"})

    def test_a_list_from_the_store_holds_each_item_as_decoding_writes_it(self):
        # The list without a version writes the items the watch cache holds
        # from its kept bytes; a list of one name is always decoded from the
        # store and encoded whole: each item must be the same bytes.
        for name, extra in [("b", {"binaryData": {"bin": "AAEC"}}),
                            ("c", {"metadata": {"labels": {"app": "web"}, "annotations": {"n": "\u00e9\"q\""}}})]:
            body = {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name}, "data": {"k": name * 300}}
            body["metadata"].update(extra.pop("metadata", {}))
            body.update(extra)
            s, b = self.u.request("POST", CMS, body)
            self.assertIn(s, (201, 409), b)

        def items(body):
            self.assertEqual(body[:4], MAGIC)
            raw = [v for n, v in fields(body[4:]) if n == 0x12][0]
            return [v for n, v in fields(raw) if n == 0x12]

        s, _, stored = self.raw("GET", CMS)
        self.assertEqual(s, 200)
        s, _, compact = self.raw("GET", CMS, accept="application/json")
        self.assertEqual(s, 200)
        names = [i["metadata"]["name"] for i in json.loads(compact)["items"]]
        self.assertGreaterEqual(len(names), 3)
        self.assertEqual(len(items(stored)), len(names))
        for name, item in zip(names, items(stored)):
            with self.subTest(name):
                one = CMS + "?fieldSelector=metadata.name%3D" + name
                s, _, single = self.raw("GET", one)
                self.assertEqual(s, 200)
                self.assertEqual(items(single), [item])
                s, _, single = self.raw("GET", one, accept="application/json")
                self.assertEqual(s, 200)
                whole = single[single.index(b'"items":[') + 9:-len(b"]}\n")]
                self.assertIn(whole, compact)

    def test_bodies_that_are_not_envelopes(self):
        prefix = "the object provided is unrecognized (must be of type ConfigMap): "
        cases = [
            (b"", "empty data"),
            (b"cvz", "provided data does not appear to be a protobuf message, expected prefix [99 118 122 0]"),
            (b"xyz\x00abc", "provided data does not appear to be a protobuf message, expected prefix [99 118 122 0]"),
            (MAGIC, "empty body"),
        ]
        for body, reason in cases:
            with self.subTest(body):
                s, _, answer = self.raw("POST", CMS, body, accept="application/json")
                self.assertEqual(s, 400, answer)
                status = json.loads(answer)
                self.assertEqual(status["reason"], "BadRequest")
                self.assertTrue(status["message"].startswith(prefix + reason), status)

    def test_record_errors_and_unknown_groups(self):
        # The envelope names its kind, so the answer names it too.
        prefix = 'ConfigMap in version "v1" cannot be handled as a ConfigMap: '
        cases = [
            (field(1, b"\x08\x01"), "proto: wrong wireType = 0 for field Name"),
            (field(1, b"\x0c"), "proto: ObjectMeta: wiretype end group for non-group"),
            (field(1, b"\x00"), "proto: ObjectMeta: illegal tag 0 (wire type 0)"),
            (field(1, b"\x0a\x09ab"), "unexpected EOF"),
        ]
        for raw, reason in cases:
            with self.subTest(reason):
                s, _, answer = self.raw("POST", CMS, envelope(raw), accept="application/json")
                self.assertEqual(s, 400, answer)
                self.assertEqual(json.loads(answer)["message"], prefix + reason, answer)
        # Field 9 is unknown to ConfigMap: a group there, nested one deep, is skipped.
        raw = field(1, field(1, b"grouped")) + b"\x4b\x08\x01\x53\x54\x4c"
        s, _, answer = self.raw("POST", CMS, envelope(raw), accept="application/json")
        self.assertEqual(s, 201, answer)
        self.assertEqual(json.loads(answer)["metadata"]["name"], "grouped")


if __name__ == "__main__":
    unittest.main()
