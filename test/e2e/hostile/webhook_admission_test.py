"""Creates that wait on an external admission hook, on the real unicorv
binary (GenericAdmissionWebhook in its chain, hooks reached at their
services' endpoints). An endpoint may not be a loopback address, so the
test runs in a network namespace of its own, the binary too, with the hooks
on a second address of that namespace's loopback interface.

A hook whose address takes connections and never answers them holds, for
four users, ten creates each: half of a kind whose hook fails the request
when it cannot be called, half of one whose hook is then passed over. The
server answers these creates later, holding no handler thread while the
hook's call waits: the process's `api-handler` threads stay under 16
(the API server has 32 for everyone), and the administrator's read and
create and a fifth user's creates, which an answering hook judges (a name
starting "deny-" refused), are answered while all forty still wait. Each
of the forty then gets what its hook's policy says once the call's own
deadline (30 s) passed: 500 naming the hook, or 201. Before, each held a
handler thread (41 in all, past the budget) until the request's own
deadline, and every one was answered 504.

The same for updates and patches (the hooks judge UPDATE too) of objects
made before the hooks: forty held by the silent hook hold no handler
thread, the fifth user's update and patch that the judge allows are
answered 200 and those it refuses 403, and each held one then gets what its
hook's policy says (500 naming the hook, or 200). Before, each held a
handler thread (past the budget) while the hook's call waited."""
import base64
import ctypes
import http.client
import http.server
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from lib import threads
from lib.apiproc import Unicorv
from lib.bigmaps import bind_view
from lib.certs import sign, user_context
from lib.wait import until

CLONE_NEWNET = 0x40000000
# The hooks' address, on the namespace's own loopback interface (a
# documentation range: it routes nowhere).
HOOK_ADDR = "192.0.2.1"

USERS = ["hooked-%d" % i for i in range(4)]
PER_USER = 10
NS = "hooked"
HOOKS = "hooks"
# Kinds whose creates the silent hook holds, by its failure policy.
FAIL_KIND = ("podtemplates", "PodTemplate")
IGNORE_KIND = ("limitranges", "LimitRange")


def setUpModule():
    # Before any thread: the namespace is this thread's, and so of every
    # thread and process it starts.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the network namespace")
    for argv in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", HOOK_ADDR + "/32", "dev", "lo"]):
        subprocess.run(argv, check=True, capture_output=True, timeout=30)


def body_of(kind, name):
    if kind == "PodTemplate":
        return {"apiVersion": "v1", "kind": kind, "metadata": {"name": name},
                "template": {"spec": {"containers": [{"name": "c", "image": "busybox"}]}}}
    if kind == "LimitRange":
        return {"apiVersion": "v1", "kind": kind, "metadata": {"name": name}, "spec": {"limits": []}}
    return {"apiVersion": "v1", "kind": kind, "metadata": {"name": name}, "data": {"k": "v"}}


def post(port, ctx, path, body, timeout=120, method="POST", content_type="application/json"):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=timeout)
    try:
        conn.request(method, path, json.dumps(body).encode(),
                     {"Content-Type": content_type, "Accept": "application/json"})
        r = conn.getresponse()
        data = r.read()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, data
    finally:
        conn.close()


class SilentHook:
    """Takes every connection and never reads or answers it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((HOOK_ADDR, 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)

    def taken(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


class JudgeHook:
    """Allows every review but of a name starting "deny-"."""

    def __init__(self, crt, key):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                review = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                name = review.get("spec", {}).get("name", "") or \
                    review.get("spec", {}).get("object", {}).get("metadata", {}).get("name", "")
                status = {"allowed": not name.startswith("deny-")}
                if not status["allowed"]:
                    status["status"] = {"message": "the judge refuses " + name, "code": 403}
                out = json.dumps({"apiVersion": "admission.cvz.internal/v1alpha1", "kind": "AdmissionReview",
                                  "status": status}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((HOOK_ADDR, 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WebhookAdmissionTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.silent = None
        self.judge = None
        self.u = Unicorv()
        try:
            self.u.start("--extra-config", "apiserver.Admission.PluginNames=NamespaceLifecycle,GenericAdmissionWebhook",
                         "--extra-config", "apiserver.ProxyClientCertFile=" + self.u.cert("apiserver.crt"),
                         "--extra-config", "apiserver.ProxyClientKeyFile=" + self.u.cert("apiserver.key"),
                         "--extra-config", "apiserver.EnableAggregatorRouting=true",
                         # The namespace has no default route to find one by.
                         "--extra-config", "apiserver.GenericServerRunOptions.AdvertiseAddress=" + HOOK_ADDR)
            ca, ca_key = self.u.cert("ca.crt"), self.u.cert("ca.key")
            crt, key = sign(self.work.name, "judge", "/CN=judge", ca, ca_key,
                            ext="subjectAltName=IP:%s\n" % HOOK_ADDR)
            self.silent = SilentHook()
            self.judge = JudgeHook(crt, key)
            self.u.namespace(NS)
            self.u.namespace(HOOKS)
            # What the updates change, made before the hooks judge anything.
            self.versions = {}
            for name, (resource, kind) in [(name, kind) for _, name, kind, _ in self.updated()] + [
                    ("ok-fifth-upd", ("configmaps", "ConfigMap")), ("deny-fifth-upd", ("configmaps", "ConfigMap"))]:
                s, b = self.u.request("POST", "/api/v1/namespaces/%s/%s" % (NS, resource), body_of(kind, name))
                self.assertEqual(s, 201, b)
                self.versions[name] = b["metadata"]["resourceVersion"]
            self.service("silent", self.silent.port)
            self.service("judge", self.judge.port)
            with open(ca, "rb") as f:
                bundle = base64.b64encode(f.read()).decode()
            hooks = [self.hook("fail.hooks.test", "silent", FAIL_KIND[0], "Fail", bundle),
                     self.hook("ignore.hooks.test", "silent", IGNORE_KIND[0], "Ignore", bundle),
                     self.hook("judge.hooks.test", "judge", "configmaps", "Fail", bundle)]
            s, b = self.u.request("POST", "/apis/admissionregistration.cvz.internal/v1alpha1/"
                                  "externaladmissionhookconfigurations", {
                                      "apiVersion": "admissionregistration.cvz.internal/v1alpha1",
                                      "kind": "ExternalAdmissionHookConfiguration", "metadata": {"name": "hooks"},
                                      "externalAdmissionHooks": hooks})
            self.assertEqual(s, 201, b)
            s, b = self.u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", {
                "metadata": {"name": "hooked-writer"},
                "rules": [{"apiGroups": [""], "verbs": ["create", "get", "list", "update", "patch"],
                           "resources": [FAIL_KIND[0], IGNORE_KIND[0], "configmaps"]}]})
            self.assertEqual(s, 201, b)
            bind_view(self.u, "hooked-writers", USERS + ["fifth"], role="hooked-writer")
            self.contexts = {n: user_context(self.work.name, n, ca, ca_key) for n in USERS + ["fifth"]}
            # The judge's answers show the plugin has read the hooks, and the
            # authorizer the binding.
            until("the judge to refuse a create", lambda: self.create("fifth", "configmaps", "deny-probe")[0] == 403,
                  60, pause=0.5)
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        self.u.close()
        if self.silent:
            self.silent.close()
        if self.judge:
            self.judge.close()
        self.work.cleanup()

    def service(self, name, port):
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/services" % HOOKS, {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": name},
            "spec": {"ports": [{"port": 443, "targetPort": port}]}})
        self.assertEqual(s, 201, b)
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/endpoints" % HOOKS, {
            "apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": name},
            "subsets": [{"addresses": [{"ip": HOOK_ADDR}], "ports": [{"port": port}]}]})
        self.assertEqual(s, 201, b)

    @staticmethod
    def hook(name, service, resource, policy, bundle):
        return {"name": name, "failurePolicy": policy,
                "clientConfig": {"service": {"namespace": HOOKS, "name": service}, "caBundle": bundle},
                "rules": [{"operations": ["CREATE", "UPDATE"], "apiGroups": [""], "apiVersions": ["v1"],
                           "resources": [resource]}]}

    @staticmethod
    def updated():
        """The held updates, as (user, name, kind, how): half of each kind
        updates ("put"), half merge patches ("patch")."""
        return [(user, "upd-%s-%d" % (user, i), FAIL_KIND if i % 2 == 0 else IGNORE_KIND,
                 "patch" if i % 4 >= 2 else "put") for user in USERS for i in range(PER_USER)]

    def update(self, who, resource, name, how):
        """An update ("put", with the version the object was made with) or
        a merge patch ("patch") of `name`."""
        ctx = self.u.context() if who == "admin" else self.contexts[who]
        path = "/api/v1/namespaces/%s/%s/%s" % (NS, resource, name)
        if how == "patch":
            return post(self.u.port, ctx, path, {"metadata": {"labels": {"patched": "yes"}}}, method="PATCH",
                        content_type="application/merge-patch+json")
        kind = {FAIL_KIND[0]: FAIL_KIND[1], IGNORE_KIND[0]: IGNORE_KIND[1]}.get(resource, "ConfigMap")
        body = body_of(kind, name)
        body["metadata"]["resourceVersion"] = self.versions[name]
        body["metadata"]["labels"] = {"put": "yes"}
        return post(self.u.port, ctx, path, body, method="PUT")

    def create(self, who, resource, name):
        ctx = self.u.context() if who == "admin" else self.contexts[who]
        kind = {FAIL_KIND[0]: FAIL_KIND[1], IGNORE_KIND[0]: IGNORE_KIND[1]}.get(resource, "ConfigMap")
        return post(self.u.port, ctx, "/api/v1/namespaces/%s/%s" % (NS, resource), body_of(kind, name))

    def test_creates_waiting_on_a_silent_hook_hold_no_handler_and_end_by_its_policy(self):
        held = [(user, FAIL_KIND if i % 2 == 0 else IGNORE_KIND, "%s-%d" % (user, i))
                for user in USERS for i in range(PER_USER)]
        results = {}
        lock = threading.Lock()

        def run(user, kind, name):
            r = self.create(user, kind[0], name)
            with lock:
                results[name] = r

        workers = [threading.Thread(target=run, args=h, daemon=True) for h in held]
        for t in workers:
            t.start()
        try:
            until("every held create to reach the silent hook", lambda: self.silent.taken() >= len(held), 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", 16, "the handler threads to be few while held", 10)
            s, b = self.u.request("GET", "/api/v1/namespaces")
            self.assertEqual(s, 200, b)
            for who, name, want in [("admin", "ok-admin", 201), ("fifth", "ok-fifth", 201),
                                    ("fifth", "deny-fifth", 403)]:
                s, b = self.create(who, "configmaps", name)
                self.assertEqual(s, want, (who, name, b))
                if want == 403:
                    self.assertIn("the judge refuses deny-fifth", b.get("message", ""), b)
            with lock:
                self.assertEqual(results, {}, "a held create was answered before the hook's deadline")
        finally:
            for t in workers:
                t.join(150)
        self.assertEqual(len(results), len(held))
        for user, kind, name in held:
            s, b = results[name]
            if kind == FAIL_KIND:
                self.assertEqual(s, 500, (name, b))
                self.assertIn('failed calling admission webhook "fail.hooks.test"', b.get("message", ""), b)
            else:
                self.assertEqual(s, 201, (name, b))

    def test_updates_waiting_on_a_silent_hook_hold_no_handler_and_end_by_its_policy(self):
        held = self.updated()
        results = {}
        lock = threading.Lock()

        def run(user, name, kind, how):
            r = self.update(user, kind[0], name, how)
            with lock:
                results[name] = r

        workers = [threading.Thread(target=run, args=h, daemon=True) for h in held]
        for t in workers:
            t.start()
        try:
            until("every held update to reach the silent hook", lambda: self.silent.taken() >= len(held), 60)
            threads.until_fewer(self.u.proc.pid, "api-handler", 16, "the handler threads to be few while held", 10)
            s, b = self.u.request("GET", "/api/v1/namespaces")
            self.assertEqual(s, 200, b)
            for how in ("put", "patch"):
                for name, want in (("ok-fifth-upd", 200), ("deny-fifth-upd", 403)):
                    s, b = self.update("fifth", "configmaps", name, how)
                    self.assertEqual(s, want, (how, name, b))
                    if want == 403:
                        self.assertIn("the judge refuses deny-fifth-upd", b.get("message", ""), b)
                    else:
                        self.versions[name] = b["metadata"]["resourceVersion"]
            with lock:
                self.assertEqual(results, {}, "a held update was answered before the hook's deadline")
        finally:
            for t in workers:
                t.join(150)
        self.assertEqual(len(results), len(held))
        for user, name, kind, how in held:
            s, b = results[name]
            if kind == FAIL_KIND:
                self.assertEqual(s, 500, (name, how, b))
                self.assertIn('failed calling admission webhook "fail.hooks.test"', b.get("message", ""), b)
            else:
                self.assertEqual(s, 200, (name, how, b))
                self.assertEqual(b["metadata"]["labels"], {"patched" if how == "patch" else "put": "yes"}, b)


if __name__ == "__main__":
    unittest.main()
