"""What a container of the real unicorv binary's node agent is given, read
inside a busybox container on the test bed's private engine: its whole
environment (config map and secret keys, EnvFrom imports, pod fields, its
own limits and the node's allocatable resources in place of a missing one,
references to earlier variables, the variables of its namespace's services
and of the API server's own service), the downward-API and projected
volumes' resource files, and the termination message it leaves. The binary
runs inside the bed's own mount namespace, as in the volumes suite."""
import json
import os
import unittest

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until


def millicores(q):
    """A CPU quantity ("2", "1500m") in thousandths of a core."""
    return int(q[:-1]) if q.endswith("m") else int(float(q) * 1000)


def sized(resources):
    return {"limits": dict(resources), "requests": dict(resources)}


class PodEnvironment(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.Engine(private_mounts=True)
        cls.u = node.agent(cls.engine.endpoint)
        cls.u.wrap = ["nsenter", "--mount=" + cls.engine.info["mntns"], "--"]
        node.start(cls.u, settings=["RootDirectory=" + os.path.join(cls.u.state, "corvlet")],
                   cleanup=cls.engine.stop)

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.engine.stop()

    def post(self, path, body):
        return node.post(self.u, path, body)

    def output(self, uid):
        """What the pod's last container instance printed."""
        found = sorted(self.engine_containers(uid, "container"), key=lambda c: c["Created"])
        if not found:
            return ""
        s, logs = self.engine.request("GET", "/containers/%s/logs?stdout=1&stderr=1" % found[-1]["Id"])
        o, e = nodebed.demux(logs) if s == 200 else (b"", b"")
        return (o + e).decode(errors="replace")

    def service(self, name, port):
        b = self.post("/api/v1/namespaces/default/services",
                      {"apiVersion": "v1", "kind": "Service", "metadata": {"name": name},
                       "spec": {"ports": [{"port": port}], "selector": {"app": name}}})
        return b["spec"]["clusterIP"]

    def test_every_environment_source_and_resource_file(self):
        self.post("/api/v1/namespaces/default/configmaps",
                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "cm1"},
                   "data": {"A": "1", "bad-key": "dropped"}})
        self.post("/api/v1/namespaces/default/secrets",
                  {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s1"},
                   "data": {"PASS": "aHVudGVyMg=="}})  # hunter2
        db_ip = self.service("db", 5432)
        s, api = self.request("GET", "/api/v1/namespaces/default/services/corvane")
        self.assertEqual(s, 200, api)

        def ref(kind, name, key, optional=None):
            sel = {"name": name, "key": key}
            if optional is not None:
                sel["optional"] = optional
            return {"valueFrom": {kind: sel}}

        def field(path):
            return {"valueFrom": {"fieldRef": {"fieldPath": path}}}

        def resource(res, divisor=None):
            sel = {"resource": res}
            if divisor:
                sel["divisor"] = divisor
            return {"valueFrom": {"resourceFieldRef": sel}}

        env = [dict(name="CM_A", **ref("configMapKeyRef", "cm1", "A")),
               dict(name="OPTIONAL", **ref("configMapKeyRef", "cm1", "missing", True)),
               dict(name="SECRET", **ref("secretKeyRef", "s1", "PASS")),
               dict(name="POD_NAME", **field("metadata.name")),
               dict(name="POD_NS", **field("metadata.namespace")),
               dict(name="NODE", **field("spec.nodeName")),
               dict(name="MEM_LIMIT", **resource("limits.memory", "1Mi")),
               dict(name="CPU_LIMIT", **resource("limits.cpu", "1m")),
               {"name": "REF", "value": "$(CM_A)-$(SECRET)-$(DB_SERVICE_HOST)-$(LATER)"},
               {"name": "LATER", "value": "late"}]
        # Until the agent's service cache holds "db" the container fails and
        # is started again with a new environment.
        script = ('[ -n "$DB_SERVICE_HOST" ] || exit 1; env | sort; '
                  'for f in /info/mem /info/cpu /info/name /proj/req /proj/a; do echo "$f=$(cat $f)"; done')
        app = {"name": "app", "image": BUSYBOX, "command": ["sh", "-c", script], "env": env,
               "envFrom": [{"prefix": "P_", "configMapRef": {"name": "cm1"}}, {"secretRef": {"name": "s1"}}],
               "resources": sized({"memory": "64Mi"}),
               "volumeMounts": [{"name": "info", "mountPath": "/info"}, {"name": "proj", "mountPath": "/proj"}]}
        info = {"name": "info", "downwardAPI": {"items": [
            {"path": "mem", "resourceFieldRef": {"containerName": "app", "resource": "limits.memory",
                                                 "divisor": "1Mi"}},
            {"path": "cpu", "resourceFieldRef": {"containerName": "app", "resource": "limits.cpu", "divisor": "1m"}},
            {"path": "name", "fieldRef": {"fieldPath": "metadata.name"}}]}}
        proj = {"name": "proj", "projected": {"sources": [
            {"downwardAPI": {"items": [{"path": "req", "resourceFieldRef": {
                "containerName": "app", "resource": "requests.memory", "divisor": "1Mi"}}]}},
            {"configMap": {"name": "cm1", "items": [{"key": "A", "path": "a"}]}}]}}
        uid = self.create("envs", [app], "OnFailure", volumes=[info, proj])
        self.until_pod("envs", lambda p: p["status"].get("phase") == "Succeeded", "the pod Succeeded", timeout=180)

        lines = self.output(uid).splitlines()
        got = dict(l.split("=", 1) for l in lines if "=" in l)
        s, n = self.request("GET", "/api/v1/nodes/" + node.NODE)
        self.assertEqual(s, 200, n)
        node_cpu = millicores(n["status"]["allocatable"]["cpu"])
        api_ip, api_port = api["spec"]["clusterIP"], api["spec"]["ports"][0]["port"]
        want = {
            "CM_A": "1", "SECRET": "hunter2", "P_A": "1", "PASS": "hunter2",
            "POD_NAME": "envs", "POD_NS": "default", "NODE": node.NODE,
            "MEM_LIMIT": "64", "CPU_LIMIT": str(node_cpu),
            "REF": "1-hunter2-%s-$(LATER)" % db_ip, "LATER": "late",
            "DB_SERVICE_HOST": db_ip, "DB_SERVICE_PORT": "5432", "DB_PORT": "tcp://%s:5432" % db_ip,
            "DB_PORT_5432_TCP": "tcp://%s:5432" % db_ip, "DB_PORT_5432_TCP_PROTO": "tcp",
            "DB_PORT_5432_TCP_PORT": "5432", "DB_PORT_5432_TCP_ADDR": db_ip,
            "CORVANE_SERVICE_HOST": api_ip, "CORVANE_SERVICE_PORT": str(api_port),
            "CORVANE_PORT": "tcp://%s:%d" % (api_ip, api_port),
            "/info/mem": "64", "/info/cpu": str(node_cpu), "/info/name": "envs", "/proj/req": "64", "/proj/a": "1",
        }
        self.assertEqual({k: got.get(k) for k in want}, want, "\n".join(lines))
        self.assertNotIn("OPTIONAL", got)
        self.assertNotIn("P_bad-key", got)
        s, events = self.request("GET", "/api/v1/namespaces/default/events")
        self.assertEqual(s, 200, events)
        reasons = [e["message"] for e in events["items"] if e.get("reason") == "InvalidEnvironmentVariableNames"]
        self.assertTrue(any("P_bad-key" in m for m in reasons), reasons)

    def test_a_missing_config_map_key_keeps_the_container_from_starting(self):
        uid = self.create("nokey", [{"name": "app", "image": BUSYBOX, "command": ["sleep", "3600"],
                                     "env": [{"name": "X", "valueFrom": {
                                         "configMapKeyRef": {"name": "absent", "key": "k"}}}]}])
        self.status_of("nokey", lambda p, c: "absent" in json.dumps(c["state"].get("waiting", {})),
                       "the configuration error in the status")
        self.assertEqual(self.engine_containers(uid, "container"), [])

    def test_termination_message_reaches_the_status(self):
        containers = [
            {"name": "std", "image": BUSYBOX, "command": ["sh", "-c", "printf farewell > /dev/termination-log; exit 3"]},
            {"name": "own", "image": BUSYBOX, "terminationMessagePath": "/tmp/last-words",
             "command": ["sh", "-c", "printf 'all done' > /tmp/last-words"]},
        ]
        uid = self.create("bye", containers, "Never")

        def both_ended(p):
            cs = {c["name"]: c["state"].get("terminated") for c in p["status"].get("containerStatuses") or []}
            return len(cs) == 2 and all(cs.values())
        p = self.until_pod("bye", both_ended, "both containers terminated")
        ended = {c["name"]: c["state"]["terminated"] for c in p["status"]["containerStatuses"]}
        self.assertEqual((ended["std"]["exitCode"], ended["std"].get("message")), (3, "farewell"))
        self.assertEqual((ended["own"]["exitCode"], ended["own"].get("message")), (0, "all done"))
        # The files lie in the containers' directories of the pod.
        pod_dir = os.path.join(self.u.state, "corvlet", "pods", uid, "containers")
        self.assertEqual(sorted(os.listdir(pod_dir)), ["own", "std"])
        # Each container's log is linked in the container-logs directory.
        links = os.listdir(os.path.join(self.u.state, "container-logs"))
        for name in ("std", "own"):
            self.assertTrue(any(l.startswith("bye_default_%s-" % name) for l in links), links)
        log = self.log()
        self.assertNotIn("Failed to create legacy symbolic link", log)
        self.assertNotIn("error on creating termination-log file", log)


if __name__ == "__main__":
    unittest.main()
