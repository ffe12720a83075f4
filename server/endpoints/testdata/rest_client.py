"""Drives the REST routes of a served group version with the standard
library only: every verb, the three patch types, both watch framings and
the exact error bodies. Prints "ok" when every check passed."""
import http.client
import json
import struct
import sys

host, port = sys.argv[1].rsplit(":", 1)


def call(method, path, body=None, ctype=None, accept=None):
    c = http.client.HTTPConnection(host, int(port), timeout=30)
    headers = {}
    if ctype:
        headers["Content-Type"] = ctype
    if accept:
        headers["Accept"] = accept
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Content-Type"), data


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


pods = "/api/v1/namespaces/default/pods"
pod = json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web"},
                  "spec": {"containers": [{"name": "c", "image": "nginx"}]}})

s, t, b = call("POST", pods, pod, "application/json")
check(s == 201, "create: %d %s" % (s, b))
check(json.loads(b)["metadata"]["selfLink"] == pods + "/web", "self link")

s, t, b = call("POST", pods, pod, "application/json")
check(s == 409 and json.loads(b)["reason"] == "AlreadyExists", "second create: %d" % s)

s, t, b = call("GET", pods + "/web", accept="application/yaml")
check(s == 200 and t == "application/yaml" and b'name: web\n' in b, "yaml get: %s" % b)

s, t, b = call("GET", pods + "/web", accept="application/vnd.corvane.protobuf")
check(s == 200 and b.startswith(b"cvz\x00"), "protobuf get")

s, t, b = call("GET", pods + "/web", accept="text/html")
check(s == 406, "406")
check(json.loads(b)["message"] == "only the following media types are accepted: application/json, "
      "application/yaml, application/vnd.corvane.protobuf", "406 body: %s" % b)

s, t, b = call("POST", pods, "hello", "text/plain")
check(s == 415 and json.loads(b)["reason"] == "UnsupportedMediaType", "415: %s" % b)

s, t, b = call("GET", pods + "/missing")
check(s == 404 and json.loads(b) == {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                     "message": "pods \"missing\" not found", "reason": "NotFound",
                                     "details": {"name": "missing", "kind": "pods"}, "code": 404}, "404: %s" % b)

s, t, b = call("PATCH", pods + "/web", json.dumps({"metadata": {"labels": {"a": "1"}}}),
               "application/merge-patch+json")
check(s == 200 and json.loads(b)["metadata"]["labels"] == {"a": "1"}, "merge patch: %s" % b)
s, t, b = call("PATCH", pods + "/web", json.dumps([{"op": "add", "path": "/metadata/labels/b", "value": "2"}]),
               "application/json-patch+json")
check(s == 200 and json.loads(b)["metadata"]["labels"] == {"a": "1", "b": "2"}, "json patch: %s" % b)
s, t, b = call("PATCH", pods + "/web", json.dumps({"spec": {"containers": [{"name": "d", "image": "redis"}]}}),
               "application/strategic-merge-patch+json")
check(s == 200 and len(json.loads(b)["spec"]["containers"]) == 2, "strategic patch: %s" % b)

s, t, b = call("PUT", pods + "/other", pod, "application/json")
check(s == 400, "put with another name: %d" % s)

s, t, b = call("GET", "/api/v1/watch/namespaces/default/pods")
check(s == 200 and t == "application/json", "json watch: %d %s" % (s, t))
lines = b.decode().splitlines()
check(len(lines) == 2 and json.loads(lines[0])["type"] == "ADDED", "json watch lines: %r" % b)

s, t, b = call("GET", pods + "?watch=true", accept="application/vnd.corvane.protobuf;stream=watch")
check(s == 200 and t == "application/vnd.corvane.protobuf;stream=watch", "protobuf watch: %s" % t)
frames = 0
while b:
    (n,) = struct.unpack(">I", b[:4])
    b = b[4 + n:]
    frames += 1
check(frames == 2, "protobuf frames: %d" % frames)

s, t, b = call("GET", "/api/v1")
check(s == 200 and json.loads(b)["kind"] == "APIResourceList" and "apiVersion" not in json.loads(b), "discovery")

s, t, b = call("DELETE", pods + "/web")
check(s == 200, "delete: %d" % s)
s, t, b = call("GET", pods)
check(s == 200 and json.loads(b)["items"] == [], "empty list: %s" % b)
print("ok")
