"""Restarts of the node as `make run` runs it (lib/realnode.py), on the same
state directory: after SIGINT (Ctrl-C) the next start, with the previous
run's chains still in the namespace's iptables, becomes ready and keeps
the pods' containers; after a SIGKILL in the middle of twenty pod
creations, the next start keeps the serving pair and ends with each pod
Running once, with its address, and nothing else running in the engine."""
import collections
import os
import signal
import threading
import unittest

from lib import realnode
from lib.realnode import container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"


class Restarts(realnode.ClusterCase, unittest.TestCase):
    def engine_ids(self, uid):
        return sorted(c["Id"] for c in self.c.engine_containers(uid, running_only=True))

    def test_a_sigint_restart_keeps_the_containers(self):
        uid = self.create_pod(pod_body("keeper", [container("app", "exec sleep 3600")]))["metadata"]["uid"]
        p = self.running("keeper")
        before = self.engine_ids(uid)
        self.assertEqual(len(before), 2)
        until("the agent's chains and the proxy's rules", self.c.chains_in_place, timeout=180)
        self.assertEqual(self.c.interrupt(), 0, self.c.log_tail(3000))
        # The chains stay, as on a host after Ctrl-C.
        self.assertTrue(self.c.chains_in_place())
        self.c.start()
        code, body = self.c.curl("https://localhost:%d/healthz" % realnode.API_PORT)
        self.assertEqual((code, body), (0, "ok"))
        # The serving pair of this start, made once the first pod had given
        # the node its pod bridge's address: the next start keeps it.
        with open(self.c.cert("apiserver.crt"), "rb") as f:
            type(self).serving = f.read()
        after = self.until_pod("keeper", lambda q: q["status"].get("phase") == "Running"
                               and self.container_status(q, "app").get("ready"), "keeper Running again")
        self.assertEqual(self.container_status(after, "app")["containerID"],
                         self.container_status(p, "app")["containerID"])
        self.assertEqual(self.container_status(after, "app").get("restartCount", 0), 0)
        self.assertEqual(after["status"]["podIP"], p["status"]["podIP"])
        self.assertEqual(self.engine_ids(uid), before)
        self.assertEqual(len(self.c.engine_containers(uid)), 2)

    def test_b_sigkill_during_twenty_creates(self):
        if self.c.proc.poll() is not None:  # the case before failed with the binary stopped
            self.c.start()
        names = ["burst-%02d" % i for i in range(20)]

        def make(name):
            self.c.request("POST", NS + "pods", pod_body(name, [container("app", "exec sleep 3600")]))
        threads = [threading.Thread(target=make, args=(n,)) for n in names]
        for t in threads:
            t.start()
        # Killed once the engine is making sandboxes and before all pods run.
        until("sandboxes under way", lambda: len(self.c.engine_containers(kind="podsandbox")) >= 4, timeout=180)
        self.c.kill()
        for t in threads:
            t.join(timeout=120)
        self.c.start()
        # Twenty pods' veths came and went: the pair of the start before is
        # kept, since it names only addresses clients reach the server by.
        if getattr(self, "serving", None):
            with open(self.c.cert("apiserver.crt"), "rb") as f:
                self.assertEqual(f.read(), self.serving)
        # A create cut off by the kill is the user's to repeat.
        for n in names:
            if self.pod(n) is None:
                self.c.post(NS + "pods", pod_body(n, [container("app", "exec sleep 3600")]))
        pods = {n: self.running(n, timeout=300) for n in names}
        uids = {p["metadata"]["uid"] for p in pods.values()}
        ips = [p["status"]["podIP"] for p in pods.values()]
        self.assertEqual(len(set(ips)), 20, ips)
        for n in names:
            self.assertIn("inet %s/" % pods[n]["status"]["podIP"], self.sh(n, "ip -4 addr show eth0"))

        def settled():
            s, b = self.c.request("GET", "/api/v1/pods")
            live = {p["metadata"]["uid"] for p in b["items"] if p["status"].get("phase") == "Running"} if s == 200 else set()
            per = collections.Counter((c["Labels"]["io.corvane.pod.uid"], c["Labels"]["io.corvane.docker.type"])
                                      for c in self.c.engine_containers(running_only=True))
            return set(uids) <= live and per == {(u, kind): 1 for u in live for kind in ("podsandbox", "container")}
        try:
            until("each pod once in the engine and no orphan", settled, timeout=240)
        except AssertionError:
            for c in self.c.engine_containers(running_only=True):
                print(c["Id"][:12], c["Labels"].get("io.corvane.pod.name"), c["Labels"].get("io.corvane.docker.type"))
            raise

class EngineOutage(realnode.ClusterCase, unittest.TestCase):
    # An engine call that gets no answer fails after 10 s.
    EXTRA_CONFIG = ["corvlet.RuntimeRequestTimeout.Duration=10s"]

    def test_pods_are_not_ready_while_the_engine_does_not_answer(self):
        """The engine stopped for a while (its containers run on): no pod
        passes for ready meanwhile, all alike, before the Node goes not
        ready; each is ready again once the engine answers."""
        names = ["away-%d" % i for i in range(6)]
        for n in names:
            self.create_pod(pod_body(n, [container("app", "exec sleep 3600")]))
        for n in names:
            self.running(n)

        def ready_ones():
            s, b = self.c.request("GET", "/api/v1/pods")
            self.assertEqual(s, 200, b)
            return {p["metadata"]["name"] for p in b["items"] if p["metadata"]["name"] in names and
                    any(c["type"] == "Ready" and c["status"] == "True" for c in p["status"].get("conditions", []))}
        engine = self.c.bed.info["engine_pid"]
        os.kill(engine, signal.SIGSTOP)
        try:
            until("no pod ready while the engine is stopped", lambda: not ready_ones(), timeout=28, pause=0.5)
        except AssertionError:
            print(self.c.log_tail(6000, grep="untime"))
            raise
        finally:
            os.kill(engine, signal.SIGCONT)
        until("every pod ready again", lambda: ready_ones() == set(names), timeout=120)

if __name__ == "__main__":
    unittest.main()
