"""The scheduler built from a policy file, with an extender no one here
wrote the client of: a Python HTTP service that vetoes some nodes and
scores others. Drives the real unicorv binary over its API."""
import http.server
import json
import os
import shutil
import tempfile
import threading
import unittest

import scheduler_test  # noqa: E402



class Extender(http.server.BaseHTTPRequestHandler):
    calls = []

    def do_POST(self):
        args = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        Extender.calls.append((self.path, args["Pod"]["metadata"]["name"]))
        nodes = (args.get("Nodes") or {}).get("items", [])
        if self.path.endswith("/filter"):
            kept = [n for n in nodes if not n["metadata"]["name"].endswith("-vetoed")]
            failed = {n["metadata"]["name"]: "vetoed by the extender" for n in nodes if n not in kept}
            reply = {"Nodes": {"items": kept}, "FailedNodes": failed, "Error": ""}
        else:
            reply = [{"Host": n["metadata"]["name"], "Score": 10 if n["metadata"]["name"].endswith("-liked") else 0}
                     for n in nodes]
        body = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PolicyExtenderTest(unittest.TestCase):
    # The helpers of the main suite, without its tests.
    node = scheduler_test.SchedulerTest.node
    pod = scheduler_test.SchedulerTest.pod
    get_pod = scheduler_test.SchedulerTest.get_pod
    bound_node = scheduler_test.SchedulerTest.bound_node
    eventually = scheduler_test.SchedulerTest.eventually

    @classmethod
    def setUpClass(cls):
        cls.ext = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Extender)
        threading.Thread(target=cls.ext.serve_forever, daemon=True).start()
        cls.dir = tempfile.mkdtemp(prefix="sched-policy-")
        policy = {"kind": "Policy", "apiVersion": "v1",
                  "predicates": [{"name": "PodFitsResources"}, {"name": "MatchNodeSelector"}],
                  "priorities": [{"name": "EqualPriority", "weight": 1}],
                  "extenders": [{"urlPrefix": "http://127.0.0.1:%d/ext" % cls.ext.server_address[1],
                                 "filterVerb": "filter", "prioritizeVerb": "prioritize", "weight": 5}]}
        path = os.path.join(cls.dir, "policy.json")
        with open(path, "w") as f:
            json.dump(policy, f)
        cls.u = scheduler_test.Unicorv()
        try:
            cls.u.start("--extra-config", "scheduler.PolicyConfigFile=" + path, ready="scheduler is ready!\n")
        except Exception:
            cls.u.close()
            raise
        cls.ns = scheduler_test.SchedulerTest.namespace.__func__(cls, "policy")

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.ext.shutdown()
        shutil.rmtree(cls.dir, True)

    def test_extender_filters_and_scores(self):
        self.node("ext-plain", "ext")
        self.node("ext-liked", "ext")
        self.node("ext-liked-vetoed", "ext")
        self.pod("p1", "ext")
        self.assertEqual(self.bound_node("p1"), "ext-liked")
        self.assertIn(("/ext/filter", "p1"), Extender.calls)
        self.assertIn(("/ext/prioritize", "p1"), Extender.calls)

    def test_extender_veto_is_the_pods_reason(self):
        self.node("only-vetoed", "veto")  # its name ends in "-vetoed"
        self.pod("p2", "veto")

        # The scheduler may first see the node before its status (no room
        # for pods) and say so; it tries the pod again, and the extender's
        # veto is then the reason.
        def reason():
            conds = self.get_pod("p2")["status"].get("conditions", [])
            return [c["message"] for c in conds if c["type"] == "PodScheduled" and c["status"] == "False"
                    and "vetoed by the extender (1)" in c["message"]]
        self.eventually("the extender's reason", reason)


class PolicyConfigMapTest(unittest.TestCase):
    """The policy from a config map: until it exists the scheduler cannot
    start (its run fails and is tried again); then its predicates rule."""
    node = scheduler_test.SchedulerTest.node
    pod = scheduler_test.SchedulerTest.pod
    bound_node = scheduler_test.SchedulerTest.bound_node
    get_pod = scheduler_test.SchedulerTest.get_pod
    eventually = scheduler_test.SchedulerTest.eventually

    @classmethod
    def setUpClass(cls):
        cls.u = scheduler_test.Unicorv()
        try:
            cls.u.start("--extra-config", "scheduler.PolicyConfigMapName=sched-policy",
                        ready="Waiting for scheduler to be healthy...\n")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_policy_from_the_config_map(self):
        u = self.u
        u.wait_for("/api/v1/namespaces/corv-system", timeout=60)
        # No resource check in this policy: a pod asking more than the node has still fits.
        policy = {"kind": "Policy", "apiVersion": "v1", "predicates": [{"name": "MatchNodeSelector"}],
                  "priorities": [{"name": "EqualPriority", "weight": 1}]}
        s, b = u.request("POST", "/api/v1/namespaces/corv-system/configmaps",
                         {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "sched-policy"},
                          "data": {"policy.cfg": json.dumps(policy)}})
        self.assertEqual(s, 201, b)
        type(self).ns = scheduler_test.SchedulerTest.namespace.__func__(type(self), "cm")
        self.node("cm-node", "cm", cpu="1")
        self.pod("too-big", "cm", cpu="64")
        self.assertEqual(self.bound_node("too-big", timeout=90), "cm-node")


if __name__ == "__main__":
    unittest.main()
