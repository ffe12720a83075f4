"""The OpenAPI document of the real unicorv binary in its three forms, fetched
with curl: the protobuf form decodes (with protoc, against our model) to the
document the JSON form holds, the gzip form is the protobuf form, and each
form answers conditional GETs by its own entity tag. The Swagger UI route is
switched on here: it serves the embedded Swagger UI distribution (or, in a
build without it, our own page), listed among the root paths."""
import email.parser
import email.policy
import gzip
import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest

from lib.apiproc import Unicorv

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PROTO = "server/server/openapi/openapiv2/document.proto"
MEDIA_TYPE = "application/vnd.unicorv.openapi.v2+protobuf; revision=1"


class BinaryOpenAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.tmp = tempfile.TemporaryDirectory(prefix="openapi-bin-e2e-")
        try:
            cls.u.start("--extra-config", "apiserver.Features.EnableSwaggerUI=true")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.tmp.cleanup()

    def curl(self, path, *headers):
        """(status, headers, body) of a GET with the admin certificate."""
        out = os.path.join(self.tmp.name, "body")
        head = os.path.join(self.tmp.name, "head")
        for f in (out, head):  # curl writes no file for an empty body
            if os.path.exists(f):
                os.remove(f)
        args = ["curl", "-sS", "--cacert", self.u.cert("ca.crt"), "--cert", self.u.cert("apiserver.crt"),
                "--key", self.u.cert("apiserver.key"), "-D", head, "-o", out]
        for h in headers:
            args += ["-H", h]
        subprocess.run(args + ["https://localhost:%d%s" % (self.u.port, path)], check=True, timeout=60)
        with open(head) as f:
            lines = f.read().strip().splitlines()
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip()
        if not os.path.exists(out):
            return status, fields, b""
        with open(out, "rb") as f:
            return status, fields, f.read()

    def test_protobuf_forms_hold_the_json_document(self):
        status, jh, raw = self.curl("/swagger.json")
        self.assertEqual(status, 200)
        doc = json.loads(raw)
        status, ph, pb = self.curl("/swagger-2.0.0.pb-v1")
        self.assertEqual((status, ph["content-type"]), (200, MEDIA_TYPE))
        status, gh, gz = self.curl("/swagger-2.0.0.pb-v1.gz")
        self.assertEqual((status, gh["content-type"]), (200, "application/x-gzip"))
        self.assertNotIn("content-encoding", gh)
        self.assertEqual(gzip.decompress(gz), pb)
        self.assertEqual(gz[4:8], b"\0\0\0\0")  # no time in the gzip header

        text = subprocess.run(["protoc", "--proto_path=" + ROOT, "--decode=unicorv.openapi.v2.Document", PROTO],
                              input=pb, capture_output=True, check=True, timeout=120).stdout.decode()
        names = set(re.findall(r'^\s*name: "((?:[^"\\]|\\.)*)"$', text, re.M))
        self.assertTrue(doc["paths"])
        for p in doc["paths"]:
            self.assertIn(p, names)
        for d in doc["definitions"]:
            self.assertIn(d, names)
        ops = [op["operationId"] for item in doc["paths"].values() for m, op in item.items()
               if isinstance(op, dict) and "operationId" in op]
        self.assertEqual(sorted(re.findall(r'^\s*operation_id: "(.*)"$', text, re.M)), sorted(ops))
        self.assertRegex(text, r'(?m)^\s*swagger: "2.0"$')

    def test_query_parameters_carry_the_option_records_texts(self):
        status, _, raw = self.curl("/swagger.json")
        self.assertEqual(status, 200)
        paths = json.loads(raw)["paths"]

        def get_params(path):
            """name -> description of the GET's parameters, with those the
            path item holds for all its operations."""
            item = paths[path]
            return {p["name"]: p.get("description", "")
                    for p in item.get("parameters", []) + item["get"].get("parameters", [])}

        log = get_params("/api/v1/namespaces/{namespace}/pods/{name}/log")
        self.assertIn("follow", log)
        self.assertTrue(log["follow"])  # from the core records' texts
        self.assertTrue(log["tailLines"])
        self.assertNotIn("sinceTime", log)  # a reference to a record: not a query parameter
        pods = get_params("/api/v1/namespaces/{namespace}/pods")
        self.assertIn("labelSelector", pods)
        self.assertTrue(pods["labelSelector"])  # from the metadata group's texts
        self.assertTrue(pods["resourceVersion"])
        self.assertNotEqual(pods["labelSelector"], pods["fieldSelector"])
        # Every query parameter of a documented option record has its text.
        for path, item in paths.items():
            for method, op in item.items():
                if not isinstance(op, dict):
                    continue
                for p in item.get("parameters", []) + op.get("parameters", []):
                    if p["in"] == "query":
                        self.assertTrue(p.get("description"), "%s %s %s" % (method, path, p["name"]))

    def test_the_document_covers_the_aggregators_group(self):
        """The aggregator in front serves the document: its own group's paths
        beside the core server's, every reference resolving."""
        status, _, raw = self.curl("/swagger.json")
        self.assertEqual(status, 200)
        doc = json.loads(raw)
        prefix = "/apis/apiregistration.cvz.internal/v1beta1"
        item = doc["paths"][prefix + "/apiservices/{name}/status"]
        self.assertIn("put", item)
        self.assertIn(prefix + "/watch/apiservices", doc["paths"])
        self.assertIn("/api/v1/namespaces/{namespace}/pods/{name}", doc["paths"])
        refs = set(re.findall(r'"\$ref":\s*"#/definitions/([^"]+)"', raw.decode()))
        self.assertTrue(any("APIService" in r for r in refs), sorted(refs)[:5])
        for r in refs:
            self.assertIn(r, doc["definitions"])

    def test_each_form_has_its_tag_and_answers_304(self):
        tags = set()
        for path in ["/swagger.json", "/swagger-2.0.0.pb-v1", "/swagger-2.0.0.pb-v1.gz"]:
            status, h, body = self.curl(path)
            tag = h["etag"]
            self.assertEqual(tag, '"%s"' % hashlib.sha512(body).hexdigest().upper(), path)
            tags.add(tag)
            self.assertIn("last-modified", h)
            status, _, body = self.curl(path, "If-None-Match: " + tag)
            self.assertEqual((status, body), (304, b""), path)
            status, _, _ = self.curl(path, "If-None-Match: \"other\"")
            self.assertEqual(status, 200, path)
        self.assertEqual(len(tags), 3)

    def test_swagger_ui_page(self):
        status, _, body = self.curl("/")
        self.assertIn("/swagger-ui/", json.loads(body)["paths"])
        dist = os.path.join(ROOT, "third_party", "swagger-ui")
        if not os.path.exists(os.path.join(dist, "VERSION")):
            status, h, body = self.curl("/swagger-ui/")
            self.assertEqual((status, h["content-type"]), (200, "text/html; charset=utf-8"))
            self.assertIn(b'fetch("/swagger.json"', body)
            self.assertEqual(self.curl("/swagger-ui/swagger-ui-bundle.js")[0], 404)
            return
        # What a browser loads: the page, the files it names (byte for byte
        # the distribution's), and an initializer pointing at this server.
        status, h, page = self.curl("/swagger-ui/")
        self.assertEqual((status, h["content-type"]), (200, "text/html; charset=utf-8"))
        names = re.findall(rb'(?:src|href)="(?:\./)?([^"/]+)"', page)
        self.assertIn(b"swagger-ui-bundle.js", names)
        for name in names:
            status, h, body = self.curl("/swagger-ui/" + name.decode())
            self.assertEqual(status, 200, name)
            self.assertEqual(h["x-content-type-options"], "nosniff")
            if name == b"swagger-initializer.js":
                self.assertIn(b'url: "/swagger.json"', body)
                self.assertIn(b"validatorUrl: null", body)
            else:
                with open(os.path.join(dist, name.decode()), "rb") as f:
                    self.assertEqual(body, f.read(), name)
        self.assertEqual(self.curl("/swagger-ui/swagger-ui-bundle.js")[1]["content-type"],
                         "text/javascript; charset=utf-8")
        for missing in ("/swagger-ui/VERSION", "/swagger-ui/swagger-ui.js.map", "/swagger-ui/%2e%2e/swagger.json"):
            self.assertEqual(self.curl(missing)[0], 404, missing)

    def test_byte_range_of_the_protobuf_form(self):
        _, _, pb = self.curl("/swagger-2.0.0.pb-v1")
        status, h, part = self.curl("/swagger-2.0.0.pb-v1", "Range: bytes=10-19")
        self.assertEqual((status, part), (206, pb[10:20]))
        self.assertEqual(h["content-range"], "bytes 10-19/%d" % len(pb))

    def test_several_byte_ranges_answer_one_multipart_body(self):
        _, _, doc = self.curl("/swagger.json")
        self.assertEqual(json.loads(doc)["info"]["title"], "Corvane")
        status, h, body = self.curl("/swagger.json", "Range: bytes=0-4,10-19")
        self.assertEqual(status, 206)
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + h["content-type"].encode() + b"\r\n\r\n" + body)
        self.assertEqual(msg.get_content_type(), "multipart/byteranges")
        parts = [(p["Content-Range"], p["Content-Type"], p.get_payload(decode=True)) for p in msg.iter_parts()]
        self.assertEqual(parts, [("bytes 0-4/%d" % len(doc), "application/json", doc[0:5]),
                                 ("bytes 10-19/%d" % len(doc), "application/json", doc[10:20])])
        # Together more bytes than the form holds: the whole form.
        status, _, whole = self.curl("/swagger.json", "Range: bytes=0-,0-")
        self.assertEqual((status, whole), (200, doc))


if __name__ == "__main__":
    unittest.main()
