"""Who may do what on the real unicorv binary: client certificates signed
with the cluster CA (made with the openssl tool), role bindings,
impersonation, the node limits, service-account tokens, and the pod
security and quota admission plugins. Requests go through curl and
Python's HTTPS client."""
import base64
import json
import os
import ssl
import subprocess
import time
import tempfile
import unittest
import urllib.error
import urllib.request

from lib.apiproc import Unicorv

# The launcher's plugins with NodeRestriction added and ServiceAccount left
# out: no token controller runs here, so it would refuse every pod.
BASE_ADMISSION = "NamespaceLifecycle,LimitRanger,DefaultStorageClass,NodeRestriction,ResourceQuota"


def pod(name, node=None, mirror=False, privileged=False):
    p = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
         "spec": {"containers": [{"name": "c", "image": "busybox"}]}}
    if node:
        p["spec"]["nodeName"] = node
    if mirror:
        p["metadata"]["annotations"] = {"corvane.internal/config.mirror": "mirror"}
    if privileged:
        p["spec"]["containers"][0]["securityContext"] = {"privileged": True}
    return p


class Identity:
    """A client key and certificate signed with the cluster CA."""

    def __init__(self, server, workdir, cn, org=None):
        self.server = server
        base = os.path.join(workdir, cn.replace(":", "_"))
        self.key, self.crt, csr = base + ".key", base + ".crt", base + ".csr"
        subj = "/CN=" + cn if org is None else "/O=%s/CN=%s" % (org, cn)
        run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, timeout=60)
        run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr, "-subj", subj)
        run("x509", "-req", "-in", csr, "-CA", server.cert("ca.crt"), "-CAkey", server.cert("ca.key"),
            "-CAcreateserial", "-CAserial", base + ".srl", "-days", "1", "-out", self.crt)

    def curl(self, method, path, body=None, headers=()):
        args = ["curl", "-sS", "--cacert", self.server.cert("ca.crt"), "--cert", self.crt, "--key", self.key,
                "-X", method, "-w", "\n%{http_code}", "-H", "Accept: application/json"]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        out = subprocess.run(args + ["https://localhost:%d%s" % (self.server.port, path)],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        text, code = out.rsplit("\n", 1)
        try:
            return int(code), json.loads(text)
        except ValueError:
            return int(code), text


def bearer(server, token, path):
    ctx = ssl.create_default_context(cafile=server.cert("ca.crt"))
    req = urllib.request.Request("https://localhost:%d%s" % (server.port, path),
                                 headers={"Authorization": "Bearer " + token, "Accept": "application/json"})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        text = e.read().decode()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, text


def until(attempt, done, timeout=60):
    """Repeats `attempt` until `done` holds for its answer (informers catch up)."""
    deadline = time.time() + timeout
    while True:
        answer = attempt()
        if done(answer) or time.time() > deadline:
            return answer
        time.sleep(0.1)


class ServerCase(unittest.TestCase):
    ADMISSION = BASE_ADMISSION

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", "apiserver.Admission.PluginNames=" + cls.ADMISSION)
            # The built-in policy lands after the ready line; wait for a role of it.
            cls.u.wait_for(RBAC + "/clusterroles/system:node")
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    def admin(self, method, path, body=None, want=(200, 201)):
        s, b = self.u.request(method, path, body)
        self.assertIn(s, want, (method, path, b))
        return b

    def namespace(self, name):
        self.admin("POST", "/api/v1/namespaces", {"metadata": {"name": name}})


RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1"


class AccessTest(ServerCase):
    def test_role_binding_opens_one_namespace(self):
        for ns in ("team-a", "team-b"):
            self.namespace(ns)
        alice = Identity(self.u, self.work.name, "alice", "devs")
        code, body = alice.curl("GET", "/api/v1/namespaces/team-a/pods")
        self.assertEqual((code, body), (403, 'User "alice" cannot list pods in the namespace "team-a".'))

        self.admin("POST", RBAC + "/namespaces/team-a/roles", {
            "metadata": {"name": "pod-reader"},
            "rules": [{"apiGroups": [""], "resources": ["pods"], "verbs": ["get", "list"]}]})
        self.admin("POST", RBAC + "/namespaces/team-a/rolebindings", {
            "metadata": {"name": "alice-reads"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "Role", "name": "pod-reader"},
            "subjects": [{"kind": "User", "name": "alice"}]})
        # The authorizer reads bindings through an informer.
        code, body = until(lambda: alice.curl("GET", "/api/v1/namespaces/team-a/pods"), lambda a: a[0] == 200)
        self.assertEqual((code, body["kind"]), (200, "PodList"))
        code, body = alice.curl("GET", "/api/v1/namespaces/team-b/pods")
        self.assertEqual((code, body), (403, 'User "alice" cannot list pods in the namespace "team-b".'))
        code, body = alice.curl("POST", "/api/v1/namespaces/team-a/pods", pod("p"))
        self.assertEqual((code, body), (403, 'User "alice" cannot create pods in the namespace "team-a".'))

    def test_a_list_right_opens_no_watch(self):
        self.namespace("lister")
        lou = Identity(self.u, self.work.name, "lou")
        self.admin("POST", RBAC + "/namespaces/lister/roles", {
            "metadata": {"name": "pod-lister"},
            "rules": [{"apiGroups": [""], "resources": ["pods"], "verbs": ["list"]}]})
        self.admin("POST", RBAC + "/namespaces/lister/rolebindings", {
            "metadata": {"name": "lou-lists"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "Role", "name": "pod-lister"},
            "subjects": [{"kind": "User", "name": "lou"}]})
        path = "/api/v1/namespaces/lister/pods"
        until(lambda: lou.curl("GET", path), lambda a: a[0] == 200)
        code, body = lou.curl("GET", path + "?watch=true")
        self.assertEqual((code, body), (403, 'User "lou" cannot watch pods in the namespace "lister".'))
        # An empty value names a list to the authorizer, and a list is what
        # is served: not a watch stream that the list right never allowed.
        for query in ("?watch=", "?watch=&watch=true"):
            with self.subTest(query=query):
                code, body = lou.curl("GET", path + query)
                self.assertEqual((code, body["kind"]), (200, "PodList"))

    def test_sessions_in_a_pod_need_create_whatever_the_method(self):
        self.namespace("sessions")
        dave = Identity(self.u, self.work.name, "dave")
        subresources = ["pods/exec", "pods/attach", "pods/portforward"]
        rule = lambda verbs: {"apiGroups": [""], "resources": ["pods"] + subresources, "verbs": verbs}  # noqa: E731
        self.admin("POST", RBAC + "/namespaces/sessions/roles",
                   {"metadata": {"name": "looker"}, "rules": [rule(["get", "list"])]})
        self.admin("POST", RBAC + "/namespaces/sessions/rolebindings", {
            "metadata": {"name": "dave-looks"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "Role", "name": "looker"},
            "subjects": [{"kind": "User", "name": "dave"}]})
        upgrade = ["Connection: Upgrade", "Upgrade: SPDY/3.1", "X-Stream-Protocol-Version: v4.channel.cvz.internal"]
        until(lambda: dave.curl("GET", "/api/v1/namespaces/sessions/pods"), lambda a: a[0] == 200)
        for sub in subresources:
            with self.subTest(subresource=sub):
                path = "/api/v1/namespaces/sessions/%s?command=id&stdout=1" % sub.replace("pods/", "pods/p/")
                for method in ("GET", "POST"):
                    code, body = dave.curl(method, path, headers=upgrade)
                    self.assertEqual((code, body), (403, 'User "dave" cannot create %s in the namespace '
                                                         '"sessions".' % sub))
        # With create the request gets past authorization (to a pod that is not there).
        self.admin("PUT", RBAC + "/namespaces/sessions/roles/looker",
                   {"metadata": {"name": "looker"}, "rules": [rule(["get", "list", "create"])]})
        code, body = until(lambda: dave.curl("GET", "/api/v1/namespaces/sessions/pods/p/exec?command=id",
                                             headers=upgrade), lambda a: a[0] != 403)
        self.assertIn(code, (400, 404), body)

    def test_writing_roles_and_bindings_needs_their_rules(self):
        self.namespace("esc")
        erin = Identity(self.u, self.work.name, "erin")
        self.admin("POST", RBAC + "/namespaces/esc/roles", {
            "metadata": {"name": "role-writer"},
            "rules": [{"apiGroups": ["rbac.authorization.cvz.internal"], "resources": ["roles", "rolebindings"],
                       "verbs": ["create", "get", "list", "update"]},
                      {"apiGroups": [""], "resources": ["pods"], "verbs": ["get", "list"]}]})
        self.admin("POST", RBAC + "/namespaces/esc/rolebindings", {
            "metadata": {"name": "erin-writes-roles"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "Role", "name": "role-writer"},
            "subjects": [{"kind": "User", "name": "erin"}]})
        until(lambda: erin.curl("GET", RBAC + "/namespaces/esc/roles"), lambda a: a[0] == 200)

        def refused(code, body, resource, name):
            self.assertEqual((code, body.get("reason")), (403, "Forbidden"), body)
            self.assertTrue(body["message"].startswith(
                '%s.rbac.authorization.cvz.internal "%s" is forbidden: attempt to grant extra privileges: '
                % (resource, name)), body["message"])

        pods = {"apiGroups": [""], "resources": ["pods"], "verbs": ["get"]}
        secrets = {"apiGroups": [""], "resources": ["secrets"], "verbs": ["get"]}
        code, body = erin.curl("POST", RBAC + "/namespaces/esc/roles",
                               {"metadata": {"name": "pods-only"}, "rules": [pods]})
        self.assertEqual(code, 201, body)
        code, body = erin.curl("POST", RBAC + "/namespaces/esc/roles",
                               {"metadata": {"name": "secrets"}, "rules": [secrets]})
        refused(code, body, "roles", "secrets")
        # Widening a role she wrote is checked the same way.
        code, body = erin.curl("PUT", RBAC + "/namespaces/esc/roles/pods-only",
                               {"metadata": {"name": "pods-only"}, "rules": [pods, secrets]})
        refused(code, body, "roles", "pods-only")

        to = lambda kind, name: {"apiGroup": "rbac.authorization.cvz.internal", "kind": kind,  # noqa: E731
                                 "name": name}
        binding = lambda name, ref: {"metadata": {"name": name}, "roleRef": ref,  # noqa: E731
                                     "subjects": [{"kind": "User", "name": "frank"}]}
        code, body = erin.curl("POST", RBAC + "/namespaces/esc/rolebindings",
                               binding("frank-pods", to("Role", "pods-only")))
        self.assertEqual(code, 201, body)
        code, body = erin.curl("POST", RBAC + "/namespaces/esc/rolebindings",
                               binding("frank-views", to("ClusterRole", "view")))
        refused(code, body, "rolebindings", "frank-views")
        code, body = erin.curl("POST", RBAC + "/namespaces/esc/rolebindings",
                               binding("frank-nothing", to("Role", "missing")))
        self.assertEqual((code, body.get("reason")), (404, "NotFound"), body)

        # Allowed to bind "view" in esc, she may grant it without holding it.
        self.admin("POST", RBAC + "/namespaces/esc/roles", {
            "metadata": {"name": "view-binder"},
            "rules": [{"apiGroups": ["rbac.authorization.cvz.internal"], "resources": ["clusterroles"],
                       "verbs": ["bind"], "resourceNames": ["view"]}]})
        self.admin("POST", RBAC + "/namespaces/esc/rolebindings", {
            "metadata": {"name": "erin-binds-view"}, "roleRef": to("Role", "view-binder"),
            "subjects": [{"kind": "User", "name": "erin"}]})
        code, body = until(lambda: erin.curl("POST", RBAC + "/namespaces/esc/rolebindings",
                                             binding("frank-views", to("ClusterRole", "view"))),
                           lambda a: a[0] != 403)
        self.assertEqual(code, 201, body)
        code, body = erin.curl("POST", RBAC + "/namespaces/esc/rolebindings",
                               binding("frank-edits", to("ClusterRole", "edit")))
        refused(code, body, "rolebindings", "frank-edits")

    def test_impersonation_needs_its_verb(self):
        self.namespace("imp")
        carol = Identity(self.u, self.work.name, "carol")
        as_bob = ["Impersonate-User: bob"]
        code, body = carol.curl("GET", "/api/v1/namespaces/imp/pods", headers=as_bob)
        self.assertEqual((code, body), (403, 'User "carol" cannot impersonate users at the cluster scope.'))

        self.admin("POST", RBAC + "/clusterroles", {
            "metadata": {"name": "impersonator"},
            "rules": [{"apiGroups": [""], "resources": ["users"], "verbs": ["impersonate"]}]})
        self.admin("POST", RBAC + "/clusterrolebindings", {
            "metadata": {"name": "carol-impersonates"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole",
                        "name": "impersonator"},
            "subjects": [{"kind": "User", "name": "carol"}]})
        code, body = until(lambda: carol.curl("GET", "/api/v1/namespaces/imp/pods", headers=as_bob),
                           lambda a: "carol" not in str(a[1]))
        # Now the request is bob's, and bob may not list pods.
        self.assertEqual((code, body), (403, 'User "bob" cannot list pods in the namespace "imp".'))

    def test_node_sees_and_makes_only_its_own_pods(self):
        self.namespace("nodes")
        for node in ("n1", "n2"):
            self.u.node(node)
        for name, node in (("mine", "n1"), ("theirs", "n2")):
            self.admin("POST", "/api/v1/namespaces/nodes/pods", pod(name, node))
        n1 = Identity(self.u, self.work.name, "system:node:n1", "system:nodes")
        # The node graph follows pods through an informer.
        code, body = until(lambda: n1.curl("GET", "/api/v1/namespaces/nodes/pods/mine"), lambda a: a[0] == 200)
        self.assertEqual((code, body["metadata"]["name"]), (200, "mine"))
        code, body = n1.curl("GET", "/api/v1/namespaces/nodes/pods/theirs")
        self.assertEqual((code, body), (403, 'User "system:node:n1" cannot get pods in the namespace "nodes".: '
                                       '"pod is not bound to node n1"'))

        code, body = n1.curl("POST", "/api/v1/namespaces/nodes/pods", pod("elsewhere", "n2", mirror=True))
        self.assertEqual(code, 403, body)
        self.assertEqual(body["message"], 'pods "elsewhere" is forbidden: '
                                          'node "n1" can only create pods with spec.nodeName set to itself')
        code, body = n1.curl("POST", "/api/v1/namespaces/nodes/pods", pod("here", "n1", mirror=True))
        self.assertEqual(code, 201, body)

    def test_node_reads_only_what_its_pods_use(self):
        self.namespace("nodeuse")
        for node in ("u1", "u2"):
            self.u.node(node)
        for name in ("used", "other"):
            self.admin("POST", "/api/v1/namespaces/nodeuse/secrets", {"metadata": {"name": name}, "data": {}})
            self.admin("POST", "/api/v1/namespaces/nodeuse/configmaps", {"metadata": {"name": name}})
        for name, node, ref in (("mine", "u1", "used"), ("theirs", "u2", "other")):
            p = pod(name, node)
            p["spec"]["volumes"] = [{"name": "s", "secret": {"secretName": ref}}]
            p["spec"]["containers"][0]["envFrom"] = [{"configMapRef": {"name": ref}}]
            self.admin("POST", "/api/v1/namespaces/nodeuse/pods", p)
        u1 = Identity(self.u, self.work.name, "system:node:u1", "system:nodes")
        for kind in ("secrets", "configmaps"):
            code, body = until(lambda: u1.curl("GET", "/api/v1/namespaces/nodeuse/%s/used" % kind),
                               lambda a: a[0] == 200)
            self.assertEqual((code, body["metadata"]["name"]), (200, "used"))
            code, _ = u1.curl("GET", "/api/v1/namespaces/nodeuse/%s/other" % kind)
            self.assertEqual(code, 403)
        # Once its pod is gone the node loses the secret. At once: no agent
        # runs here to end a graceful deletion.
        self.admin("DELETE", "/api/v1/namespaces/nodeuse/pods/mine?gracePeriodSeconds=0")
        code, _ = until(lambda: u1.curl("GET", "/api/v1/namespaces/nodeuse/secrets/used"), lambda a: a[0] == 403)
        self.assertEqual(code, 403)

    def test_service_account_token_names_the_account(self):
        self.namespace("robots")
        sa = self.admin("POST", "/api/v1/namespaces/robots/serviceaccounts", {"metadata": {"name": "builder"}})
        # No token controller runs here, so the token is signed as it would
        # be: RS256 with the serving key, which is also the account key.
        claims = {"iss": "corvane/serviceaccount", "sub": "system:serviceaccount:robots:builder",
                  "corvane.internal/serviceaccount/namespace": "robots",
                  "corvane.internal/serviceaccount/secret.name": "builder-token",
                  "corvane.internal/serviceaccount/service-account.name": "builder",
                  "corvane.internal/serviceaccount/service-account.uid": sa["metadata"]["uid"]}
        b64 = lambda raw: base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
        signing_input = b64(json.dumps({"alg": "RS256", "typ": "JWT"}).encode()) + "." + b64(json.dumps(claims).encode())
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.u.cert("apiserver.key")],
                             input=signing_input.encode(), capture_output=True, check=True, timeout=60).stdout
        token = signing_input + "." + b64(sig)

        # Without its secret the token is not accepted.
        code, _ = bearer(self.u, token, "/api/v1/namespaces/robots/pods")
        self.assertEqual(code, 401)
        self.admin("POST", "/api/v1/namespaces/robots/secrets", {
            "metadata": {"name": "builder-token", "annotations": {
                "corvane.internal/service-account.name": "builder",
                "corvane.internal/service-account.uid": sa["metadata"]["uid"]}},
            "type": "corvane.internal/service-account-token",
            "data": {"token": base64.b64encode(token.encode()).decode()}})
        code, body = until(lambda: bearer(self.u, token, "/api/v1/namespaces/robots/pods"), lambda a: a[0] != 401)
        self.assertEqual((code, body),
                         (403, 'User "system:serviceaccount:robots:builder" cannot list pods in the namespace "robots".'))

    def test_quota_refuses_the_third_pod(self):
        self.namespace("quota")
        self.admin("POST", "/api/v1/namespaces/quota/resourcequotas",
                   {"metadata": {"name": "two"}, "spec": {"hard": {"pods": "2"}}})
        # The quota controller records the first count.
        until(lambda: self.admin("GET", "/api/v1/namespaces/quota/resourcequotas/two"),
              lambda q: q.get("status", {}).get("used", {}).get("pods") == "0")
        # The admission reads quotas through an informer: until the status
        # arrives there it refuses ("status unknown"), and a refused pod is not
        # stored, so the first pod is asked for again.
        s, b = until(lambda: self.u.request("POST", "/api/v1/namespaces/quota/pods", pod("p1")),
                     lambda a: "status unknown for quota" not in str(a[1]))
        self.assertEqual(s, 201, b)
        self.admin("POST", "/api/v1/namespaces/quota/pods", pod("p2"))
        for name in ("p3", "p4"):
            s, b = self.u.request("POST", "/api/v1/namespaces/quota/pods", pod(name))
            self.assertEqual(s, 403, b)
            self.assertEqual(b["message"], 'pods "%s" is forbidden: exceeded quota: two, requested: pods=1, '
                                           'used: pods=2, limited: pods=2' % name)
        q = self.admin("GET", "/api/v1/namespaces/quota/resourcequotas/two")
        self.assertEqual(q["status"]["used"]["pods"], "2")
        s, _ = self.u.request("GET", "/api/v1/namespaces/quota/pods/p3")
        self.assertEqual(s, 404)


class PodSecurityTest(ServerCase):
    ADMISSION = BASE_ADMISSION + ",PodSecurityPolicy"

    def test_restricted_policy_refuses_a_privileged_pod(self):
        self.namespace("psp")
        self.admin("POST", "/apis/extensions/v1beta1/podsecuritypolicies", {
            "metadata": {"name": "restricted"},
            "spec": {"privileged": False, "runAsUser": {"rule": "RunAsAny"}, "seLinux": {"rule": "RunAsAny"},
                     "fsGroup": {"rule": "RunAsAny"}, "supplementalGroups": {"rule": "RunAsAny"},
                     "volumes": ["*"]}})
        # The admission reads policies through an informer: until the new one
        # arrives it knows none ("no providers available"). A refused pod is
        # not stored, so asking again is harmless.
        s, b = until(lambda: self.u.request("POST", "/api/v1/namespaces/psp/pods", pod("root", privileged=True)),
                     lambda a: "no providers available" not in str(a[1]))
        self.assertEqual(s, 403, b)
        self.assertEqual(b["message"], 'pods "root" is forbidden: unable to validate against any pod security '
                                       'policy: [restricted: spec.containers[0].securityContext.privileged: '
                                       'Invalid value: true: Privileged containers are not allowed]')
        self.admin("POST", "/api/v1/namespaces/psp/pods", pod("plain"))


if __name__ == "__main__":
    unittest.main()
