"""The OpenAPI document of a server with real registries, read over TLS with
Python's standard library: a definition for every served kind, a path for
every route the discovery documents promise, the entity tag and 304, the
table form of the registries, and the Swagger UI a browser loads."""
import hashlib
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import unittest

TOKEN = "e2e-openapi-token"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
T = 30


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="openapi-e2e-")
        self.errlog = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen([os.environ["OPENAPI_BIN"], self.dir, TOKEN], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errlog, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: %r\n%s" % (line, self.log()))
        self.port = int(line.split()[1])
        self.ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "tls.crt"))

    def log(self):
        with open(os.path.join(self.dir, "log")) as f:
            return f.read()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=T)
        self.proc.stdout.close()
        self.errlog.close()
        shutil.rmtree(self.dir)

    def request(self, method, path, body=None, headers=None):
        h = {"Authorization": "Bearer " + TOKEN}
        h.update(headers or {})
        if body is not None:
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=T)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def json(self, path):
        status, _, body = self.request("GET", path)
        if status != 200:
            raise AssertionError("%s: %d %s" % (path, status, body))
        return json.loads(body)


class OpenAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        status, cls.headers, cls.raw = cls.server.request("GET", "/swagger.json")
        assert status == 200, (status, cls.raw, cls.server.log())
        cls.doc = json.loads(cls.raw)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def served(self):
        """(group, version, prefix, resource) of every resource discovery lists."""
        out = []
        # The core group is installed here without its "/api" listing.
        for v in ["v1"]:
            for r in self.server.json("/api/" + v)["resources"]:
                out.append(("", v, "/api/" + v, r))
        for g in self.server.json("/apis")["groups"]:
            for v in g["versions"]:
                for r in self.server.json("/apis/" + v["groupVersion"])["resources"]:
                    out.append((g["name"], v["version"], "/apis/" + v["groupVersion"], r))
        return out

    def test_document_header(self):
        self.assertEqual(self.doc["swagger"], "2.0")
        self.assertEqual(self.doc["info"], {"title": "Generic API Server", "version": "v0.0.1"})
        self.assertEqual(self.headers["Content-Type"], "application/json")

    def test_every_served_kind_has_a_definition(self):
        described = {}
        for name, schema in self.doc["definitions"].items():
            for gvk in schema.get("x-corvane-group-version-kind", []):
                described[(gvk["group"], gvk["version"], gvk["kind"])] = name
        kinds = {(g, v, r["kind"]) for g, v, _, r in self.served()}
        self.assertIn(("", "v1", "Pod"), kinds)
        for k in kinds:
            self.assertIn(k, described, "no definition for %s" % (k,))
        pod = self.doc["definitions"][described[("", "v1", "Pod")]]
        self.assertEqual(pod["properties"]["metadata"]["$ref"],
                         "#/definitions/internal.cvz.machinery.pkg.apis.meta.v1.ObjectMeta")
        meta = self.doc["definitions"]["internal.cvz.machinery.pkg.apis.meta.v1.ObjectMeta"]
        self.assertEqual(meta["properties"]["creationTimestamp"]["$ref"],
                         "#/definitions/internal.cvz.machinery.pkg.apis.meta.v1.Time")
        self.assertEqual(self.doc["definitions"]["internal.cvz.machinery.pkg.apis.meta.v1.Time"],
                         {"type": "string", "format": "date-time"})
        # Every reference resolves.
        refs = set()

        def walk(v):
            if isinstance(v, dict):
                if "$ref" in v:
                    refs.add(v["$ref"])
                for x in v.values():
                    walk(x)
            elif isinstance(v, list):
                for x in v:
                    walk(x)
        walk(self.doc)
        for ref in refs:
            self.assertIn(ref[len("#/definitions/"):], self.doc["definitions"], ref)

    def test_every_route_has_a_path_and_operation(self):
        paths = self.doc["paths"]
        for g, v, prefix, r in self.served():
            name = r["name"]
            resource, _, sub = name.partition("/")
            scope = prefix + ("/namespaces/{namespace}/" if r["namespaced"] else "/") + resource
            item = scope + "/{name}" + ("/" + sub if sub else "")
            for verb in r["verbs"]:
                path, method = {"get": (item, "get"), "update": (item, "put"), "patch": (item, "patch"),
                                "delete": (item, "delete"), "create": (scope if not sub else item, "post"),
                                "list": (scope, "get"), "deletecollection": (scope, "delete"),
                                "watch": (prefix + "/watch" + item[len(prefix):], "get")}[verb]
                self.assertIn(path, paths, "%s %s" % (name, verb))
                op = paths[path][method]
                self.assertEqual(op["x-corvane-group-version-kind"]["version"], v, path)
                self.assertEqual(op["schemes"], ["https"])
                self.assertIn("401", op["responses"])
        read = paths["/api/v1/namespaces/{namespace}/pods/{name}"]
        self.assertEqual(read["get"]["operationId"], "readCoreV1NamespacedPod")
        self.assertEqual(read["get"]["tags"], ["core_v1"])
        self.assertEqual(read["get"]["x-corvane-action"], "get")
        self.assertEqual({(p["name"], p["in"]) for p in read["parameters"]},
                         {("name", "path"), ("namespace", "path"), ("pretty", "query")})
        create = paths["/apis/apps/v1beta1/namespaces/{namespace}/statefulsets"]["post"]
        self.assertEqual(create["x-corvane-action"], "post")
        body = [p for p in create["parameters"] if p["in"] == "body"]
        self.assertEqual(body[0]["schema"]["$ref"], "#/definitions/internal.cvz.corvane.pkg.apis.apps.v1beta1.StatefulSet")
        # The catch-all proxy path loses its mark.
        self.assertIn("/api/v1/namespaces/{namespace}/pods/{name}/proxy/{path}", paths)

    def test_discovery_operations_document_their_answers(self):
        meta = "#/definitions/internal.cvz.machinery.pkg.apis.meta.v1."
        seen = set()
        for path, item in self.doc["paths"].items():
            op = item.get("get", {}).get("operationId", "")
            m = re.match(r"get\w*?(APIVersions|APIGroup|APIResources)$", op)
            if not m:
                continue
            kind = {"APIGroup": "APIGroup", "APIResources": "APIResourceList",
                    "APIVersions": "APIGroupList" if path.rstrip("/") == "/apis" else "APIVersions"}[m.group(1)]
            self.assertEqual(item["get"]["responses"]["200"]["schema"]["$ref"], meta + kind, path)
            seen.add(kind)
        self.assertTrue({"APIGroupList", "APIResourceList"} <= seen, seen)

    def test_swagger_listing(self):
        listing = self.server.json("/swaggerapi")
        self.assertEqual(listing["swaggerVersion"], "1.2")
        roots = [a["path"] for a in listing["apis"]]
        self.assertIn("/api/v1", roots)
        self.assertIn("/apis/apps/v1beta1", roots)
        self.assertFalse([p for p in self.doc["paths"] if p.startswith("/swaggerapi")])
        core = self.server.json("/swaggerapi/api/v1")
        self.assertEqual((core["swaggerVersion"], core["resourcePath"]), ("1.2", "/api/v1"))
        apis = {a["path"]: a for a in core["apis"]}
        ops = {o["method"]: o for o in apis["/api/v1/namespaces/{namespace}/pods"]["operations"]}
        self.assertEqual(ops["GET"]["nickname"], "listNamespacedPod")
        self.assertEqual(ops["GET"]["type"], "v1.PodList")
        self.assertEqual(ops["GET"]["responseMessages"], [{"code": 200, "message": "OK", "responseModel": "v1.PodList"}])
        self.assertIn({"type": "v1.Pod", "paramType": "body", "name": "body", "description": "", "required": True,
                       "allowMultiple": False}, ops["POST"]["parameters"])
        pod = core["models"]["v1.Pod"]
        self.assertEqual(pod["properties"]["metadata"], {"$ref": "v1.ObjectMeta"})
        self.assertEqual(core["models"]["v1.ObjectMeta"]["properties"]["creationTimestamp"],
                         {"type": "string", "format": "date-time"})
        self.assertEqual(core["models"]["v1.PodList"]["properties"]["items"],
                         {"type": "array", "items": {"$ref": "v1.Pod"}})

    def test_swagger_ui_a_browser_loads(self):
        """The page and every file it names, byte for byte the fetched
        distribution's, with an initializer that points at this server's
        document; names outside the distribution are 404, and the page needs
        the caller's credentials like any other path."""
        dist = os.path.join(ROOT, "third_party", "swagger-ui")
        status, h, page = self.server.request("GET", "/swagger-ui/")
        self.assertEqual((status, h["Content-Type"]), (200, "text/html; charset=utf-8"))
        if not os.path.exists(os.path.join(dist, "VERSION")):
            self.assertIn(b'fetch("/swagger.json"', page)  # a build without the distribution
            return
        names = re.findall(rb'(?:src|href)="(?:\./)?([^"/]+)"', page)
        self.assertIn(b"swagger-ui-bundle.js", names)
        self.assertIn(b"swagger-initializer.js", names)
        for name in names:
            status, h, body = self.server.request("GET", "/swagger-ui/" + name.decode())
            self.assertEqual(status, 200, name)
            self.assertEqual(h["X-Content-Type-Options"], "nosniff", name)
            if name == b"swagger-initializer.js":
                self.assertEqual(h["Content-Type"], "text/javascript; charset=utf-8")
                self.assertIn(b'url: "/swagger.json"', body)
                self.assertIn(b"validatorUrl: null", body)
                continue
            with open(os.path.join(dist, name.decode()), "rb") as f:
                self.assertEqual(body, f.read(), name)
        for path in ("/swagger-ui/LICENSE", "/swagger-ui/NOTICE"):
            self.assertEqual(self.server.request("GET", path)[0], 200, path)
        for path in ("/swagger-ui/VERSION", "/swagger-ui/swagger-ui.js.map", "/swagger-ui/%2e%2e/swagger.json",
                     "/swagger-ui"):
            self.assertEqual(self.server.request("GET", path)[0], 404, path)
        conn = http.client.HTTPSConnection("127.0.0.1", self.server.port, context=self.server.ctx, timeout=T)
        try:
            conn.request("GET", "/swagger-ui/")
            self.assertEqual(conn.getresponse().status, 401)
        finally:
            conn.close()

    def test_entity_tag_and_conditional_get(self):
        tag = self.headers["Etag"]
        self.assertEqual(tag, '"%s"' % hashlib.sha512(self.raw).hexdigest().upper())
        status, _, body = self.server.request("GET", "/swagger.json", headers={"If-None-Match": tag})
        self.assertEqual((status, body), (304, b""))
        status, headers, body = self.server.request("GET", "/swagger-2.0.0.json")
        self.assertEqual((status, headers["Etag"], body), (200, tag, self.raw))

    def test_registries_answer_their_kinds_table(self):
        table = "application/json;as=Table;v=v1alpha1;g=meta.cvz.internal"
        cases = [
            ("/api/v1/namespaces/default/configmaps",
             {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "cfg"}, "data": {"a": "1", "b": "2"}},
             ["NAME", "DATA", "AGE"], ["cfg", "2"]),
            ("/api/v1/namespaces/default/secrets",
             {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "tok"}, "type": "Opaque",
              "data": {"k": "dg=="}},
             ["NAME", "TYPE", "DATA", "AGE"], ["tok", "Opaque", "1"]),
            ("/apis/apps/v1beta1/namespaces/default/statefulsets",
             {"apiVersion": "apps/v1beta1", "kind": "StatefulSet", "metadata": {"name": "db"},
              "spec": {"replicas": 2, "serviceName": "db",
                       "template": {"metadata": {"labels": {"app": "db"}},
                                    "spec": {"containers": [{"name": "c", "image": "img"}]}}}},
             ["NAME", "DESIRED", "CURRENT", "AGE", "CONTAINER(S)", "IMAGE(S)", "SELECTOR"], ["db", "2", "0"]),
        ]
        for path, body, header, first_cells in cases:
            with self.subTest(path=path):
                status, _, raw = self.server.request("POST", path, body)
                self.assertEqual(status, 201, raw)
                for target in (path, path + "/" + body["metadata"]["name"]):
                    status, _, raw = self.server.request("GET", target, headers={"Accept": table})
                    self.assertEqual(status, 200, raw)
                    got = json.loads(raw)
                    self.assertEqual(got["kind"], "Table")
                    self.assertEqual([c["name"] for c in got["columnDefinitions"]], header)
                    self.assertEqual(len(got["rows"]), 1)
                    self.assertEqual(got["rows"][0]["cells"][:len(first_cells)], first_cells)
