"""The node agent of the real unicorv binary, driven with Python's standard
library and the openssl tool: its Node, static pods from a manifest
directory and from an https URL (with the test's own CA), pods bound to it
through the API, and who may call its port."""
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from lib import nodebed
from lib.apiproc import Unicorv
from lib.certs import openssl, sign
from lib.ports import reserve_port
from lib.wait import until

NODE = socket.gethostname().lower()
GARBAGE = b"{not a manifest"
URL_POD = b"""apiVersion: v1
kind: Pod
metadata:
  name: urlpod
spec:
  containers:
  - name: c
    image: busybox
"""



def os_pretty_name():
    """The host's release name as /etc/os-release gives it ("Linux" without one)."""
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"').strip("'")
    except OSError:
        pass
    return "Linux"

class Manifests(http.server.BaseHTTPRequestHandler):
    """Serves whatever the test puts in `body`."""
    body = GARBAGE

    def do_GET(self):
        data = type(self).body
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class AgentCase(unittest.TestCase):
    """One launcher with its agent for the class."""

    @classmethod
    def start_agent(cls, *extra, manifests=()):
        """`manifests`: (file name, text) pairs in the manifest directory
        before the start."""
        cls.work = tempfile.mkdtemp(prefix="corvlet-e2e-")
        cls.u = Unicorv(agent_node=True)
        os.makedirs(cls.u.manifests)
        for name, text in manifests:
            with open(os.path.join(cls.u.manifests, name), "w") as f:
                f.write(text)
        try:
            cls.u.start("--extra-config", "corvlet.NodeStatusUpdateFrequency.Duration=1s", *extra,
                        ready="corvlet is ready!\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        subprocess.run(["rm", "-rf", cls.work], check=False)

    def node(self):
        s, b = self.u.request("GET", "/api/v1/nodes/" + NODE)
        return b if s == 200 else None

    def pod(self, ns, name):
        s, b = self.u.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        return b if s == 200 else None

    def log(self):
        with open(os.path.join(self.u.state, "stderr.log")) as f:
            return f.read()


class Agent(AgentCase):
    # No manifest URL here: a URL source that has not delivered yet keeps the
    # agent's housekeeping (the orphaned mirror pods' removal) waiting.
    @classmethod
    def setUpClass(cls):
        cls.start_agent()

    def test_node_registers_and_beats(self):
        node = until("the agent's Node", self.node)
        labels = node["metadata"]["labels"]
        self.assertEqual(labels["corvane.internal/hostname"], NODE)
        self.assertEqual(labels["beta.corvane.internal/os"], "linux")
        for r in ("cpu", "memory", "pods"):
            self.assertIn(r, node["status"]["capacity"])
        self.assertEqual(node["status"]["capacity"]["pods"], "110")
        # The agent reports the build it runs.
        s, version = self.u.request("GET", "/version")
        self.assertEqual(s, 200)
        self.assertEqual(node["status"]["nodeInfo"]["corvletVersion"], version["gitVersion"])
        self.assertEqual(node["status"]["nodeInfo"]["corvProxyVersion"], version["gitVersion"])
        # The kernel and the host's system as the statistics collector tells them.
        self.assertEqual(node["status"]["nodeInfo"]["kernelVersion"], os.uname().release)
        self.assertEqual(node["status"]["nodeInfo"]["osImage"], os_pretty_name())

        def ready(n):
            return [c for c in n["status"].get("conditions", []) if c["type"] == "Ready" and c["status"] == "True"]
        first = until("a Ready condition", lambda: ready(self.node() or {"status": {}}))[0]["lastHeartbeatTime"]
        until("a newer heartbeat",
              lambda: ready(self.node())[0]["lastHeartbeatTime"] != first)

    def test_z_deleted_node_is_registered_again(self):
        # Last of the suite: the Node goes away under the running agent.
        old = until("the agent's Node", self.node)["metadata"]["uid"]
        s, _ = self.u.request("DELETE", "/api/v1/nodes/" + NODE)
        self.assertEqual(s, 200)
        again = until("the Node registered again",
                      lambda: (self.node() or {"metadata": {"uid": old}})["metadata"]["uid"] != old)
        self.assertTrue(again)
        self.assertIn("registering it again", self.log())

    def test_manifest_file_makes_and_removes_its_mirror_pod(self):
        path = os.path.join(self.u.manifests, "web.yaml")
        with open(path, "w") as f:
            f.write("apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\nspec:\n"
                    "  containers:\n  - name: c\n    image: busybox\n")
        mirror = until("the mirror pod", lambda: self.pod("default", "web-" + NODE))
        a = mirror["metadata"]["annotations"]
        self.assertRegex(a["corvane.internal/config.hash"], "^[0-9a-f]{32}$")
        self.assertEqual(a["corvane.internal/config.mirror"], a["corvane.internal/config.hash"])
        self.assertEqual(a["corvane.internal/config.source"], "file")
        self.assertEqual(mirror["spec"]["nodeName"], NODE)
        os.remove(path)
        try:
            until("the mirror pod's removal", lambda: self.pod("default", "web-" + NODE) is None)
        except AssertionError:
            print("".join(l for l in self.log().splitlines(True) if "web" in l or "irror" in l)[-6000:])
            raise

    def test_deleted_mirror_pod_is_made_again(self):
        path = os.path.join(self.u.manifests, "again.yaml")
        with open(path, "w") as f:
            f.write("apiVersion: v1\nkind: Pod\nmetadata:\n  name: again\nspec:\n"
                    "  containers:\n  - name: c\n    image: busybox\n")
        try:
            old = until("the mirror pod", lambda: self.pod("default", "again-" + NODE))["metadata"]["uid"]
            s, _ = self.u.request("DELETE", "/api/v1/namespaces/default/pods/again-" + NODE)
            self.assertEqual(s, 200)
            # At once, not at the static pod's next periodic sync a minute on.
            new = until("a new mirror pod",
                        lambda: (self.pod("default", "again-" + NODE) or {"metadata": {"uid": old}})["metadata"]["uid"]
                        != old, timeout=30)
            self.assertTrue(new)
        finally:
            os.remove(path)

    def test_bound_pod_gets_a_status(self):
        body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "bound"},
                "spec": {"nodeName": NODE, "automountServiceAccountToken": False,
                         "containers": [{"name": "app", "image": "busybox"}]}}
        deadline = time.time() + 60
        while True:  # the service account admission may not know "default" yet
            s, b = self.u.request("POST", "/api/v1/namespaces/default/pods", body)
            if s == 201 or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(s, 201, b)

        def running():
            p = self.pod("default", "bound")
            statuses = (p or {}).get("status", {}).get("containerStatuses") or []
            return statuses and "running" in statuses[0]["state"] and p
        p = until("the agent's status", running)  # the suite's agent runs pods on the in-memory engine
        self.assertEqual(p["status"]["phase"], "Running")
        ready = [c for c in p["status"]["conditions"] if c["type"] == "Ready"][0]
        self.assertEqual(ready["status"], "True")
        pod_dir = os.path.join(self.u.state, "corvlet-root", "pods", p["metadata"]["uid"])
        self.assertTrue(os.path.isdir(pod_dir), pod_dir)
        # A graceful deletion: the agent stops the pod, then removes the
        # object (grace period 0, its UID as precondition).
        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/bound")
        self.assertEqual(s, 200, b)
        until("the agent's final deletion", lambda: self.pod("default", "bound") is None)
        # Housekeeping then removes the directory no pod owns any more.
        until("the pod's directory removed", lambda: not os.path.exists(pod_dir))

    def test_metrics_of_an_agent_running_a_pod(self):
        body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "counted"},
                "spec": {"nodeName": NODE, "automountServiceAccountToken": False,
                         "containers": [{"name": "a", "image": "busybox"}, {"name": "b", "image": "busybox"}]}}
        until("the pod created", lambda: self.u.request("POST", "/api/v1/namespaces/default/pods", body)[0] == 201)
        until("the pod running", lambda: ((self.pod("default", "counted") or {}).get("status") or {}).get("phase")
              == "Running")
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))

        def scrape():
            with urllib.request.urlopen("https://127.0.0.1:%d/metrics" % self.u.corvlet_port, context=ctx,
                                        timeout=30) as r:
                return r.read().decode()
        text = until("the running pod counted", lambda: (lambda t: re.search(
            r"^corvlet_running_container_count [1-9]", t, re.M) and t)(scrape()))
        families = {}
        for line in text.splitlines():
            m = re.match(r"# TYPE (corvlet_\S+) (\S+)", line)
            if m:
                families[m.group(1)] = m.group(2)
        for name, kind in {"corvlet_running_pod_count": "gauge", "corvlet_running_container_count": "gauge",
                           "corvlet_containers_per_pod_count": "summary",
                           "corvlet_pod_worker_start_latency_microseconds": "summary",
                           "corvlet_pod_start_latency_microseconds": "summary",
                           "corvlet_pleg_relist_latency_microseconds": "summary",
                           "corvlet_pleg_relist_interval_microseconds": "summary",
                           "corvlet_runtime_operations": "counter",
                           "corvlet_runtime_operations_latency_microseconds": "summary"}.items():
            self.assertEqual(families.get(name), kind, name)
        self.assertIn("# HELP corvlet_pod_start_latency_microseconds Latency in microseconds for a single pod to go "
                      "from pending to running. Broken down by podname.\n", text)
        # Label sets: the operation on the runtime's, the quantiles of the summaries.
        self.assertRegex(text, r'corvlet_runtime_operations\{operation_type="run_podsandbox"\} [1-9]')
        self.assertRegex(text, r'corvlet_runtime_operations_latency_microseconds\{operation_type="create_container",'
                               r'quantile="0.99"\} ')
        for q in ("0.5", "0.9", "0.99"):
            self.assertIn('corvlet_pleg_relist_latency_microseconds{quantile="%s"}' % q, text)
        count = re.search(r"^corvlet_containers_per_pod_count_count (\d+)", text, re.M)
        self.assertGreaterEqual(int(count.group(1)), 1)
        self.assertRegex(text, r"(?m)^corvlet_containers_per_pod_count_sum [1-9]")
        self.u.request("DELETE", "/api/v1/namespaces/default/pods/counted")

    def fetch_pods(self, cert=None):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        if cert:
            ctx.load_cert_chain(*cert)
        try:
            with urllib.request.urlopen("https://127.0.0.1:%d/pods" % self.u.corvlet_port, context=ctx,
                                        timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_port_needs_a_certificate_and_the_api_servers_consent(self):
        until("the agent's port", lambda: self.fetch_pods()[0] == 401)
        self.assertEqual(self.fetch_pods(), (401, "Unauthorized"))
        nobody = sign(self.work, "nobody", "/CN=nobody", self.u.cert("ca.crt"), self.u.cert("ca.key"))
        self.assertEqual(self.fetch_pods(nobody),
                         (403, "Forbidden (user=nobody, verb=get, resource=nodes, subresource=proxy)"))
        status, text = self.fetch_pods((self.u.cert("apiserver.crt"), self.u.cert("apiserver.key")))
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["kind"], "PodList")


class StopWhileMirroring(AgentCase):
    """Static pods found at the start, mirrored one API call a second:
    hundreds of them take minutes, and an interrupt meanwhile ends the
    launcher at once, with success, not after its components' stop grace
    with a failure."""
    COUNT = 150

    @classmethod
    def setUpClass(cls):
        pods = [("s%03d.yaml" % i, "apiVersion: v1\nkind: Pod\nmetadata:\n  name: s%03d\nspec:\n"
                 "  containers:\n  - name: c\n    image: busybox\n" % i) for i in range(cls.COUNT)]
        cls.start_agent("--extra-config", "corvlet.CorvAPIQPS=1", "--extra-config", "corvlet.CorvAPIBurst=1",
                        manifests=pods)

    def test_an_interrupt_ends_the_mirroring_and_the_launcher(self):
        def mirrored():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/pods")
            return s == 200 and [p for p in b["items"] if p["metadata"]["name"].endswith("-" + NODE)]
        self.assertLess(len(until("a first mirror pod", mirrored, timeout=120)), self.COUNT)
        rest = self.u.interrupt()
        self.assertNotIn("did not stop in time", rest, self.log()[-4000:])
        self.assertEqual(self.u.proc.returncode, 0, rest)


class ContentionProfiling(AgentCase):
    """With contention profiling on, the agent's profiler serves the waits
    to take the process's locks."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent("--extra-config", "corvlet.EnableContentionProfiling=true")

    def fetch(self, path):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))
        try:
            # Every lock wait takes a stack while profiling is on: a loaded
            # machine answers slowly.
            with urllib.request.urlopen("https://127.0.0.1:%d%s" % (self.u.corvlet_port, path), context=ctx,
                                        timeout=120) as r:
                return r.status, r.read().decode()
        except urllib.error.URLError as e:
            # The ready line comes before the agent's port is bound.
            if isinstance(e, urllib.error.HTTPError) or not isinstance(e.reason, ConnectionRefusedError):
                raise
            return None

    def test_the_lock_wait_profile_on_the_agents_port(self):
        status, index = until("the agent's port", lambda: self.fetch("/debug/pprof/"))
        self.assertEqual(status, 200)
        self.assertIn("block profile rate: 1", index)
        status, profile = self.fetch("/debug/pprof/block")
        self.assertEqual(status, 200)
        self.assertTrue(profile.startswith("--- contention:\n"), profile[:200])


class Registration(AgentCase):
    """The record the agent registers, and a node IP it must not publish."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent("--extra-config", "corvlet.RegisterSchedulable=false", "--node-ip", "127.0.0.1")

    def test_initial_record_and_a_loopback_node_ip_left_out(self):
        node = until("the agent's Node", self.node)
        self.assertTrue(node["spec"].get("unschedulable"))
        self.assertEqual(node["spec"].get("externalID"), NODE)
        self.assertNotIn("taints", node["spec"])
        annotations = node["metadata"].get("annotations", {})
        self.assertEqual(annotations.get("volumes.corvane.internal/controller-managed-attach-detach"), "true")
        self.assertNotIn("alpha.corvane.internal/provided-node-ip", annotations)
        until("the refusal logged", lambda: "nodeIP can't be loopback address" in self.log())
        node = until("a posted status", lambda: (self.node() or {}).get("status", {}).get("conditions") and self.node())
        self.assertNotIn("127.0.0.1", [a["address"] for a in node["status"].get("addresses", [])])
        self.assertIn("Attempting to register node " + NODE, self.log())

    def test_an_unschedulable_node_says_so_once(self):
        def events():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events?fieldSelector=involvedObject.name=" + NODE)
            return [e for e in b.get("items", []) if e["reason"] == "NodeNotSchedulable"] if s == 200 else []
        got = until("the NodeNotSchedulable event", events)
        self.assertEqual(got[0]["message"], "Node %s status is now: NodeNotSchedulable" % NODE)
        self.assertEqual(got[0]["type"], "Normal")
        # Later heartbeats report no change.
        beats = until("a posted status", lambda: (self.node() or {}).get("status", {}).get("conditions"))
        first = beats[0]["lastHeartbeatTime"]
        until("a newer heartbeat", lambda: self.node()["status"]["conditions"][0]["lastHeartbeatTime"] != first)
        self.assertEqual(sum(e.get("count", 1) for e in events()), 1)


class StatusWithoutRegistration(AgentCase):
    """An agent that does not register its node still keeps the node's status."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent("--extra-config", "corvlet.RegisterNode=false")

    def test_a_node_made_by_others_gets_the_agents_status(self):
        until("a beat that found no node", lambda: "Unable to update node status" in self.log(), timeout=60)
        self.assertIsNone(self.node())
        self.assertNotIn("Attempting to register node " + NODE, self.log())
        s, _ = self.u.request("POST", "/api/v1/nodes",
                              {"apiVersion": "v1", "kind": "Node", "metadata": {"name": NODE}})
        self.assertEqual(s, 201)

        def ready():
            n = self.node() or {}
            return [c for c in n.get("status", {}).get("conditions", [])
                    if c["type"] == "Ready" and c["status"] == "True"]
        until("the agent's Ready condition on the node", ready, timeout=60)
        self.assertIn("pods", self.node()["status"]["capacity"])


class URLSource(AgentCase):
    @classmethod
    def setUpClass(cls):
        # The manifest URL's own CA and serving pair, unrelated to the cluster's.
        cls.url_dir = tempfile.mkdtemp(prefix="corvlet-e2e-url-")
        cls.url_ca = os.path.join(cls.url_dir, "url-ca.crt")
        url_ca_key = os.path.join(cls.url_dir, "url-ca.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", url_ca_key, "-out", cls.url_ca,
                "-subj", "/CN=manifest-ca", "-days", "1")
        crt, key = sign(cls.url_dir, "url-server", "/CN=127.0.0.1", cls.url_ca, url_ca_key,
                        "subjectAltName=IP:127.0.0.1\n")
        cls.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manifests)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        cls.httpd.socket = ctx.wrap_socket(cls.httpd.socket, server_side=True)
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()
        url = "https://127.0.0.1:%d/pods.yaml" % cls.httpd.server_address[1]
        try:
            cls.start_agent("--extra-config", "corvlet.HTTPCheckFrequency.Duration=500ms",
                            "--extra-config", "corvlet.ManifestURL=" + url,
                            "--extra-config", "corvlet.ManifestURLCAFile=" + cls.url_ca)
        except Exception:
            cls.httpd.shutdown()
            subprocess.run(["rm", "-rf", cls.url_dir], check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.httpd.shutdown()
        subprocess.run(["rm", "-rf", cls.url_dir], check=False)

    def test_url_source_refuses_garbage_on_every_poll_then_takes_a_pod(self):
        name = "urlpod-" + NODE
        until("three failed polls", lambda: self.log().count("Failed to read pods from URL") >= 3)
        self.assertIsNone(self.pod("default", name))
        self.assertNotIn("Successfully read pods from URL.", self.log())
        self.assertNotIn(GARBAGE.decode(), self.log())  # bodies never reach the log
        Manifests.body = URL_POD
        try:
            until("the URL pod's mirror", lambda: self.pod("default", name))
            until("the recovery line", lambda: "Successfully read pods from URL." in self.log())
        finally:
            Manifests.body = GARBAGE



class NodeDevices(AgentCase):
    """The agent's own view from outside: its configuration on its port, a
    system OOM from a kernel log of the test's own as an event on its Node,
    and the GPUs of a device tree of the test's own in its capacity."""

    @classmethod
    def setUpClass(cls):
        cls.kmsg_dir = tempfile.mkdtemp(prefix="corvlet-e2e-kmsg-")
        cls.kmsg = os.path.join(cls.kmsg_dir, "kmsg")
        open(cls.kmsg, "w").close()
        cls.dev = os.path.join(cls.kmsg_dir, "dev")
        os.makedirs(cls.dev)
        for f in ("nvidia0", "nvidia1", "nvidiactl", "nvidia-uvm"):
            open(os.path.join(cls.dev, f), "w").close()
        try:
            cls.start_agent("--extra-config", "corvlet.KernelMessagesFile=" + cls.kmsg,
                            "--extra-config", "corvlet.GPUDeviceRoot=" + cls.dev,
                            "--extra-config", "corvlet.FeatureGates=Accelerators=true")
        except Exception:
            subprocess.run(["rm", "-rf", cls.kmsg_dir], check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["rm", "-rf", cls.kmsg_dir], check=False)

    def test_configz_on_the_agents_port(self):
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(self.u.cert("apiserver.crt"), self.u.cert("apiserver.key"))

        def configz():
            # The ready line comes before the agent's port is bound.
            try:
                with urllib.request.urlopen("https://127.0.0.1:%d/configz" % self.u.corvlet_port, context=ctx,
                                            timeout=30) as r:
                    return json.loads(r.read())
            except urllib.error.URLError as e:
                if isinstance(e, urllib.error.HTTPError) or not isinstance(e.reason, ConnectionRefusedError):
                    raise
                return None
        doc = until("the agent's port", configz)
        c = doc["componentconfig"]
        self.assertEqual(c["port"], self.u.corvlet_port)
        self.assertEqual(c["readOnlyPort"], 0)
        self.assertFalse(c["authentication"]["anonymous"]["enabled"])

    def test_system_oom_becomes_a_node_event(self):
        until("the agent's Node", self.node)

        def oom_events():
            s, b = self.u.request("GET", "/api/v1/events")
            return [e for e in (b.get("items") or []) if e.get("reason") == "SystemOOM"] if s == 200 else []
        # The watcher starts with the runtime's modules; lines before it are
        # not its to report, so the line is written until one event is seen.
        def written():
            with open(self.kmsg, "a") as f:
                f.write("3,1,1000,-;Out of memory: Killed process 4242 (hog) total-vm:1kB\n")
            return oom_events()
        events = until("a SystemOOM event", written, timeout=60)
        e = events[0]
        self.assertEqual(e["type"], "Warning")
        self.assertEqual(e["message"], "System OOM encountered")
        self.assertEqual(e["involvedObject"]["kind"], "Node")
        self.assertEqual(e["involvedObject"]["name"], NODE)
        # Logged 1 ms after boot: the event carries the kernel's time, not now.
        self.assertLess(e["firstTimestamp"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60)))

    def test_gpus_in_the_capacity(self):
        # The Node is posted before the runtime's modules start, so its first
        # statuses may count no GPU yet.
        def gpus():
            n = self.node()
            return n and n["status"].get("capacity", {}).get("alpha.corvane.internal/nvidia-gpu")
        until("the node's GPU capacity of 2", lambda: gpus() == "2", timeout=60)


class NodeMachine(AgentCase):
    """The Node's machine record from identity, memory and processor files of
    the test's own, the statistics collector's own endpoints on loopback, and
    the out-of-disk condition of a free-space threshold no file system meets,
    which also refuses new pods."""

    @classmethod
    def setUpClass(cls):
        cls.host = tempfile.mkdtemp(prefix="corvlet-e2e-machine-")
        files = {"machine-id": "5f1e2d3c4b5a69788796a5b4c3d2e1f0\n",
                 "product_uuid": "4C4C4544-0042-3510-8052-B4C04F4E3232\n",
                 "proc/sys/kernel/random/boot_id": "0ddba11-b007-1d\n",
                 "proc/meminfo": "MemTotal:        4194304 kB\nMemFree:         1024 kB\n",
                 "proc/cpuinfo": "".join("processor\t: %d\nmodel name\t: test\n\n" % i for i in range(3))}
        for name, text in files.items():
            path = os.path.join(cls.host, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        cls.stats_port = reserve_port()
        try:
            cls.start_agent("--extra-config", "corvlet.CAdvisorPort=%d" % cls.stats_port,
                            "--extra-config", "corvlet.MachineIDFile=" + os.path.join(cls.host, "machine-id"),
                            "--extra-config", "corvlet.SystemUUIDFile=" + os.path.join(cls.host, "product_uuid"),
                            "--extra-config", "corvlet.MachineProcRoot=" + os.path.join(cls.host, "proc"),
                            "--extra-config", "corvlet.LowDiskSpaceThresholdMB=2147483647")
        except Exception:
            subprocess.run(["rm", "-rf", cls.host], check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["rm", "-rf", cls.host], check=False)

    def test_node_carries_the_machine_record(self):
        n = until("the agent's Node", self.node)
        info = n["status"]["nodeInfo"]
        self.assertEqual(info["machineID"], "5f1e2d3c4b5a69788796a5b4c3d2e1f0")
        self.assertEqual(info["systemUUID"], "4C4C4544-0042-3510-8052-B4C04F4E3232")
        self.assertEqual(info["bootID"], "0ddba11-b007-1d")
        self.assertEqual(n["status"]["capacity"]["cpu"], "3")
        self.assertEqual(n["status"]["capacity"]["memory"], "4Gi")

    def test_statistics_endpoints_on_loopback(self):
        def get(path):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.stats_port, path), timeout=30) as r:
                    return r.status, r.read().decode()
            except (urllib.error.URLError, ConnectionError):
                return None
        self.assertEqual(until("the collector's health check", lambda: get("/healthz")), (200, "ok"))
        status, body = get("/api/v2.0/machine")
        self.assertEqual(status, 200)
        machine = json.loads(body)
        self.assertEqual((machine["machine_id"], machine["num_cores"], machine["memory_capacity"]),
                         ("5f1e2d3c4b5a69788796a5b4c3d2e1f0", 3, 4 << 30))
        status, body = get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn("machine_memory_bytes 4294967296\n", body)
        # Listening on loopback only (the kernel's socket table; state 0A is LISTEN).
        with open("/proc/net/tcp") as f:
            listening = [l.split()[1] for l in f.read().splitlines()[1:]
                         if l.split()[3] == "0A" and l.split()[1].endswith(":%04X" % self.stats_port)]
        self.assertEqual(listening, ["0100007F:%04X" % self.stats_port])

    def test_out_of_disk_condition_and_admission(self):
        def out_of_disk():
            n = self.node() or {"status": {}}
            return [c for c in n["status"].get("conditions", []) if c["type"] == "OutOfDisk"]
        c = until("the OutOfDisk condition", out_of_disk)[0]
        self.assertEqual((c["status"], c["reason"], c["message"]), ("True", "CorvletOutOfDisk", "out of disk space"))
        body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "nospace"},
                "spec": {"nodeName": NODE, "automountServiceAccountToken": False,
                         "containers": [{"name": "app", "image": "busybox"}]}}
        until("the pod created", lambda: self.u.request("POST", "/api/v1/namespaces/default/pods", body)[0] == 201)
        p = until("the pod refused", lambda: (lambda p: p and p["status"].get("phase") == "Failed" and p)(
            self.pod("default", "nospace")))
        self.assertEqual(p["status"]["reason"], "OutOfDisk")
        self.assertEqual(p["status"]["message"], "Pod cannot be started due to lack of disk space.")


class UtilChains(AgentCase):
    """The agent keeps its marking chains with the real programs, pointed
    into a namespace of the test's own; the root namespace is compared
    before and after."""

    @classmethod
    def setUpClass(cls):
        cls.before = nodebed.host_snapshot()
        cls.ns = nodebed.NetNs()
        extra = ["--extra-config", "corvlet.MakeIPTablesUtilChains=true",
                 "--extra-config", "corvlet.IPTables.Netns=" + cls.ns.path]
        for key, program in [("Iptables", "iptables"), ("IptablesSave", "iptables-save"),
                             ("IptablesRestore", "iptables-restore")]:
            extra += ["--extra-config", "corvlet.IPTables.%s=%s" % (key, program)]
        try:
            cls.start_agent(*extra)
        except Exception:
            cls.ns.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.ns.stop()
        assert nodebed.host_snapshot() == cls.before, "the root namespace changed"

    def test_marking_chains_are_made_in_the_namespace(self):
        want = {
            "-A CORV-MARK-DROP -j MARK --set-xmark 0x8000/0x8000",
            "-A CORV-MARK-MASQ -j MARK --set-xmark 0x4000/0x4000",
            "-A POSTROUTING -m comment --comment \"corvane postrouting rules\" -j CORV-POSTROUTING",
            "-A CORV-POSTROUTING -m comment --comment \"corvane service traffic requiring SNAT\" -m mark "
            "--mark 0x4000/0x4000 -j MASQUERADE",
            "-A CORV-FIREWALL -m comment --comment \"corvane firewall for dropping marked packets\" -m mark "
            "--mark 0x8000/0x8000 -j DROP",
            "-A INPUT -j CORV-FIREWALL",
            "-A OUTPUT -j CORV-FIREWALL",
        }

        def rules():
            got = set()
            for table in ("nat", "filter"):
                out = self.ns.run(["iptables-save", "-t", table]).stdout
                got |= {l for l in out.splitlines() if l.startswith("-A ")}
            return got if want <= got else None

        until("the agent's marking chains in the test's namespace", rules, timeout=60)


class RotatingClientCert(AgentCase):
    """With client certificate rotation on, the agent's API client takes its
    certificate from the certificate manager at each new connection."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent("--extra-config", "corvlet.FeatureGates=RotateCorvletClientCertificate=true")

    def test_node_registers_through_the_rotating_transport(self):
        node = until("the agent's Node", self.node)
        self.assertEqual(node["metadata"]["labels"]["corvane.internal/hostname"], NODE)
        # The line follows the Node's creation: it may come after the Node is seen.
        until("the registration's log line", lambda: "Successfully registered node" in self.log())

class UnknownRuntime(unittest.TestCase):
    """A runtime name the agent does not know (names are exact: "Docker" is
    not "docker") stops its construction with the name shown, and the
    launcher reports it; the rest of the binary serves on."""

    def test_the_agent_refuses_it_by_name(self):
        u = Unicorv(agent_node=True)
        self.addCleanup(u.close)
        u.start("--extra-config", "corvlet.ContainerRuntime=Docker")
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(u.proc.stdout.readline, "")), daemon=True)
        reader.start()
        until("the agent's refusal on the launcher's output",
              lambda: any('corvlet: Exit with error:' in l and 'unsupported CRI runtime: "Docker"' in l
                          for l in list(lines)))
        s, _ = u.request("GET", "/api/v1/nodes/" + NODE)
        self.assertEqual(s, 404, "a node registered without a runtime")


class ExistingNode(unittest.TestCase):
    """A Node of the agent's name already stored when it starts: one that
    names another machine is replaced, the agent's own is adopted and only
    its attach-detach annotation brought in line."""

    ANNOTATION = "volumes.corvane.internal/controller-managed-attach-detach"

    def setUp(self):
        self.u = Unicorv()
        os.makedirs(self.u.manifests)
        self.addCleanup(self.u.close)

    def run_phase(self, agent):
        """Starts the binary (registering its node when `agent`); returns the
        log written since."""
        self.u.agent_node = agent
        with open(os.path.join(self.u.state, "stderr.log"), "a+") as f:
            start = f.tell()
        extra = ("--extra-config", "corvlet.NodeStatusUpdateFrequency.Duration=1s")
        if agent:
            self.u.start(*extra, ready="corvlet is ready!\n")
        else:
            self.u.start(*extra)
        return start

    def log_since(self, start):
        with open(os.path.join(self.u.state, "stderr.log")) as f:
            return f.read()[start:]

    def node(self):
        s, b = self.u.request("GET", "/api/v1/nodes/" + NODE)
        return b if s == 200 else None

    def test_another_machines_node_is_replaced_and_the_agents_own_adopted(self):
        self.run_phase(agent=False)
        s, b = self.u.request("POST", "/api/v1/nodes", {
            "apiVersion": "v1", "kind": "Node",
            "metadata": {"name": NODE, "labels": {"stale": "yes"}},
            "spec": {"externalID": "elsewhere"}})
        self.assertEqual(s, 201, b)
        old_uid = b["metadata"]["uid"]
        self.u.interrupt()

        start = self.run_phase(agent=True)
        node = until("the node made anew",
                     lambda: (self.node() or {}).get("spec", {}).get("externalID") == NODE and self.node())
        self.assertNotEqual(node["metadata"]["uid"], old_uid)
        self.assertNotIn("stale", node["metadata"]["labels"])
        self.assertEqual(node["metadata"]["annotations"][self.ANNOTATION], "true")
        log = until("the registration's log line",
                    lambda: (lambda l: "Successfully registered node " + NODE in l and l)(self.log_since(start)))
        self.assertIn('Previously node "%s" had externalID "elsewhere"; now it is "%s"; will delete and recreate.'
                      % (NODE, NODE), log)
        self.assertIn('Deleted old node object "%s"' % NODE, log)
        uid = node["metadata"]["uid"]
        self.u.interrupt()

        # The agent's own node, its annotation taken away while it was down.
        self.run_phase(agent=False)
        node = self.node()
        del node["metadata"]["annotations"][self.ANNOTATION]
        s, b = self.u.request("PUT", "/api/v1/nodes/" + NODE, node)
        self.assertEqual(s, 200, b)
        self.u.interrupt()

        start = self.run_phase(agent=True)
        until("the annotation back",
              lambda: (self.node() or {}).get("metadata", {}).get("annotations", {}).get(self.ANNOTATION) == "true")
        self.assertEqual(self.node()["metadata"]["uid"], uid)
        log = until("the registration logged", lambda: "Successfully registered" in self.log_since(start)
                    and self.log_since(start))
        self.assertIn("Node %s was previously registered" % NODE, log)
        self.assertIn("Controller attach-detach setting changed to true; updating existing Node", log)
        self.assertNotIn("will delete and recreate", log)


if __name__ == "__main__":
    unittest.main()
