"""The real unicorv binary with its node agent's container runtime set to the
app-container back end ("rkt"), against fakes of the runtime's program, its
API service and the service manager (fakehost.py): a pod goes through
creation (fetch, prepare, the unit and its start), Running in the API, an
exec hook run through "enter", its kill (the unit stopped, the finished
marker left) and garbage collection (the pod removed, its unit file gone),
with every command line and the unit file checked; an exec probe whose
command fails is a failed probe; exec through the API server is served by the
agent itself, joined to the runtime's "enter"; the statistics summary
measures the runtime's data directory as its image file system; the
container manager keeps the QoS tiers below the agent's cgroup root (a
cgroup of the test's own); the image pull rate holds the back end's pulls."""
import json
import os
import shutil
import tempfile
import unittest

import fakehost
from lib import node, wait
from lib.streaming import V4, ws_messages, ws_upgrade

IMAGE = "unicorv.local/busybox:1.35"
INSECURE = "--insecure-options=image,ondisk"


def until(what, fn, timeout=150):
    return wait.until(what, fn, timeout)


def rkt_settings(h, *more):
    """The agent's options for the back end on the fakes of `h`, its cgroup
    root one of `h`'s own, and `more`."""
    return ["ContainerRuntime=rkt", "RktPath=" + h.rkt, "RktAPIEndpoint=" + h.api_endpoint,
            "RktUnitDir=" + h.unit_dir, "RktNetnsDir=" + os.path.join(h.state, "netns"),
            "RktSystemdBus=" + h.bus_address] + h.cgroup_settings() + list(more)


class RktPod(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = fakehost.Host()
        h = cls.host
        cls.u = node.start(node.agent(), settings=rkt_settings(h, "MinimumGCAge.Duration=0s"), cleanup=h.close)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.host.close()

    def test_pod_life(self):
        uid = self.create("web", [{"name": "app", "image": IMAGE, "imagePullPolicy": "Always",
                                   "lifecycle": {"postStart": {"exec": {"command": ["touch", "/ready"]}}}}])

        def running():
            p = self.pod("web")
            if not p or p.get("status", {}).get("phase") != "Running":
                return None
            cs = p["status"].get("containerStatuses") or []
            return p if cs and "running" in cs[0].get("state", {}) else None
        try:
            p = until("the pod Running with its container running", running)
        except AssertionError:
            print(self.log()[-6000:])
            raise
        self.assertEqual(p["status"]["podIP"], "10.88.0.5")
        self.assertEqual(p["status"]["containerStatuses"][0]["imageID"], "rkt://" + fakehost.IMAGE_ID)

        pods = self.host.pods()
        self.assertEqual(len(pods), 1, pods)
        (u, rec), = pods.items()
        annos = {a["name"]: a["value"] for a in rec["manifest"]["annotations"]}
        self.assertEqual(annos["rkt.corvane.internal/managed-by-corvlet"], "true")
        self.assertEqual(annos["io.corvane.pod.uid"], uid)
        self.assertEqual(annos["rkt.corvane.internal/restart-count"], "0")
        self.assertEqual(rec["manifest"]["apps"][0]["image"]["id"], fakehost.IMAGE_ID)

        # The command lines: the default insecure options (an engine
        # registry's image carries no signature to check), the data directory
        # from the service, the fetch with a throw-away user configuration,
        # the prepare, and the hook's enter.
        argv = self.host.argv()
        data = "--dir=" + self.host.state + "/data"
        fetch = [a for a in argv if "fetch" in a]
        self.assertTrue(fetch, argv)
        self.assertEqual(fetch[0][0], INSECURE)
        self.assertTrue(fetch[0][1].startswith("--user-config=") and "credvane-user-config-dir-" in fetch[0][1])
        self.assertEqual(fetch[0][2:], [data, "fetch", "--no-store", "docker://" + IMAGE])
        self.assertFalse(os.path.exists(fetch[0][1][len("--user-config="):]))
        prepare = [a for a in argv if "prepare" in a]
        self.assertEqual(len(prepare), 1, argv)
        self.assertEqual(prepare[0][:5], [INSECURE, data, "prepare", "--quiet", "--pod-manifest"])
        self.assertIn("manifest-web-", prepare[0][5])
        self.assertEqual(len(prepare[0]), 6)
        enter = until("the post-start hook's enter", lambda: [a for a in self.host.argv() if "enter" in a])
        self.assertEqual(enter[0], [INSECURE, data, "enter", "--app=app", u, "touch", "/ready"])

        # The unit as the service manager was handed it.
        unit = "cvz_%s.service" % u
        self.assertEqual(self.host.calls[0], ("RestartUnit", unit, "replace"))
        marker = os.path.join(self.u.state, "corvlet-root", "pods", uid, "finished-" + u)
        text = self.host.started_units[unit]
        lines = text.split("\n")
        exec_start = lines[1]
        self.assertTrue(exec_start.startswith("ExecStart=%s %s %s run-prepared --net=rkt.corvane.internal" %
                                              (self.host.rkt, INSECURE, data)), text)
        self.assertTrue(exec_start.endswith(" --hostname=web " + u), text)
        self.assertTrue(lines[2].startswith("ExecStopPost=/") and lines[2].endswith("touch " + marker), text)
        self.assertEqual(lines[0], "[Service]")
        self.assertEqual(lines[3:], ["KillMode=mixed", "TimeoutStopSec=2s", "SyslogIdentifier=web", "",
                                     "[Unit]", "Description=web", "", "[X-Corvane]", "PodUID=" + uid,
                                     "PodName=web", "PodNamespace=default", "PodHostNetwork=false",
                                     "PodNetworkNamespace=", ""])

        # Kill: deleting the pod stops its unit, whose stop command leaves
        # the finished marker.
        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/web")
        self.assertIn(s, (200, 202), b)
        until("the unit stopped", lambda: ("StopUnit", unit, "replace") in self.host.calls)
        until("the finished marker", lambda: os.path.exists(marker))

        # Collection: the pod's cluster pod is gone, so its rkt pod, unit
        # file and marker go.
        until("the pod removed by the collector", lambda: not self.host.pods(), timeout=200)
        self.assertIn([INSECURE, data, "rm", u], self.host.argv())
        until("the unit file removed", lambda: not os.path.exists(os.path.join(self.host.unit_dir, unit)))
        self.assertIn(("ResetFailedUnit", unit), self.host.calls)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.host.netns_entries(), [])

    def test_container_manager_holds_the_qos_tiers(self):
        """The container manager runs on this back end too: the pods cgroup
        below the agent's cgroup root with its QoS tiers, held to the node's
        allocatable memory."""
        for c in ("cpu", "memory"):
            pods = os.path.join("/sys/fs/cgroup", c, self.host.cgroup_root.lstrip("/"), "corvpods")
            for tier in ("burstable", "besteffort"):
                try:
                    until("%s/corvpods/%s" % (c, tier), lambda: os.path.isdir(os.path.join(pods, tier)), timeout=60)
                except AssertionError:
                    print(self.log()[-6000:])
                    raise
        s, n = self.u.request("GET", "/api/v1/nodes/" + node.NODE)
        self.assertEqual(s, 200, n)
        self.assertNotEqual(n["status"]["allocatable"]["memory"], n["status"]["capacity"]["memory"],
                            "no reservation: the hard eviction headroom is kept back")

    def test_streamed_exec_through_the_api_server_runs_enter_in_the_app(self):
        """The runtime streams by itself: the agent upgrades the request on
        its own route and joins the streams to the runtime's enter."""
        self.create("execd", [{"name": "app", "image": IMAGE}])

        def running():
            p = self.pod("execd")
            cs = (p or {}).get("status", {}).get("containerStatuses") or []
            return p if cs and "running" in cs[0].get("state", {}) else None
        try:
            until("the pod's container running", running)
        except AssertionError:
            print(self.log()[-6000:])
            raise
        sock, proto, rest = ws_upgrade(
            self.u.context(), self.u.port,
            "/api/v1/namespaces/default/pods/execd/exec?container=app&command=echo&command=hi&stdout=1", V4)
        self.assertEqual(proto, V4)
        msgs = ws_messages(sock, rest)
        sock.close()
        out = b"".join(d for ch, d in msgs if ch == 1).decode()
        self.assertTrue(out.startswith("entered ") and out.endswith(" echo hi\n"), msgs)
        self.assertEqual(json.loads(b"".join(d for ch, d in msgs if ch == 3))["status"], "Success")
        enter = [a for a in self.host.argv() if "enter" in a and a[-2:] == ["echo", "hi"]]
        self.assertEqual(len(enter), 1, self.host.argv())
        self.assertIn("--app=app", enter[0])

        # A command that exits non-zero: its code reaches the client.
        sock, proto, rest = ws_upgrade(
            self.u.context(), self.u.port,
            "/api/v1/namespaces/default/pods/execd/exec?container=app&command=exit&command=7&stdout=1", V4)
        msgs = ws_messages(sock, rest)
        sock.close()
        status = json.loads(b"".join(d for ch, d in msgs if ch == 3))
        self.assertEqual(status["status"], "Failure", status)
        self.assertEqual(status["reason"], "NonZeroExitCode", status)
        self.assertEqual(status["details"]["causes"], [{"reason": "ExitCode", "message": "7"}], status)
        self.assertEqual(status["message"], "command terminated with non-zero exit code: exit status 7", status)
        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/execd")
        self.assertIn(s, (200, 202), b)

    def test_probe_whose_command_fails_is_a_failed_probe(self):
        """An exec readiness probe whose command exits 1 in the container
        fails (the command's exit status reaches the prober), so the pod runs
        without being ready and its warning says the probe failed."""
        self.create("probed", [{"name": "app", "image": IMAGE,
                                "readinessProbe": {"exec": {"command": ["false"]}, "periodSeconds": 1}}])

        def warnings():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events")
            self.assertEqual(s, 200, b)
            return [e for e in b["items"]
                    if e["involvedObject"].get("name") == "probed" and e["reason"] == "Unhealthy"]
        try:
            events = until("the probe's warning", warnings)
        except AssertionError:
            print(self.log()[-6000:])
            raise
        self.assertTrue(events[0]["message"].startswith("Readiness probe failed: entered "), events)
        self.assertTrue(events[0]["message"].endswith(" false\n"), events)
        p = self.pod("probed")
        ready = [c for c in p["status"].get("conditions", []) if c["type"] == "Ready"]
        self.assertEqual([c["status"] for c in ready], ["False"], p["status"])
        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/probed")
        self.assertIn(s, (200, 202), b)

    def test_statistics_summary_measures_the_runtimes_data_directory(self):
        """The image file system is the one holding the data directory the
        runtime's API service reports."""
        def summary():
            s, doc = self.u.request("GET", "/api/v1/nodes/%s/proxy/stats/summary" % node.NODE)
            return doc if s == 200 else None
        try:
            doc = until("the statistics summary", summary, timeout=60)
        except AssertionError:
            print(self.log()[-6000:])
            raise
        fs = os.statvfs(os.path.join(self.host.state, "data"))
        image_fs = doc["node"]["runtime"]["imageFs"]
        self.assertEqual(image_fs["capacityBytes"], fs.f_blocks * fs.f_frsize, image_fs)


class RktPullRate(node.PodCase, unittest.TestCase):
    """The image pull rate holds this back end's pulls: with one pull a
    second and no burst beyond it, a pod whose containers each pull the
    image at once has a pull refused."""

    @classmethod
    def setUpClass(cls):
        cls.host = fakehost.Host()
        h = cls.host
        cls.u = node.start(node.agent(), settings=rkt_settings(h, "RegistryPullQPS=1", "RegistryBurst=1"),
                           cleanup=h.close)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.host.close()

    def test_a_pull_beyond_the_rate_is_refused(self):
        self.create("pulls", [{"name": "c%d" % i, "image": IMAGE, "imagePullPolicy": "Always"} for i in range(4)])

        def refused():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events")
            self.assertEqual(s, 200, b)
            return [e for e in b["items"] if e["involvedObject"].get("name") == "pulls" and e["reason"] == "Failed"
                    and e["message"].endswith("pull QPS exceeded.")]
        try:
            until("a pull refused by the rate", refused)
        except AssertionError:
            print(self.log()[-6000:])
            raise


class RktNetworkNotReady(unittest.TestCase):
    """The agent holds the app-container runtime's network plug-in and
    reports its health: a plug-in with no network configured keeps the node
    from being ready, saying why."""

    @classmethod
    def setUpClass(cls):
        cls.host = fakehost.Host()
        h = cls.host
        cls.conf = tempfile.mkdtemp(prefix="unicorv-rkt-cni-")
        cls.u = node.start(node.agent(), "--network-plugin", "cni", settings=rkt_settings(h, "CNIConfDir=" + cls.conf),
                           cleanup=h.close)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.host.close()
        shutil.rmtree(cls.conf, ignore_errors=True)

    def test_the_node_is_not_ready_while_the_plugin_has_no_network(self):
        def ready():
            s, b = self.u.request("GET", "/api/v1/nodes/" + node.NODE)
            if s != 200:
                return None
            got = [c for c in b.get("status", {}).get("conditions", [])
                   if c["type"] == "Ready" and "cni config uninitialized" in c.get("message", "")]
            return got[0] if got else None
        try:
            cond = until("the plug-in's reason in the node's Ready condition", ready)
        except AssertionError:
            print(node.agent_log(self.u)[-6000:])
            raise
        self.assertEqual(cond["status"], "False", cond)


if __name__ == "__main__":
    unittest.main()
