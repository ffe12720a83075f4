"""The node's side of pod life with the real unicorv binary on a test bed
engine of this suite's own: the Node Ready once the runtime answers and
NotReady once the engine is gone, pods in their own cgroups under their QoS
tier with the tier's OOM score, a memory limit that OOM-kills, dead
containers collected past the per-container limit, and eviction under memory
and disk pressure."""
import json
import os
import subprocess
import unittest
import urllib.parse

from lib import node, nodebed
from lib.apiproc import Unicorv
from lib.node import BUSYBOX, NODE
from lib.wait import until

MEMORY = "/sys/fs/cgroup/memory"
CPU = "/sys/fs/cgroup/cpu"


def bytes_of(q):
    for suffix, scale in (("Ki", 1 << 10), ("Mi", 1 << 20), ("Gi", 1 << 30)):
        if q.endswith(suffix):
            return int(q[:-2]) * scale
    return int(q)


def has_sys_resource():
    for line in read("/proc/self/status").splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) & (1 << 24))
    return False


def read(path):
    with open(path) as f:
        return f.read().strip()


class PodLife(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The engine is stopped by the last test: it is this suite's alone.
        cls.engine = nodebed.Engine()
        cls.root = cls.engine.cgroup_root()
        cls.u = node.start(node.agent(cls.engine.endpoint), cleanup=cls.engine.stop)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.engine.stop()

    def node(self):
        s, b = self.u.request("GET", "/api/v1/nodes/" + NODE)
        return b if s == 200 else None

    def ready(self):
        n = self.node() or {}
        for c in n.get("status", {}).get("conditions") or []:
            if c["type"] == "Ready":
                return c
        return None

    def pid_of(self, uid):
        c = self.engine_containers(uid, "container")[0]
        s, b = self.engine.request("GET", "/containers/%s/json" % c["Id"])
        self.assertEqual(s, 200, b)
        return json.loads(b)["State"]["Pid"]

    def test_a_node_ready_with_capacity_and_allocatable(self):
        c = until("the Node Ready", lambda: (self.ready() or {}).get("status") == "True" and self.ready())
        self.assertEqual(c["reason"], "CorvletReady")
        st = self.node()["status"]
        for r in ("cpu", "memory", "pods"):
            self.assertIn(r, st["capacity"])
        self.assertEqual(st["nodeInfo"]["containerRuntimeVersion"].split("://")[0], "docker")
        # The default hard eviction threshold is kept back from pods.
        cap, alloc = bytes_of(st["capacity"]["memory"]), bytes_of(st["allocatable"]["memory"])
        self.assertEqual(cap - alloc, 100 << 20, st)
        # Nothing reserved for the system: the pods cgroup is held to the
        # capacity (the eviction headroom is the eviction manager's).
        pods_cg = MEMORY + self.root + "/corvpods"
        until("the pods cgroup limit", lambda: read(pods_cg + "/memory.limit_in_bytes") == str(cap))

    def test_pods_run_in_their_cgroup_under_their_qos_tier(self):
        mem = {"requests": {"memory": "32Mi"}, "limits": {"memory": "64Mi"}}
        guaranteed = {"requests": {"memory": "48Mi", "cpu": "100m"}, "limits": {"memory": "48Mi", "cpu": "100m"}}
        cases = [("burstable", mem, "/burstable/pod", None),
                 ("besteffort", {}, "/besteffort/pod", "1000"),
                 ("guaranteed", guaranteed, "/pod", "-998")]
        uids = {}
        for name, res, _, _ in cases:
            # The best-effort pod also holds a scratch volume (its deletion below).
            mounts = {"volumeMounts": [{"name": "scratch", "mountPath": "/scratch"}]} if name == "besteffort" else {}
            vols = {"volumes": [{"name": "scratch", "emptyDir": {}}]} if name == "besteffort" else {}
            uids[name] = self.create("qos-" + name, [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"],
                                                      "resources": res, **mounts}], **vols)
        for name, res, tier, score in cases:
            with self.subTest(qos=name):
                p = self.running("qos-" + name)
                self.assertEqual(p["status"]["qosClass"].lower(), name)
                pid = self.pid_of(uids[name])
                lines = dict(l.split(":", 2)[1:] for l in read("/proc/%d/cgroup" % pid).splitlines())
                want = self.root + "/corvpods" + tier + uids[name] + "/"
                self.assertTrue(lines["memory"].startswith(want), (lines["memory"], want))
                self.assertTrue(lines["cpu"].startswith(want), (lines["cpu"], want))
                score_now = read("/proc/%d/oom_score_adj" % pid)
                if score is None:
                    self.assertTrue(2 <= int(score_now) <= 999, score_now)
                elif score == "-998" and not has_sys_resource():
                    # Without CAP_SYS_RESOURCE the engine may not go below
                    # its own score: still below every Burstable container.
                    self.assertTrue(-998 <= int(score_now) < 2, score_now)
                else:
                    self.assertEqual(score_now, score)
                if "limits" in res:
                    pod_cg = MEMORY + self.root + "/corvpods" + tier + uids[name]
                    self.assertEqual(read(pod_cg + "/memory.limit_in_bytes"),
                                     str(64 << 20 if name == "burstable" else 48 << 20))
        # Deleting a pod removes its cgroup and its volume; its object goes
        # from the API server only after both.
        gone = MEMORY + self.root + "/corvpods/besteffort/pod" + uids["besteffort"]
        scratch = os.path.join(self.u.state, "corvlet-root", "pods", uids["besteffort"], "volumes",
                               "corvane.internal~empty-dir", "scratch")
        self.assertTrue(os.path.isdir(scratch), scratch)
        s, b = self.u.request("DELETE", "/api/v1/namespaces/default/pods/qos-besteffort")
        self.assertEqual(s, 200, b)
        until("the deleted pod's object gone", lambda: self.pod("qos-besteffort") is None, timeout=120)
        # The cgroup counts as gone once its first hierarchy is (the removal
        # goes hierarchy by hierarchy, cpu before memory).
        self.assertFalse(os.path.exists(CPU + gone[len(MEMORY):]), "the object went before the pod cgroup")
        self.assertFalse(os.path.exists(scratch), "the object went before the volume")
        until("the pod cgroup removed", lambda: not os.path.exists(gone), timeout=120)

    def test_memory_limit_oom_kills_the_container(self):
        # The shell doubles a string until the 16 MiB limit stops it.
        self.create("hungry", [{"name": "app", "image": BUSYBOX,
                                "command": ["sh", "-c", "x=0123456789abcdef; while true; do x=$x$x; done"],
                                "resources": {"limits": {"memory": "16Mi"}}}], "Never")
        p = self.status_of("hungry", lambda p, c: "terminated" in c["state"], "the container terminated")
        t = p["status"]["containerStatuses"][0]["state"]["terminated"]
        self.assertEqual(t["reason"], "OOMKilled", t)
        self.assertEqual(t["exitCode"], 137, t)

    def test_dead_containers_are_collected_past_the_limit(self):
        uid = self.create("crasher", [{"name": "app", "image": BUSYBOX, "command": ["sh", "-c", "exit 3"]}])
        self.status_of("crasher", lambda p, c: c.get("restartCount", 0) >= 2, "two restarts", timeout=180)
        # One dead container per pod container is kept (the default); the
        # collector runs every minute.
        until("dead containers collected down to one",
              lambda: len([c for c in self.engine_containers(uid, "container") if c["State"] == "exited"]) <= 1
              and self.pod("crasher")["status"]["containerStatuses"][0].get("restartCount", 0) >= 2,
              timeout=180)

    def test_z_engine_gone_node_not_ready(self):
        until("the Node Ready", lambda: (self.ready() or {}).get("status") == "True")
        self.engine.stop()
        c = until("the Node NotReady", lambda: (self.ready() or {}).get("status") == "False" and self.ready(),
                  timeout=120)
        self.assertEqual(c["reason"], "CorvletNotReady")
        self.assertIn("container runtime is down", c["message"])
        self.assertIsNone(self.u.proc.poll(), "the process ended with the engine")
        # The agent outlived the bed's clean-up: what it made again goes too.
        self.u.close()
        nodebed.remove_cgroup_root(self.root)



class KeptVolumes(node.PodCase, unittest.TestCase):
    """KeepTerminatedPodVolumes on: a pod that has run to its end keeps its
    volume while it remains, though its pod cgroup goes; deleting it no
    longer waits for the volume, which goes after the object."""

    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.Engine()
        cls.root = cls.engine.cgroup_root()
        cls.u = node.start(node.agent(cls.engine.endpoint), settings=["KeepTerminatedPodVolumes=true"],
                           cleanup=cls.engine.stop)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.engine.stop()

    def test_a_finished_pod_keeps_its_volume(self):
        uid = self.create("kept", [{"name": "app", "image": BUSYBOX, "command": ["sh", "-c", "exit 0"],
                                    "volumeMounts": [{"name": "scratch", "mountPath": "/scratch"}]}],
                          restart="Never", volumes=[{"name": "scratch", "emptyDir": {}}])
        self.until_pod("kept", lambda p: p.get("status", {}).get("phase") == "Succeeded", "kept succeeded")
        scratch = os.path.join(self.u.state, "corvlet-root", "pods", uid, "volumes", "corvane.internal~empty-dir",
                               "scratch")
        cgroup = MEMORY + self.root + "/corvpods/besteffort/pod" + uid
        # Housekeeping removes the cgroup of a pod no longer active even while
        # its volume is kept (without the setting the cgroup would wait for
        # the volume, which the volume manager would tear down first).
        until("the finished pod's cgroup removed", lambda: not os.path.exists(cgroup), timeout=120)
        self.assertTrue(os.path.isdir(scratch), "the finished pod's volume was torn down")
        s, b = self.request("DELETE", "/api/v1/namespaces/default/pods/kept")
        self.assertEqual(s, 200, b)
        until("the deleted pod's object gone", lambda: self.pod("kept") is None, timeout=120)
        until("the deleted pod's volume torn down", lambda: not os.path.exists(scratch), timeout=120)


class Eviction(node.PodCase, unittest.TestCase):
    """An agent whose hard memory threshold is always met: the Node under
    MemoryPressure, a BestEffort pod refused, a Burstable one admitted and
    then evicted, both failed with the reason Evicted."""

    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.Engine()
        cls.u = node.start(node.agent(cls.engine.endpoint), settings=["EvictionHard=memory.available<100Ti"],
                           cleanup=cls.engine.stop)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.engine.stop()

    node = PodLife.node

    def condition(self, kind):
        for c in (self.node() or {}).get("status", {}).get("conditions") or []:
            if c["type"] == kind:
                return c
        return None

    def failed(self, name):
        def match():
            st = (self.pod(name) or {}).get("status", {})
            return st if st.get("phase") == "Failed" else None
        return until(name + " failed", match, timeout=120)

    def test_pressure_refuses_best_effort_and_evicts_burstable(self):
        until("MemoryPressure", lambda: (self.condition("MemoryPressure") or {}).get("status") == "True")
        self.create("best-effort", [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"]}])
        st = self.failed("best-effort")
        self.assertEqual(st.get("reason"), "Evicted", st)
        self.create("burstable", [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"],
                                   "resources": {"requests": {"cpu": "10m"}}}])
        st = self.failed("burstable")
        self.assertEqual(st.get("reason"), "Evicted", st)
        self.assertIn("low on resource: memory", st.get("message", ""))



class DiskPressure(node.PodCase, unittest.TestCase):
    """The agent's root on a 64 MiB tmpfs of the bed's own mount namespace
    (the engine resolves the pods' bind mounts there; this test's namespace
    never gets it) and a hard threshold on that file system alone: of two
    BestEffort pods, the one filling its emptyDir is evicted first, and the
    idle one keeps running once the space is back. The engine's data root
    stays on another file system, so no image is ever collected."""

    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.Engine(private_mounts=True)
        cls.enter = ["nsenter", "--mount=" + cls.engine.info["mntns"], "--"]
        cls.u = node.agent(cls.engine.endpoint)
        cls.u.wrap = cls.enter
        cls.root = os.path.join(cls.u.state, "corvlet")
        os.makedirs(cls.root)
        try:
            subprocess.run(cls.enter + ["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", cls.root], check=True)
        except Exception:
            cls.engine.stop()
            raise
        node.start(cls.u, settings=["RootDirectory=" + cls.root, "EvictionHard=nodefs.available<40Mi",
                                    "VolumeStatsAggPeriod.Duration=1s"], cleanup=cls.cleanup)

    @classmethod
    def cleanup(cls):
        subprocess.run(cls.enter + ["umount", "-l", cls.root], check=False)
        cls.engine.stop()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.cleanup()
        finally:
            cls.u.close()

    condition = Eviction.condition
    node = PodLife.node

    def test_the_pod_filling_the_node_file_system_is_evicted_first(self):
        self.assertNotIn(self.root, read("/proc/self/mounts"), "the tmpfs is the bed's only")
        volume = {"name": "scratch", "emptyDir": {}}
        mount = [{"name": "scratch", "mountPath": "/scratch"}]
        self.create("idle", [{"name": "app", "image": BUSYBOX, "volumeMounts": mount, "command": [
            "sh", "-c", "dd if=/dev/zero of=/scratch/idle bs=1048576 count=1; sleep 3600"]}], volumes=[volume])
        self.running("idle")
        self.assertEqual((self.condition("DiskPressure") or {}).get("status"), "False")
        # Half first, below the threshold, so that the volume statistics
        # already rank the filler when the rest crosses it.
        fill = ("dd if=/dev/zero of=/scratch/a bs=1048576 count=20; sleep 3; "
                "dd if=/dev/zero of=/scratch/b bs=1048576 count=12; sleep 3600")
        filler = self.create("filler", [{"name": "app", "image": BUSYBOX, "command": ["sh", "-c", fill],
                                         "volumeMounts": mount}], volumes=[volume])
        st = self.until_pod("filler", lambda p: p.get("status", {}).get("phase") == "Failed", "filler evicted",
                            timeout=180)["status"]
        self.assertEqual(st.get("reason"), "Evicted", st)
        self.assertEqual(st.get("message"), "The node was low on resource: nodefs.", st)
        until("DiskPressure", lambda: (self.condition("DiskPressure") or {}).get("status") == "True")
        # Its volume goes with it, and the space with the volume.
        scratch = os.path.join(self.in_bed(self.root), "pods", filler, "volumes", "corvane.internal~empty-dir",
                               "scratch")
        until("the filler's volume removed", lambda: not os.path.exists(scratch), timeout=120)
        fs = os.statvfs(self.in_bed(self.root))
        self.assertGreater(fs.f_bavail * fs.f_frsize, 40 << 20, "the space is back")
        idle = self.pod("idle")["status"]
        self.assertEqual(idle.get("phase"), "Running", idle)

        # The statistics summary measures the same: the node's file system
        # is the agent's root, and the idle pod's volume holds its mebibyte.
        def summary():
            s, doc = self.request("GET", "/api/v1/nodes/%s/proxy/stats/summary" % NODE)
            pods = [p for p in (doc.get("pods", []) if s == 200 else []) if p["podRef"]["name"] == "idle"]
            used = [v.get("usedBytes", 0) for p in pods for v in p.get("volume") or [] if v.get("name") == "scratch"]
            return (doc, used[0]) if used and used[0] >= 1 << 20 else None
        doc, used = until("the idle pod's volume in the statistics summary", summary)
        self.assertEqual(doc["node"]["fs"]["capacityBytes"], 64 << 20)
        self.assertLess(used, 2 << 20)

    def in_bed(self, path):
        # The agent's root is a tmpfs of the bed's namespace: seen there only.
        return os.path.dirname(os.path.dirname(self.engine.info["mntns"])) + "/root" + path


class LocalStorage(node.PodCase, unittest.TestCase):
    """Local storage isolation on: a container whose writable layer outgrows
    its overlay limit is evicted by the next pass, though no threshold is
    met; one within its limit keeps running."""

    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.Engine()
        cls.u = node.start(node.agent(cls.engine.endpoint), "--feature-gates", "LocalStorageCapacityIsolation=true",
                           settings=["EvictionHard=memory.available<1Ki"], cleanup=cls.engine.stop)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.engine.stop()

    def writer(self, name, mib, limit):
        self.create(name, [{"name": "app", "image": BUSYBOX,
                            "command": ["sh", "-c", "dd if=/dev/zero of=/fill bs=1048576 count=%d; sleep 3600" % mib],
                            "resources": {"limits": {"storage.corvane.internal/overlay": limit}}}])

    def test_a_writable_layer_past_its_limit_is_evicted(self):
        # Overlay requests count as scratch space here (no image file system
        # of its own): the pods wait for the node to report it.
        def scratch():
            s, n = self.request("GET", "/api/v1/nodes/" + NODE)
            return s == 200 and n.get("status", {}).get("allocatable", {}).get("storage.corvane.internal/scratch")
        until("the node's scratch space", scratch)
        self.writer("within", 1, "100Mi")
        self.writer("hog", 8, "2Mi")
        self.running("within")
        st = self.until_pod("hog", lambda p: p.get("status", {}).get("phase") == "Failed", "hog evicted",
                            timeout=180)["status"]
        self.assertEqual(st.get("reason"), "Evicted", st)
        self.assertEqual(st.get("message"), "The node was low on resource: containerOverlay.", st)
        # The eviction's event is posted on its own after the status.
        def eviction_event():
            s, events = self.request("GET", "/api/v1/namespaces/default/events?fieldSelector=involvedObject.name=hog")
            self.assertEqual(s, 200)
            return 'container\'s overlay usage exceeds the limit "2Mi"' in [e["message"] for e in events["items"]]
        until("the eviction's event", eviction_event, 60)
        self.assertNotEqual((self.pod("within") or {}).get("status", {}).get("phase"), "Failed")


class RunOnce(unittest.TestCase):
    """Run-once mode: the manifest's pod is started on the engine and the
    agent reports it, then waits for its stop rather than running again."""

    def test_manifest_pod_runs_once(self):
        engine = nodebed.Engine()
        u = Unicorv(agent_node=False, engine=engine.endpoint)
        try:
            os.makedirs(u.manifests, exist_ok=True)
            with open(os.path.join(u.manifests, "once.json"), "w") as f:
                json.dump({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "once", "namespace": "default"},
                           "spec": {"containers": [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"]}]}},
                          f)
            u.start("--extra-config", "corvlet.RunOnce=true", ready=node.READY)
            log = lambda: node.agent_log(u)  # noqa: E731
            try:
                until("the run-once report", lambda: "Run-once: 1 pods done" in log(), timeout=180)
            except AssertionError:
                print("\n".join(l for l in log().splitlines() if "iptables" not in l and "Proxier" not in l and "open-file" not in l)[-20000:])
                raise
            self.assertIn("1 pods started", log())
            f = urllib.parse.quote(json.dumps({"label": ["io.corvane.pod.name=once-" + NODE, "io.corvane.docker.type=container"]}))
            s, b = engine.request("GET", "/containers/json?filters=" + f)
            self.assertEqual(s, 200, b)
            self.assertEqual([c["State"] for c in json.loads(b)], ["running"])
            # Should the pass ever run twice, the lines that tell why.
            why = [l for l in log().splitlines() if "processing manifest" in l or "failed" in l]
            self.assertEqual(log().count("processing manifest with"), 1, "run-once ran again:\n" + "\n".join(why[-40:]))
        finally:
            u.close()
            engine.stop()


if __name__ == "__main__":
    unittest.main()
