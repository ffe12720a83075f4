"""End-to-end tests of the cluster API server inside the real unicorv binary,
driven by Python's standard library and curl."""
import http.client
import json
import subprocess
import threading
import unittest

from lib.apiproc import Unicorv
from lib.ports import reserve_port

POD = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web"},
       "spec": {"automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}}


def _varint(b, i):
    v, shift = 0, 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7f) << shift
        if not c & 0x80:
            return v, i
        shift += 7


def proto_fields(b):
    """The top-level (number, bytes) fields of a protobuf record; length-
    delimited ones only (a varint field gives None)."""
    out, i = [], 0
    while i < len(b):
        key, i = _varint(b, i)
        wire = key & 7
        if wire == 2:
            n, i = _varint(b, i)
            out.append((key >> 3, b[i:i + n]))
            i += n
        elif wire == 0:
            _, i = _varint(b, i)
            out.append((key >> 3, None))
        else:
            raise ValueError("unexpected wire type %d" % wire)
    return out


class InsecurePortTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)

    def test_loopback_only_and_everyone_is_the_superuser(self):
        port = reserve_port()
        self.u.start("--extra-config", "apiserver.InsecureServing.BindPort=%d" % port)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/api/v1/namespaces/default")
        r = c.getresponse()
        self.assertEqual(r.status, 200, r.read())
        self.u.interrupt()

        # Off the host it is refused, and the component keeps retrying.
        self.u.start("--extra-config", "apiserver.InsecureServing.BindPort=%d" % port,
                     "--extra-config", "apiserver.InsecureServing.BindAddress=0.0.0.0",
                     ready="must be a loopback address")
        self.u.interrupt()


class APIServerTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.u.start()

    def test_serves_the_cluster_api_with_its_bootstrap_objects(self):
        u = self.u
        status, body = u.request("GET", "/healthz")
        self.assertEqual((status, body), (200, "ok"))
        # Without credentials: curl, with the generated authority trusted.
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", u.cert("ca.crt"),
                               "https://localhost:%d/api" % u.port], capture_output=True, text=True).stdout
        self.assertEqual(code, "401")

        status, body = u.request("GET", "/api")
        self.assertEqual(body["versions"], ["v1"])
        groups = [g["name"] for g in u.request("GET", "/apis")[1]["groups"]]
        # The aggregator's own group first, then the rest by priority.
        self.assertEqual(groups, ["apiregistration.cvz.internal", "extensions", "apps", "authentication.cvz.internal",
                                  "authorization.cvz.internal", "autoscaling", "batch", "certificates.cvz.internal",
                                  "networking.cvz.internal", "policy", "rbac.authorization.cvz.internal",
                                  "settings.cvz.internal", "storage.cvz.internal",
                                  "admissionregistration.cvz.internal", "apiextensions.cvz.internal"])
        core = u.wait_for("/apis/apiregistration.cvz.internal/v1beta1/apiservices/v1.")
        self.assertEqual((core["spec"]["groupPriorityMinimum"], core["spec"]["versionPriority"]), (18000, 1))

        names = lambda b: sorted(i["metadata"]["name"] for i in b["items"])  # noqa: E731
        u.wait_for("/api/v1/namespaces",
                   lambda s, b: s == 200 and names(b) == ["corv-public", "corv-system", "default"])
        svc = u.wait_for("/api/v1/namespaces/default/services/corvane")
        self.assertEqual(svc["spec"]["clusterIP"], "10.0.0.1")
        self.assertEqual(svc["spec"]["type"], "ClusterIP")
        self.assertEqual([(p["name"], p["port"], p["targetPort"]) for p in svc["spec"]["ports"]],
                         [("https", 443, u.port)])
        self.assertEqual(svc["metadata"]["labels"], {"component": "apiserver", "provider": "corvane"})
        ep = u.wait_for("/api/v1/namespaces/default/endpoints/corvane")
        self.assertEqual(len(ep["subsets"]), 1)
        self.assertEqual([(p["name"], p["port"]) for p in ep["subsets"][0]["ports"]], [("https", u.port)])

        cm = u.wait_for("/api/v1/namespaces/corv-system/configmaps/extension-apiserver-authentication")
        self.assertEqual(list(cm["data"]), ["client-ca-file"])
        with open(u.cert("ca.crt")) as f:
            self.assertEqual(cm["data"]["client-ca-file"], f.read())
        rbac = "/apis/rbac.authorization.cvz.internal/v1beta1"
        role = u.wait_for(rbac + "/clusterroles/cluster-admin")
        self.assertIn("*", role["rules"][0]["verbs"])
        u.wait_for(rbac + "/clusterrolebindings/cluster-admin")
        u.wait_for("/healthz", lambda s, b: s == 200 and b == "ok")

        # The API document describes the served routes and their types.
        status, doc = u.request("GET", "/swagger.json")
        self.assertEqual(status, 200)
        self.assertIsInstance(doc, dict, "not JSON: %r" % (doc,)[:200])
        self.assertEqual(doc["swagger"], "2.0")
        pods = doc["paths"]["/api/v1/namespaces/{namespace}/pods"]
        self.assertEqual(sorted(m for m in pods if m != "parameters"), ["delete", "get", "post"])
        pod = [k for k in doc["definitions"] if k.endswith(".v1.Pod")]
        self.assertEqual(len(pod), 1, pod)
        self.assertEqual(pods["post"]["responses"]["200"]["schema"]["$ref"], "#/definitions/" + pod[0])
        self.assertIn("401", pods["get"]["responses"])

        # A delete whose body is not delete options is refused as the
        # client's error, and deletes nothing.
        cms = "/api/v1/namespaces/default/configmaps"
        status, body = u.request("POST", cms, {"metadata": {"name": "kept"}, "data": {"a": "b"}})
        self.assertEqual(status, 201, body)
        for bad in ['{"gracePeriodSeconds":', '{"gracePeriodSeconds":"soon"}', '[1,2]',
                    '{"kind":"Pod","apiVersion":"v1","metadata":{"name":"kept"}}']:
            for path in (cms + "/kept", cms):
                c = u.conn()
                c.request("DELETE", path, body=bad, headers={"Content-Type": "application/json"})
                r = c.getresponse()
                answer = json.loads(r.read())
                c.close()
                self.assertEqual((r.status, answer["code"], answer["reason"]), (400, 400, "BadRequest"),
                                 (path, bad, answer))
        self.assertEqual(u.request("GET", cms + "/kept")[0], 200)

        # A JSON patch of a member that is not there names it, the same way
        # on every call, and changes nothing.
        status, body = u.request("POST", cms, {"metadata": {"name": "a"}, "data": {"key": "v"}})
        self.assertEqual(status, 201, body)
        for _ in range(2):
            c = u.conn()
            c.request("PATCH", cms + "/a", body='[{"op":"replace","path":"/data/nokey","value":"1"}]',
                      headers={"Content-Type": "application/json-patch+json"})
            r = c.getresponse()
            answer = json.loads(r.read())
            c.close()
            self.assertEqual((r.status, answer["code"], answer["reason"], answer["message"]),
                             (400, 400, "BadRequest", 'missing member "nokey"'))
        self.assertEqual(u.request("GET", cms + "/a")[1]["data"], {"key": "v"})

        # Only the secure port; no plain-HTTP listener.
        listening = u.listening_ports()
        self.assertIn(u.port, listening)
        self.assertNotIn(8080, listening)

    def test_custom_resources_and_api_services(self):
        u = self.u
        crd = {"apiVersion": "apiextensions.cvz.internal/v1beta1", "kind": "CustomResourceDefinition",
               "metadata": {"name": "widgets.example.com"},
               "spec": {"group": "example.com", "version": "v1", "scope": "Namespaced",
                        "names": {"plural": "widgets", "singular": "widget", "kind": "Widget",
                                  "listKind": "WidgetList"}}}
        defs = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions"
        status, body = u.request("POST", defs, crd)
        self.assertEqual(status, 201, body)
        established = lambda s, b: s == 200 and any(  # noqa: E731
            c["type"] == "Established" and c["status"] == "True" for c in (b.get("status") or {}).get("conditions") or [])
        u.wait_for(defs + "/widgets.example.com", established)
        # The definition's group gets a local APIService and is listed in
        # the aggregated discovery.
        local = u.wait_for("/apis/apiregistration.cvz.internal/v1beta1/apiservices/v1.example.com")
        self.assertEqual((local["spec"]["group"], local["spec"]["version"]), ("example.com", "v1"))
        self.assertIsNone(local["spec"].get("service"))
        listed = u.wait_for("/apis", lambda s, b: s == 200 and "example.com" in [g["name"] for g in b["groups"]])
        group = [g for g in listed["groups"] if g["name"] == "example.com"][0]
        self.assertEqual([v["groupVersion"] for v in group["versions"]], ["example.com/v1"])
        widgets = "/apis/example.com/v1/namespaces/default/widgets"
        widget = {"apiVersion": "example.com/v1", "kind": "Widget", "metadata": {"name": "w1"}, "spec": {"size": 3}}
        u.wait_for(widgets, method="POST", body=widget, check=lambda s, b: s == 201)
        status, items = u.request("GET", widgets)
        self.assertEqual([(i["metadata"]["name"], i["spec"]) for i in items["items"]], [("w1", {"size": 3})])
        status, _ = u.request("DELETE", widgets + "/w1")
        self.assertEqual(status, 200)
        u.wait_for(widgets + "/w1", lambda s, b: s == 404)
        status, _ = u.request("DELETE", defs + "/widgets.example.com")
        self.assertIn(status, (200, 202))
        u.wait_for(defs + "/widgets.example.com", lambda s, b: s == 404)
        # With the definition gone, so are its APIService and the listing.
        u.wait_for("/apis/apiregistration.cvz.internal/v1beta1/apiservices/v1.example.com", lambda s, b: s == 404)
        u.wait_for("/apis", lambda s, b: s == 200 and "example.com" not in [g["name"] for g in b["groups"]])

        # A third-party resource's group is registered the same way.
        tpr = {"apiVersion": "extensions/v1beta1", "kind": "ThirdPartyResource",
               "metadata": {"name": "cron-tab.example.org"}, "versions": [{"name": "v2"}]}
        status, body = u.request("POST", "/apis/extensions/v1beta1/thirdpartyresources", tpr)
        self.assertEqual(status, 201, body)
        u.wait_for("/apis/apiregistration.cvz.internal/v1beta1/apiservices/v2.example.org")
        u.wait_for("/apis", lambda s, b: s == 200 and "example.org" in [g["name"] for g in b["groups"]])

        # An APIService whose service does not exist is reported unavailable.
        svc = {"apiVersion": "apiregistration.cvz.internal/v1beta1", "kind": "APIService",
               "metadata": {"name": "v1.missing.example.com"},
               "spec": {"group": "missing.example.com", "version": "v1", "groupPriorityMinimum": 100,
                        "versionPriority": 10, "service": {"namespace": "default", "name": "nowhere"},
                        "insecureSkipTLSVerify": True}}
        status, body = u.request("POST", "/apis/apiregistration.cvz.internal/v1beta1/apiservices", svc)
        self.assertEqual(status, 201, body)
        unavailable = lambda s, b: s == 200 and any(  # noqa: E731
            c["type"] == "Available" and c["status"] == "False" for c in (b.get("status") or {}).get("conditions") or [])
        u.wait_for("/apis/apiregistration.cvz.internal/v1beta1/apiservices/v1.missing.example.com", unavailable)

    def test_lists_larger_than_four_mebibytes(self):
        # Each object is within the store's request limit; the list of them
        # all, read from the store and from the watch cache, is not small.
        u = self.u
        u.wait_for("/api/v1/namespaces/default")
        value = "v" * (1 << 20)
        for i in range(5):
            status, body = u.request("POST", "/api/v1/namespaces/default/configmaps",
                                     {"metadata": {"name": "big-%d" % i}, "data": {"k": value}})
            self.assertEqual(status, 201, body)
        for query in ("", "?resourceVersion=0"):
            status, got = u.request("GET", "/api/v1/namespaces/default/configmaps" + query)
            self.assertEqual(status, 200, str(got)[:300])
            names = sorted(i["metadata"]["name"] for i in got["items"] if i["metadata"]["name"].startswith("big-"))
            self.assertEqual(names, ["big-%d" % i for i in range(5)], query)
            self.assertTrue(all(len(i["data"]["k"]) == len(value) for i in got["items"]
                                if i["metadata"]["name"].startswith("big-")))

    def test_lists_from_the_cache_carry_every_item(self):
        # A list at version 0 comes from the watch cache, each item written
        # from its kept bytes: JSON and protobuf decode and hold every pod.
        u = self.u
        ns = u.namespace("listed")
        names = ["p-%03d" % i for i in range(120)]
        for name in names:
            pod = json.loads(json.dumps(POD))
            pod["metadata"] = {"name": name, "labels": {"half": str(int(name[2:]) % 2)}}
            status, body = u.request("POST", "/api/v1/namespaces/%s/pods" % ns, pod)
            self.assertEqual(status, 201, body)
        path = "/api/v1/namespaces/%s/pods" % ns
        for _ in range(2):  # the second list is all kept bytes
            status, got = u.request("GET", path + "?resourceVersion=0")
            self.assertEqual(status, 200, str(got)[:300])
            self.assertEqual((got["kind"], got["apiVersion"]), ("PodList", "v1"))
            self.assertEqual([i["metadata"]["name"] for i in got["items"]], names)
            self.assertTrue(all(i["metadata"]["selfLink"] == "%s/%s" % (path, i["metadata"]["name"])
                                for i in got["items"]))
            self.assertEqual(got["items"][7]["spec"]["containers"][0]["image"], "busybox")
        status, half = u.request("GET", path + "?resourceVersion=0&labelSelector=half%3D1")
        self.assertEqual([i["metadata"]["name"] for i in half["items"]], names[1::2])

        c = u.conn()
        try:
            c.request("GET", path + "?resourceVersion=0", headers={"Accept": "application/vnd.corvane.protobuf"})
            r = c.getresponse()
            data = r.read()
            self.assertEqual(r.status, 200, data[:300])
            self.assertEqual(r.getheader("Content-Type"), "application/vnd.corvane.protobuf")
        finally:
            c.close()
        self.assertEqual(data[:4], b"cvz\0")
        envelope = dict(proto_fields(data[4:]))
        self.assertEqual(dict(proto_fields(envelope[1])), {1: b"v1", 2: b"PodList"})
        items = [f for n, f in proto_fields(envelope[2]) if n == 2]
        listed = []
        for item in items:
            meta = dict(proto_fields(item))[1]
            listed.append(dict(proto_fields(meta))[1].decode())
        self.assertEqual(listed, names)

    def test_pod_road_survives_a_restart(self):
        u = self.u
        u.wait_for("/api/v1/namespaces/default")
        # The namespace's account, made by the service accounts controller.
        u.wait_for("/api/v1/namespaces/default/serviceaccounts/default")
        # Admission reads the account from its cache, which may lag the write.
        pod = u.wait_for("/api/v1/namespaces/default/pods", method="POST", body=POD,
                         check=lambda s, b: s == 201)
        status, pods = u.request("GET", "/api/v1/namespaces/default/pods")
        self.assertEqual([p["metadata"]["name"] for p in pods["items"]], ["web"])

        # A watch from the created version sees the binding.
        events, opened = [], threading.Event()

        def watch():
            c = u.conn(timeout=60)
            c.request("GET", "/api/v1/namespaces/default/pods?watch=true&resourceVersion=%s"
                      % pod["metadata"]["resourceVersion"])
            r = c.getresponse()
            opened.set()
            for line in r:
                ev = json.loads(line)
                events.append(ev)
                if ev["type"] == "MODIFIED" and ev["object"]["spec"].get("nodeName"):
                    break
            c.close()

        t = threading.Thread(target=watch)
        t.start()
        self.assertTrue(opened.wait(60))
        binding = {"apiVersion": "v1", "kind": "Binding", "metadata": {"name": "web"},
                   "target": {"kind": "Node", "name": "node-1"}}
        status, _ = u.request("POST", "/api/v1/namespaces/default/pods/web/binding", binding)
        self.assertEqual(status, 201)
        # The node too, or the pod garbage collector takes the bound pod.
        u.node("node-1")
        t.join(60)
        self.assertFalse(t.is_alive())
        self.assertEqual(events[-1]["object"]["spec"]["nodeName"], "node-1")

        status, _ = u.request("POST", "/api/v1/namespaces/default/configmaps",
                              {"metadata": {"name": "kept"}, "data": {"k": "v"}})
        self.assertEqual(status, 201)
        rest = u.interrupt()
        self.assertIn("Shutting down...", rest)
        u.start()
        status, got = u.request("GET", "/api/v1/namespaces/default/pods/web")
        self.assertEqual((status, got["spec"]["nodeName"]), (200, "node-1"))
        status, cm = u.request("GET", "/api/v1/namespaces/default/configmaps/kept")
        self.assertEqual((status, cm["data"]), (200, {"k": "v"}))


class LoadedWatchesTest(unittest.TestCase):
    """Watches from version 0 of one namespace while many pods live in
    another: each watch starts with its own namespace's pods only, sees a
    change, and the process still stops cleanly on SIGINT after the load.
    (Each such watch once started with an event for every stored pod, and a
    few thousand of them ran the process out of memory.)"""
    PODS, WATCHES, CLIENTS = 600, 40, 8

    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)

    def test_watches_of_a_namespace_start_with_its_own_pods_and_the_stop_is_clean(self):
        u = self.u
        u.start()
        for ns in ("crowd", "watched"):
            u.namespace(ns)

        def pod(name):
            return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                    "spec": {"automountServiceAccountToken": False,
                             "containers": [{"name": "c", "image": "busybox"}]}}

        u.wait_for("/api/v1/namespaces/watched/pods", method="POST", body=pod("probe"),
                   check=lambda s, b: s == 201)
        failed = []

        def create(k):
            c = u.conn(timeout=60)
            try:
                for i in range(k, self.PODS, self.CLIENTS):
                    c.request("POST", "/api/v1/namespaces/crowd/pods", body=json.dumps(pod("p%d" % i)),
                              headers={"Content-Type": "application/json"})
                    r = c.getresponse()
                    r.read()
                    if r.status != 201:
                        failed.append(r.status)
            finally:
                c.close()

        creators = [threading.Thread(target=create, args=(k,)) for k in range(self.CLIENTS)]
        for t in creators:
            t.start()
        for t in creators:
            t.join(300)
        self.assertEqual(failed, [])

        seen = [[] for _ in range(self.WATCHES)]
        opened = threading.Barrier(self.WATCHES + 1, timeout=120)

        def watch(k):
            c = u.conn(timeout=120)
            try:
                c.request("GET", "/api/v1/namespaces/watched/pods?watch=true&resourceVersion=0")
                r = c.getresponse()
                first = json.loads(r.readline())
                seen[k].append((first["type"], first["object"]["metadata"]["name"]))
                opened.wait()
                for line in r:
                    ev = json.loads(line)
                    seen[k].append((ev["type"], ev["object"]["metadata"]["name"]))
                    if ev["type"] == "MODIFIED":
                        break
            finally:
                c.close()

        watchers = [threading.Thread(target=watch, args=(k,)) for k in range(self.WATCHES)]
        for t in watchers:
            t.start()
        opened.wait()
        status, probe = u.request("GET", "/api/v1/namespaces/watched/pods/probe")
        probe["metadata"]["labels"] = {"changed": "yes"}
        status, _ = u.request("PUT", "/api/v1/namespaces/watched/pods/probe", probe)
        self.assertEqual(status, 200)
        for t in watchers:
            t.join(120)
        self.assertEqual(seen, [[("ADDED", "probe"), ("MODIFIED", "probe")]] * self.WATCHES)

        rest = u.interrupt()
        self.assertIn("Shutting down...", rest)
        self.assertEqual(u.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
