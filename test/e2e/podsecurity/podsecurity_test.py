"""Host paths and the pod security policy admission on the real unicorv
binary, its agent running pods on the test bed's private engine.

Without the admission a user with the edit role in a namespace may create
a pod that mounts the host's "/" (what pod creation means without pod
security policies; the README says so; the test binds that pod to a node
that does not exist, so nothing of the host is mounted). With the admission on, as the
README's launcher setting turns it on, and a restrictive policy that user
may use, the same pod is refused, a pod the policy allows runs, and the
static manifest pods (whose mirror pods the agent makes as the admin, who
may use every policy) still run."""
import http.client
import json
import os
import ssl
import tempfile
import unittest

from lib import node, nodebed
from lib.certs import sign
from lib.node import BUSYBOX, NODE
from lib.wait import until

# The launcher's admission plugins with the pod security policy's added: the
# setting the README documents.
PSP_ADMISSION = "NamespaceLifecycle,LimitRanger,ServiceAccount,DefaultStorageClass,ResourceQuota,PodSecurityPolicy"
RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1"
PSP = "/apis/extensions/v1beta1/podsecuritypolicies"
NS = "team"


def host_path_pod(name, path, node=None):
    spec = {"automountServiceAccountToken": False, "terminationGracePeriodSeconds": 1,
            "containers": [{"name": "c", "image": BUSYBOX, "command": ["sleep", "3600"],
                            "volumeMounts": [{"name": "host", "mountPath": "/host", "readOnly": True}]}],
            "volumes": [{"name": "host", "hostPath": {"path": path}}]}
    if node:
        spec["nodeName"] = node
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name}, "spec": spec}


def host_root_pod(name):
    """The host's "/" mounted: bound to a node that does not exist, so the
    test never runs it on this host."""
    return host_path_pod(name, "/", node="elsewhere")


def plain_pod(name):
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
            "spec": {"automountServiceAccountToken": False, "terminationGracePeriodSeconds": 1,
                     "containers": [{"name": "c", "image": BUSYBOX, "command": ["sleep", "3600"]}]}}


def policy(name, privileged):
    spec = {"privileged": privileged, "runAsUser": {"rule": "RunAsAny"}, "seLinux": {"rule": "RunAsAny"},
            "fsGroup": {"rule": "RunAsAny"}, "supplementalGroups": {"rule": "RunAsAny"},
            "volumes": ["*"] if privileged else ["configMap", "secret", "emptyDir", "downwardAPI", "projected",
                                                 "persistentVolumeClaim"]}
    if privileged:
        spec.update({"hostNetwork": True, "hostPID": True, "hostIPC": True,
                     "hostPorts": [{"min": 0, "max": 65535}], "allowedCapabilities": ["*"]})
    return {"metadata": {"name": name}, "spec": spec}


class Editor:
    """A user with a certificate of the cluster's authority, over Python's
    HTTPS client."""

    def __init__(self, u, workdir, name):
        self.u = u
        crt, key = sign(workdir, name, "/CN=" + name, u.cert("ca.crt"), u.cert("ca.key"))
        self.ctx = ssl.create_default_context(cafile=u.cert("ca.crt"))
        self.ctx.load_cert_chain(crt, key)

    def request(self, method, path, body=None):
        c = http.client.HTTPSConnection("localhost", self.u.port, context=self.ctx, timeout=30)
        try:
            c.request(method, path, body=None if body is None else json.dumps(body),
                      headers={"Accept": "application/json", "Content-Type": "application/json"})
            r = c.getresponse()
            text = r.read().decode()
            try:
                return r.status, json.loads(text)
            except ValueError:
                return r.status, text
        finally:
            c.close()


class PodSecurityCase(node.PodCase):
    ADMISSION = None  # None: the launcher's plugins

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.engine = nodebed.Engine()
        cls.u = node.agent(cls.engine.endpoint)
        os.makedirs(cls.u.manifests, exist_ok=True)
        # A static pod that mounts a host path (the test's own), as manifest
        # pods do.
        shared = os.path.join(cls.work.name, "shared")
        os.makedirs(shared)
        static = host_path_pod("static", shared)
        static["metadata"]["namespace"] = "default"
        with open(os.path.join(cls.u.manifests, "static.json"), "w") as f:
            json.dump(static, f)
        extra = ["--extra-config", "apiserver.Admission.PluginNames=" + cls.ADMISSION] if cls.ADMISSION else []

        def cleanup():
            cls.engine.stop()
            cls.work.cleanup()
        node.start(cls.u, *extra, cleanup=cleanup)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.engine.stop()
        cls.work.cleanup()

    def admin(self, method, path, body=None):
        s, b = self.u.request(method, path, body)
        self.assertIn(s, (200, 201), (method, path, b))
        return b

    def editor(self, name):
        """A user bound to the edit role in NS (made here)."""
        self.admin("POST", "/api/v1/namespaces", {"metadata": {"name": NS}})
        self.admin("POST", RBAC + "/namespaces/%s/rolebindings" % NS, {
            "metadata": {"name": name + "-edits"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": "edit"},
            "subjects": [{"kind": "User", "name": name}]})
        return Editor(self.u, self.work.name, name)

    def pod_in(self, namespace, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (namespace, name))
        return b if s == 200 else None

    def running_in(self, namespace, name):
        def check():
            p = self.pod_in(namespace, name)
            cs = (p or {}).get("status", {}).get("containerStatuses") or []
            return p if cs and "running" in cs[0]["state"] else None
        return until("%s/%s running" % (namespace, name), check, 180)

    def create_as(self, who, body, done):
        """POSTs as `who` until done(status, body) holds, while the informers
        catch up (the binding, the default service account, the policies);
        the last answer when they never do."""
        last = []

        def attempt():
            s, b = who.request("POST", "/api/v1/namespaces/%s/pods" % NS, body)
            last[:] = [s, b]
            return done(s, b)
        try:
            until("an answer to %s" % body["metadata"]["name"], attempt, 60)
        except AssertionError:
            pass
        return tuple(last)


class WithoutPodSecurityTest(PodSecurityCase, unittest.TestCase):
    def test_an_editor_may_mount_the_hosts_root(self):
        eve = self.editor("eve")
        s, b = self.create_as(eve, host_root_pod("root"), lambda s, b: s == 201)
        self.assertEqual(s, 201, b)
        self.assertEqual(b["spec"]["volumes"][0]["hostPath"]["path"], "/")
        self.running_in("default", "static-" + NODE)


class WithPodSecurityTest(PodSecurityCase, unittest.TestCase):
    ADMISSION = PSP_ADMISSION

    def test_a_restrictive_policy_refuses_the_host_root_and_admits_what_it_allows(self):
        self.admin("POST", PSP, policy("privileged", True))
        self.admin("POST", PSP, policy("restricted", False))
        self.admin("POST", RBAC + "/clusterroles", {
            "metadata": {"name": "use-restricted"},
            "rules": [{"apiGroups": ["extensions"], "resources": ["podsecuritypolicies"],
                       "resourceNames": ["restricted"], "verbs": ["use"]}]})
        eve = self.editor("mallory")
        self.admin("POST", RBAC + "/namespaces/%s/rolebindings" % NS, {
            "metadata": {"name": "mallory-restricted"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole",
                        "name": "use-restricted"},
            "subjects": [{"kind": "User", "name": "mallory"}]})

        s, b = self.create_as(eve, host_root_pod("root"),
                              lambda s, b: s == 403 and "pod security policy" in str(b) and
                              "no providers available" not in str(b))
        self.assertEqual(s, 403, b)
        self.assertIn("unable to validate against any pod security policy", b["message"])
        self.assertIn("hostPath", b["message"])
        self.assertIsNone(self.pod_in(NS, "root"))

        s, b = self.create_as(eve, plain_pod("plain"), lambda s, b: s == 201)
        self.assertEqual(s, 201, b)
        self.assertEqual(b["metadata"]["annotations"]["corvane.internal/psp"], "restricted")
        self.running_in(NS, "plain")
        # The static pod mounts "/" all the same: its mirror pod is the admin's.
        mirror = self.running_in("default", "static-" + NODE)
        self.assertEqual(mirror["metadata"]["annotations"].get("corvane.internal/psp"), "privileged")


if __name__ == "__main__":
    unittest.main()
