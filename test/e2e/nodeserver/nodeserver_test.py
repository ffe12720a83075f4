"""The node agent's server of the real unicorv binary, reached through the
API server and on its own port, with a busybox pod on the test bed's
private engine: the pod's log (whole and followed), the node's health and
statistics summary through nodes/NAME/proxy, who may call it, and the
node's log files kept to their directory."""
import http.client
import json
import os
import ssl
import subprocess
import tempfile
import time
import unittest

from lib import node, nodebed
from lib.node import BUSYBOX, NODE
from lib.certs import sign
from lib.wait import until

POD = "talker"
# Three MiB into the container's writable layer first: the summary counts them.
SCRIPT = ("dd if=/dev/zero of=/layer bs=1048576 count=3 2>/dev/null; "
          "for i in 1 2 3; do echo line $i; done; while true; do echo tick; sleep 1; done")


class NodeServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.logs = os.path.join(cls.u.state, "node-logs")
        os.makedirs(os.path.join(cls.logs, "sub"))
        with open(os.path.join(cls.logs, "messages"), "w") as f:
            f.write("node log line\n")
        with open(os.path.join(cls.u.state, "outside"), "w") as f:
            f.write("not for the agent's callers\n")
        os.symlink(os.path.join(cls.u.state, "outside"), os.path.join(cls.logs, "sub", "escape"))
        cls.work = tempfile.mkdtemp(prefix="nodeserver-e2e-")
        # The runtime cgroup the user names reaches the agent (the bed's own
        # cgroup parent: the bed engine is not the host's, so nothing moves).
        cls.runtime_cgroup = nodebed.cgroup_root_of(cls.engine.endpoint)
        node.start(cls.u, settings=["NodeLogDirectory=" + cls.logs, "RuntimeCgroups=" + cls.runtime_cgroup])
        try:
            cls.make_pod()
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        subprocess.run(["rm", "-rf", cls.work], check=False)

    @classmethod
    def make_pod(cls):
        b = node.post(cls.u, "/api/v1/namespaces/default/pods", node.pod_body(POD, [
            {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", SCRIPT]}]))
        cls.uid = b["metadata"]["uid"]

        def running():
            s, b = cls.u.request("GET", "/api/v1/namespaces/default/pods/" + POD)
            return s == 200 and b.get("status", {}).get("phase") == "Running"
        until("the pod running", running)

    def get(self, path, timeout=60):
        c = self.u.conn(timeout=timeout)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def agent(self, path, cert=None):
        """A request on the agent's own port, the path sent as written."""
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.check_hostname = False
        if cert:
            ctx.load_cert_chain(*cert)
        c = http.client.HTTPSConnection("127.0.0.1", self.u.corvlet_port, context=ctx, timeout=60)
        try:
            c.putrequest("GET", path, skip_accept_encoding=True)
            c.endheaders()
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def test_pod_log(self):
        path = "/api/v1/namespaces/default/pods/%s/log" % POD
        text = until("the pod's first lines", lambda: (lambda s, b: s == 200 and "tick" in b and b)(*self.get(path)))
        self.assertTrue(text.startswith("line 1\nline 2\nline 3\n"), text)
        # The last line, and any the container wrote while it was read
        # (one a second): never the log's start.
        s, b = self.get(path + "?tailLines=1")
        self.assertEqual(s, 200, b)
        self.assertTrue(b.endswith("\n") and b.splitlines() and set(b.splitlines()) == {"tick"}, b)
        s, b = self.get(path + "?timestamps=true&limitBytes=11")
        self.assertEqual(s, 200, b)
        self.assertEqual(len(b), 11, b)
        self.assertRegex(b, r"^\d{4}-\d\d-\d\dT")
        s, b = self.get(path + "?container=absent")
        self.assertEqual(s, 400, b)

    def test_pod_log_follow_streams_new_lines(self):
        c = self.u.conn(timeout=60)
        try:
            c.request("GET", "/api/v1/namespaces/default/pods/%s/log?follow=true&tailLines=1" % POD)
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            seen = b""
            deadline = time.time() + 60
            while seen.count(b"tick") < 3:  # the first is old, the next two are written while we read
                self.assertLess(time.time(), deadline, "waiting for followed lines, got %r" % seen)
                chunk = r.read1(4096)
                self.assertTrue(chunk, "the followed log ended early after %r" % seen)
                seen += chunk
        finally:
            c.close()

    def test_node_proxy_healthz_and_summary(self):
        s, b = self.get("/api/v1/nodes/%s/proxy/healthz" % NODE)
        self.assertEqual((s, b), (200, "ok"))

        def summary_with_pod():
            s, b = self.get("/api/v1/nodes/%s/proxy/stats/summary" % NODE)
            if s != 200:
                return None
            doc = json.loads(b)
            pods = [p for p in doc.get("pods", []) if p["podRef"]["name"] == POD]
            layer = pods and pods[0]["containers"] and pods[0]["containers"][0].get("rootfs", {}).get("usedBytes", 0)
            return pods and layer and (doc, pods[0])
        doc, pod = until("the pod with its writable layer in the statistics summary", summary_with_pod)
        self.assertEqual(doc["node"]["nodeName"], NODE)
        self.assertIn("memory", doc["node"])
        self.assertGreater(doc["node"]["fs"]["capacityBytes"], 0)
        self.assertEqual(pod["podRef"], {"name": POD, "namespace": "default", "uid": self.uid})
        names = [c["name"] for c in pod["containers"]]
        self.assertEqual(names, ["c"])
        self.assertGreater(pod["containers"][0]["memory"]["workingSetBytes"], 0)
        self.assertGreaterEqual(pod["containers"][0]["rootfs"]["usedBytes"], 3 << 20)
        runtime = [c for c in doc["node"].get("systemContainers", []) if c["name"] == "runtime"]
        self.assertEqual(len(runtime), 1, doc["node"].get("systemContainers"))
        self.assertGreater(runtime[0]["memory"]["usageBytes"], 0)

    def test_node_metrics(self):
        def counted():
            s, b = self.get("/api/v1/nodes/%s/proxy/metrics" % NODE)
            return s == 200 and "corvlet_running_pod_count 1" in b and b
        text = until("the running pod counted in the agent's metrics", counted)
        self.assertIn("corvlet_running_container_count", text)
        self.assertIn("corvlet_runtime_operations{", text)
        # The collector samples every 10 s: the pod's cgroups show up by the next pass.
        until("the pod's containers in the container metrics",
              lambda: (lambda s, b: s == 200 and ('pod_name="%s"' % POD) in b)(
                  *self.get("/api/v1/nodes/%s/proxy/metrics/cadvisor" % NODE)))

    def test_callers_need_the_node_rights(self):
        bob = sign(self.work, "bob", "/CN=bob", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(*bob)
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=60)
        try:
            c.request("GET", "/api/v1/nodes/%s/proxy/healthz" % NODE)
            r = c.getresponse()
            self.assertEqual(r.status, 403, r.read())
        finally:
            c.close()
        # On the agent's own port the agent asks the API server, which says no.
        self.assertEqual(self.agent("/stats/summary", bob),
                         (403, "Forbidden (user=bob, verb=get, resource=nodes, subresource=stats)"))
        self.assertEqual(self.agent("/healthz")[0], 401)

    def test_node_log_files_stay_in_their_directory(self):
        admin = (self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))
        self.assertEqual(self.agent("/logs/messages", admin), (200, "node log line\n"))
        for path in ["/logs/../outside", "/logs/sub/../../outside", "/logs/%2e%2e/outside"]:
            s, b = self.agent(path, admin)
            self.assertEqual(s, 400, path)
            self.assertNotIn("not for", b)
        s, b = self.agent("/logs/sub/escape", admin)
        self.assertEqual(s, 404, b)
        self.assertNotIn("not for", b)


if __name__ == "__main__":
    unittest.main()
