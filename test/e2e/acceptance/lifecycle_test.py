"""Container lifecycle on the node as `make run` runs it (lib/realnode.py),
driven over HTTPS as a user would: the post-start hook runs in the started
container; the pre-stop hook runs before a container is stopped (here by its
failing liveness probe) and what it writes becomes the termination message;
a failing post-start hook is an event on the pod and the container is
stopped; a failed container's termination message falls back to the tail
of its log only when it asks for that; TCP and HTTP probes on a named port
keep a serving container ready and alive, and a TCP probe of a closed port
keeps it unready with an "Unhealthy" event."""
import datetime
import json
import time
import unittest

from lib import realnode
from lib.realnode import container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"
# A main process that ends at once on the stop signal.
SERVE = "trap 'exit 0' TERM; while true; do sleep 1; done"
HTTPD = "mkdir -p /www && echo up > /www/index.html && exec httpd -f -p 8080 -h /www"


def engine_time(text):
    """The engine's RFC 3339 time (nanoseconds, "Z") as Unix seconds."""
    whole, _, frac = text.rstrip("Z").partition(".")
    t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + float("0." + (frac or "0"))


def exec_hook(script):
    return {"exec": {"command": ["sh", "-c", script]}}


class Lifecycle(realnode.ClusterCase, unittest.TestCase):
    def events_of(self, pod):
        s, b = self.c.request("GET", NS + "events")
        self.assertEqual(s, 200, b)
        return [e for e in b["items"] if e["involvedObject"].get("name") == pod]

    def terminated(self, name, ctr):
        p = self.until_pod(name, lambda p: "terminated" in self.container_status(p, ctr).get("state", {}),
                           "%s/%s terminated" % (name, ctr))
        return self.container_status(p, ctr)

    def test_hooks_run_after_the_start_and_before_the_stop(self):
        app = container("app", SERVE, lifecycle={
            "postStart": exec_hook("echo post-start ran > /tmp/hook"),
            "preStop": exec_hook("cat /tmp/hook > /dev/termination-log; echo pre-stop ran >> /dev/termination-log"),
        }, livenessProbe={"exec": {"command": ["sh", "-c", "test ! -f /tmp/die"]}, "periodSeconds": 1,
                          "failureThreshold": 1})
        self.create_pod(pod_body("hooked", [app], restart="Never", terminationGracePeriodSeconds=20))
        self.running("hooked")
        until("the post-start hook's file",
              lambda: self.sh("hooked", "cat /tmp/hook 2>/dev/null; true") == "post-start ran\n")
        # The failing liveness probe stops the container through its pre-stop hook.
        self.sh("hooked", "touch /tmp/die")
        st = self.terminated("hooked", "app")
        self.assertEqual(st["state"]["terminated"].get("message"), "post-start ran\npre-stop ran\n", st)
        self.assertEqual(st.get("restartCount", 0), 0, "restart policy Never")
        reasons = [e["reason"] for e in self.events_of("hooked")]
        self.assertIn("Unhealthy", reasons)
        self.assertIn("Killing", reasons)

    def test_a_failing_post_start_hook_stops_the_container(self):
        app = container("app", SERVE, lifecycle={"postStart": exec_hook("exit 7")})
        self.create_pod(pod_body("badhook", [app], restart="Never"))
        st = self.terminated("badhook", "app")
        self.assertEqual(st.get("restartCount", 0), 0)
        wanted = {"Created", "Started", "FailedPostStartHook", "Killing"}

        def reasons():
            r = {e["reason"] for e in self.events_of("badhook")}
            return r if wanted <= r else None
        until("the hook's failure and the kill among the pod's events", reasons)

    def test_a_container_that_ignores_the_stop_signal_is_killed_as_its_grace_period_ends(self):
        """The deletion's grace period is counted from the deletion: the
        engine's kill ends the container then, not a grace period after
        the agent came to it."""
        grace = 4
        stubborn = container("app", "trap '' TERM; while true; do sleep 1; done")
        self.create_pod(pod_body("stubborn", [stubborn], restart="Never", terminationGracePeriodSeconds=grace))
        cid = self.container_status(self.running("stubborn"), "app")["containerID"].split("://", 1)[1]
        sent = time.time()
        s, deleted = self.c.request("DELETE", NS + "pods/stubborn")
        answered = time.time()
        self.assertEqual(s, 200, deleted)
        self.assertEqual(deleted["metadata"]["deletionGracePeriodSeconds"], grace)

        def ended():
            s, b = self.c.bed.request("GET", "/containers/%s/json" % cid)
            self.assertEqual(s, 200, "the container went before its end was read: %r" % b)
            state = json.loads(b)["State"]
            return None if state["Running"] else state
        state = until("the container's end", ended, timeout=60, pause=0.1)
        self.assertEqual(state["ExitCode"], 137, state)
        finished = engine_time(state["FinishedAt"])
        # Not before the grace period, and within half a second of its end.
        self.assertGreaterEqual(finished, sent + grace, (sent, answered, state["FinishedAt"]))
        self.assertLess(finished, answered + grace + 0.5, (sent, answered, state["FinishedAt"]))
        # The deletion timestamp (whole seconds) names the same end.
        deadline = engine_time(deleted["metadata"]["deletionTimestamp"])
        self.assertLess(abs(finished - deadline), 1.5, (deleted["metadata"]["deletionTimestamp"], state["FinishedAt"]))

    def test_termination_message_falls_back_to_the_log_only_when_asked(self):
        cases = [
            # (container, policy, script, the message expected)
            ("fallback", "FallbackToLogsOnError", "echo one; echo last words; exit 2", "one\nlast words\n"),
            ("fileonly", "File", "echo ignored; exit 2", None),
            ("succeeded", "FallbackToLogsOnError", "echo fine; exit 0", None),
            ("written", "FallbackToLogsOnError", "echo from log; printf from-file > /dev/termination-log; exit 2",
             "from-file"),
        ]
        self.create_pod(pod_body("lastwords", [container(n, script, terminationMessagePolicy=policy)
                                               for n, policy, script, _ in cases], restart="Never"))
        for name, policy, _, want in cases:
            with self.subTest(container=name, policy=policy):
                st = self.terminated("lastwords", name)
                self.assertEqual(st["state"]["terminated"].get("message"), want, st)

    def test_tcp_and_http_probes_on_a_named_port(self):
        web = container("web", HTTPD, ports=[{"name": "http", "containerPort": 8080}],
                        readinessProbe={"tcpSocket": {"port": "http"}, "periodSeconds": 1},
                        livenessProbe={"httpGet": {"path": "/index.html", "port": "http"}, "periodSeconds": 1,
                                       "failureThreshold": 1})
        self.create_pod(pod_body("probed", [web]))
        self.running("probed")
        closed = container("app", SERVE, readinessProbe={"tcpSocket": {"port": 9999}, "periodSeconds": 1})
        self.create_pod(pod_body("closed", [closed]))

        def unhealthy():
            return [e for e in self.events_of("closed") if e["reason"] == "Unhealthy"] or None
        (event, *_) = until("the closed port's readiness failure", unhealthy)
        self.assertTrue(event["message"].startswith("Readiness probe failed: "), event)
        p = self.pod("closed")
        self.assertIn("running", self.container_status(p, "app").get("state", {}))
        self.assertFalse(self.container_status(p, "app").get("ready"))
        # Meanwhile the served one stayed ready and was never restarted.
        p = self.pod("probed")
        self.assertTrue(self.container_status(p, "web").get("ready"))
        self.assertEqual(self.container_status(p, "web").get("restartCount", 0), 0)


if __name__ == "__main__":
    unittest.main()
