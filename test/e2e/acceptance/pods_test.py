"""Pods on the node as `make run` runs it (lib/realnode.py), driven over
HTTPS as a user would, from loopback and from the node's address: a pod
Running with its address, its logs (followed too), its termination
message; exec over WebSocket and SPDY with standard input, attach, port
forwarding; restarts (killed from outside, a failing liveness probe, the
restart policies, a Job); init containers; the environment from config
maps, secrets, the downward API and the services; limits in the engine and
the OOM kill; deletion of a pod and of a namespace leaving nothing in the
engine, and no cgroup of the deleted pods in any hierarchy."""
import base64
import ipaddress
import json
import os
import subprocess
import unittest

from lib import realnode, streaming
from lib.realnode import BUSYBOX, container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"


class Pods(realnode.ClusterCase, unittest.TestCase):
    @classmethod
    def set_up_cluster(cls):
        cls.node_address = cls.c.node_address()

    def test_a_pod_runs_with_its_address_logs_and_termination_message(self):
        self.create_pod(pod_body("talker", [container(
            "app", "echo first line; until [ -f /tmp/go ]; do sleep 0.1; done; echo second line; exec sleep 3600")]))
        p = self.running("talker")
        ip = p["status"]["podIP"]
        self.assertIn(ipaddress.ip_address(ip), ipaddress.ip_network(realnode.POD_CIDR))
        self.assertEqual(p["status"]["hostIP"], self.node_address)
        self.assertIn("inet %s/" % ip, self.sh("talker", "ip -4 addr show eth0"))
        until("the first line in the log", lambda: self.logs("talker") == "first line\n")
        # Followed with curl from the node's address: the second line arrives
        # on the open stream.
        follow = subprocess.Popen(
            ["curl", "-sSN", "--max-time", "120", "--cacert", self.c.cert("ca.crt"),
             "--cert", self.c.cert("apiserver.crt"), "--key", self.c.cert("apiserver.key"),
             "https://%s:%d%spods/talker/log?follow=true" % (self.node_address, realnode.API_PORT, NS)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(follow.stdout.readline(), "first line\n", follow.stderr.read() if follow.poll() else "")
            self.sh("talker", "touch /tmp/go")
            self.assertEqual(follow.stdout.readline(), "second line\n")
        finally:
            follow.kill()
            follow.communicate()

        # Written by a user other than root, as most images run.
        leaver = container("app", "printf 'gone for good' > /dev/termination-log; exit 3")
        leaver["securityContext"] = {"runAsUser": 1000}
        self.create_pod(pod_body("leaver", [leaver], restart="Never"))
        p = self.until_pod("leaver", lambda p: p["status"].get("phase") == "Failed", "leaver Failed")
        t = self.container_status(p, "app")["state"]["terminated"]
        self.assertEqual((t["exitCode"], t.get("message")), (3, "gone for good"), t)

    def test_b_exec_attach_and_port_forward(self):
        self.create_pod(pod_body("streams", [
            container("web", "mkdir -p /www && echo hello-from-httpd > /www/index.html && exec httpd -f -p 8080 -h /www"),
            {"name": "cat", "image": BUSYBOX, "command": ["cat"], "stdin": True}]))
        self.running("streams")
        for host in ("127.0.0.1", self.node_address):
            with self.subTest(host=host):
                out, err, status = self.exec_ws("streams", "web", ["sh", "-c", "read line; echo got:$line"],
                                                stdin=b"over websocket\n", host=host)
                self.assertEqual((out, status["status"]), (b"got:over websocket\n", "Success"), err)
                out, status = self.exec_spdy("streams", "web", ["tr", "a-z", "A-Z"], stdin=b"over spdy\n", host=host)
                self.assertEqual((out, status["status"]), (b"OVER SPDY\n", "Success"))
                out, status = self.exec_spdy("streams", "web", ["sh", "-c", "exit 3"], host=host)
                self.assertEqual(status["details"]["causes"], [{"reason": "ExitCode", "message": "3"}])

                sock, _, rest = streaming.upgrade(self.c.context(), realnode.API_PORT,
                                                  NS + "pods/streams/attach?container=cat&stdin=1&stdout=1",
                                                  streaming.spdy_headers(), host=host, server_name=host)
                s = streaming.SpdyClient(sock, rest)
                s.open({"streamtype": "error"})
                sin = s.open({"streamtype": "stdin"})
                out = s.open({"streamtype": "stdout"})
                s.send(sin, b"ping over attach\n")
                s.pump_until(lambda: b"ping over attach\n" in s.data[out])
                sock.close()

                sock, _, rest = streaming.upgrade(self.c.context(), realnode.API_PORT, NS + "pods/streams/portforward",
                                                  streaming.spdy_headers(streaming.PORT_FORWARD), host=host,
                                                  server_name=host)
                s = streaming.SpdyClient(sock, rest)
                s.open({"streamtype": "error", "port": "8080", "requestid": "0"})
                data = s.open({"streamtype": "data", "port": "8080", "requestid": "0"})
                s.send(data, b"GET /index.html HTTP/1.0\r\n\r\n", fin=True)
                (answer,) = s.read_all(data)
                sock.close()
                self.assertIn(b"hello-from-httpd", answer)

    def test_c_restarts(self):
        # Killed from outside, through the engine.
        self.create_pod(pod_body("victim", [container("app", "exec sleep 3600")]))
        p = self.running("victim")
        first = self.container_status(p, "app")["containerID"].split("://")[1]
        s, b = self.c.bed.request("POST", "/containers/%s/kill" % first)
        self.assertEqual(s, 204, b)
        p = self.until_pod("victim", lambda p: self.container_status(p, "app").get("restartCount", 0) >= 1
                           and "running" in self.container_status(p, "app").get("state", {}), "victim restarted")
        self.assertNotEqual(self.container_status(p, "app")["containerID"].split("://")[1], first)

        # A liveness probe that fails.
        self.create_pod(pod_body("unwell", [container("app", "exec sleep 3600", livenessProbe={
            "exec": {"command": ["test", "-f", "/tmp/healthy"]}, "initialDelaySeconds": 1, "periodSeconds": 1,
            "failureThreshold": 1})]))
        self.until_pod("unwell", lambda p: self.container_status(p, "app").get("restartCount", 0) >= 1,
                       "unwell restarted by its liveness probe")

        # The restart policies: (policy, exit code) -> the phase, or a restart.
        cases = [("Never", 0, "Succeeded"), ("Never", 1, "Failed"), ("OnFailure", 0, "Succeeded"),
                 ("OnFailure", 1, "restart"), ("Always", 0, "restart")]
        for i, (policy, code, want) in enumerate(cases):
            self.create_pod(pod_body("policy-%d" % i, [container("app", "sleep 1; exit %d" % code)], restart=policy))
        for i, (policy, code, want) in enumerate(cases):
            with self.subTest(policy=policy, code=code):
                if want == "restart":
                    self.until_pod("policy-%d" % i, lambda p: self.container_status(p, "app").get("restartCount", 0) >= 1,
                                   "a restart of policy-%d" % i)
                else:
                    p = self.until_pod("policy-%d" % i, lambda p: p["status"].get("phase") == want,
                                       "policy-%d %s" % (i, want))
                    self.assertEqual(self.container_status(p, "app").get("restartCount", 0), 0)

        # A Job of three completions, two at a time.
        self.c.post("/apis/batch/v1/namespaces/default/jobs", {
            "apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "counter"},
            "spec": {"completions": 3, "parallelism": 2, "template": {"spec": {
                "restartPolicy": "OnFailure", "terminationGracePeriodSeconds": 1,
                "containers": [container("work", "echo done")]}}}})
        job = until("the Job complete", lambda: (lambda j: j if j and any(
            c["type"] == "Complete" and c["status"] == "True" for c in j.get("status", {}).get("conditions", []))
            else None)(self.c.get("/apis/batch/v1/namespaces/default/jobs/counter")), timeout=240)
        self.assertEqual(job["status"]["succeeded"], 3)

    def test_d_init_containers_run_first_in_order(self):
        self.create_pod(pod_body("initiated", [container("app", "cat /work/order; exec sleep 3600",
                                                         volumeMounts=[{"name": "work", "mountPath": "/work"}])],
                                 initContainers=[container("one", "echo one >> /work/order",
                                                           volumeMounts=[{"name": "work", "mountPath": "/work"}]),
                                                 container("two", "echo two >> /work/order",
                                                           volumeMounts=[{"name": "work", "mountPath": "/work"}])],
                                 volumes=[{"name": "work", "emptyDir": {}}]))
        p = self.running("initiated")
        for name in ("one", "two"):
            t = self.container_status(p, name)["state"]["terminated"]
            self.assertEqual((t["exitCode"], t["reason"]), (0, "Completed"))
        until("the app's log", lambda: self.logs("initiated", "app") == "one\ntwo\n")

    def test_e_environment_from_config_maps_secrets_downward_api_and_services(self):
        self.c.post(NS + "configmaps", {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "settings"},
                                        "data": {"colour": "blue", "size": "large"}})
        self.c.post(NS + "secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "creds"},
                                     "stringData": {"password": "s3cret", "user": "alice"}})
        env = [{"name": "COLOUR", "valueFrom": {"configMapKeyRef": {"name": "settings", "key": "colour"}}},
               {"name": "PASSWORD", "valueFrom": {"secretKeyRef": {"name": "creds", "key": "password"}}},
               {"name": "MY_NAME", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}},
               {"name": "MY_NAMESPACE", "valueFrom": {"fieldRef": {"fieldPath": "metadata.namespace"}}},
               {"name": "MY_IP", "valueFrom": {"fieldRef": {"fieldPath": "status.podIP"}}},
               {"name": "MY_NODE", "valueFrom": {"fieldRef": {"fieldPath": "spec.nodeName"}}},
               {"name": "MEM_LIMIT", "valueFrom": {"resourceFieldRef": {"resource": "limits.memory",
                                                                        "divisor": "1Mi"}}},
               {"name": "CPU_REQUEST", "valueFrom": {"resourceFieldRef": {"resource": "requests.cpu",
                                                                          "divisor": "1m"}}}]
        self.create_pod(pod_body("environ", [container(
            "app", "env | sort; exec sleep 3600", env=env,
            envFrom=[{"configMapRef": {"name": "settings"}, "prefix": "CM_"}, {"secretRef": {"name": "creds"}}],
            resources={"limits": {"memory": "64Mi", "cpu": "500m"}, "requests": {"memory": "32Mi", "cpu": "250m"}})]))
        p = self.running("environ")
        got = dict(line.split("=", 1) for line in until("the environment", lambda: self.logs("environ")).splitlines()
                   if "=" in line)
        service = self.c.get(NS + "services/corvane")
        want = {"COLOUR": "blue", "PASSWORD": "s3cret", "MY_NAME": "environ", "MY_NAMESPACE": "default",
                "MY_IP": p["status"]["podIP"], "MY_NODE": p["spec"]["nodeName"], "MEM_LIMIT": "64",
                "CPU_REQUEST": "250", "CM_colour": "blue", "CM_size": "large", "password": "s3cret", "user": "alice",
                "CORVANE_SERVICE_HOST": service["spec"]["clusterIP"],
                "CORVANE_SERVICE_PORT": str(service["spec"]["ports"][0]["port"])}
        self.assertEqual({k: got.get(k) for k in want}, want)

    def test_e2_bytes_that_are_not_text_reach_the_container(self):
        # A secret holds bytes (here Latin-1, as an old key file would be),
        # and so does an exec's argument in the URL: the container starts
        # and the command runs, every byte that is not UTF-8 turned into
        # U+FFFD, in the variables, in an argument made from one and in the
        # exec's argument.
        self.c.post(NS + "secrets", {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "latin"},
                                     "data": {"word": base64.b64encode(b"caf\xe9").decode()}})
        word = [{"name": "WORD", "valueFrom": {"secretKeyRef": {"name": "latin", "key": "word"}}}]
        hexdump = 'printf "%s|%s|%s" "$WORD" "$0" "$ALSO_word" | od -An -tx1'
        self.create_pod(pod_body("bytes", [{
            "name": "app", "image": BUSYBOX, "args": ["$(WORD)"], "env": word,
            "command": ["sh", "-c", hexdump + "; exec sleep 3600"],
            "envFrom": [{"secretRef": {"name": "latin"}, "prefix": "ALSO_"}]}]))
        self.running("bytes", timeout=90)
        replaced = "63 61 66 ef bf bd".split()
        want = replaced + ["7c"] + replaced + ["7c"] + replaced

        def dump():  # its two lines may reach the log one after the other
            words = (self.logs("bytes") or "").split()
            return words if len(words) >= len(want) else None
        self.assertEqual(until("the variables", dump), want)
        out, err, status = self.exec_ws("bytes", "app", ["sh", "-c", 'printf %s "$0" | od -An -tx1', b"caf\xe9"])
        self.assertEqual((out.split(), status["status"]), ([r.encode() for r in replaced], "Success"), err)

    def test_f_limits_reach_the_engine_and_the_oom_kill_is_reported(self):
        self.create_pod(pod_body("limited", [container("app", "exec sleep 3600", resources={
            "limits": {"memory": "64Mi", "cpu": "250m"}})]))
        p = self.running("limited")
        cid = self.container_status(p, "app")["containerID"].split("://")[1]
        hc = self.c.inspect(cid)["HostConfig"]
        self.assertEqual(hc["Memory"], 64 << 20)
        self.assertEqual((hc["CpuQuota"], hc["CpuPeriod"]), (25000, 100000))
        self.assertEqual(hc["CpuShares"], 256)

        self.create_pod(pod_body("hungry", [container(
            "app", "x=$(head -c 200000000 /dev/zero | tr '\\0' a); echo survived",
            resources={"limits": {"memory": "32Mi"}})], restart="Never"))
        p = self.until_pod("hungry", lambda p: p["status"].get("phase") == "Failed", "hungry Failed")
        t = self.container_status(p, "app")["state"]["terminated"]
        self.assertEqual((t["reason"], t["exitCode"]), ("OOMKilled", 137), t)

    def test_g_deleting_a_pod_or_its_namespace_leaves_nothing_in_the_engine(self):
        uid = self.create_pod(pod_body("doomed", [container("app", "exec sleep 3600")]))["metadata"]["uid"]
        self.running("doomed")
        self.assertEqual(len(self.c.engine_containers(uid, running_only=True)), 2)
        # The unified hierarchy holds the pod too (the bed's host has one).
        if os.path.isdir("/sys/fs/cgroup/unified"):
            dirs = self.c.pod_cgroup_dirs().get(uid, [])
            self.assertTrue([d for d in dirs if "/unified/" in d], dirs)
        self.c.delete(NS + "pods/doomed")
        until("the pod object's removal", lambda: self.pod("doomed") is None)
        self.c.post("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "scratch"}})
        uid2 = self.create_pod(pod_body("tenant", [container("app", "exec sleep 3600")]), ns="scratch")["metadata"]["uid"]
        self.running("tenant", ns="scratch")
        self.c.delete("/api/v1/namespaces/scratch")
        until("the namespace's removal", lambda: self.c.get("/api/v1/namespaces/scratch") is None, timeout=240)
        for u in (uid, uid2):
            self.gone_from_engine(u)

    def test_h_the_deleted_pods_leave_no_cgroup_in_any_hierarchy(self):
        # No controller makes them again.
        for j in self.c.get("/apis/batch/v1/namespaces/default/jobs")["items"]:
            self.c.delete("/apis/batch/v1/namespaces/default/jobs/" + j["metadata"]["name"])
        uids = [p["metadata"]["uid"] for p in self.c.get(NS + "pods")["items"]]
        for p in self.c.get(NS + "pods")["items"]:
            self.c.delete(NS + "pods/" + p["metadata"]["name"])
        until("every pod's removal", lambda: not self.c.get(NS + "pods")["items"], timeout=240)
        for u in uids:
            self.gone_from_engine(u)

        def left():
            live = {p["metadata"]["uid"] for p in self.c.get("/api/v1/pods")["items"]}
            return {u: d for u, d in self.c.pod_cgroup_dirs().items() if u not in live}
        try:
            until("no cgroup of a deleted pod in any hierarchy", lambda: not left(), timeout=120)
        except AssertionError:
            print(left())
            raise


if __name__ == "__main__":
    unittest.main()
