"""Deletes naming the longest grace periods there are, on the real unicorv
binary. Pods on a node (named, never registered) deleted with
`gracePeriodSeconds` of 2^63 - 1 (in the query, in the body's options, and
from the pod's own terminationGracePeriodSeconds), of -2^63, and a delete
under way with the longest period shortened. Each is answered 200 and the
pod read back with a deletion time RFC 3339 writes (held between years 1
and 9999), the process serving on. Before, the deletion time was now plus
the period in seconds, an overflow: the sanitized binary ended at the
first such delete.

Pods the node agent runs (the in-memory engine), with a pre-stop hook or
none, whose grace period is 2^63 - 1 seconds (their own) or 10^10 (the
delete's: a deletion time past year 2262): each is stopped and gone once
deleted, the process serving on. The agent holds a grace period to a
century. Before, each of its waits (the hook's limit, the stop's deadline,
the deletion time as nanoseconds) overflowed: the sanitized binary ended."""
import http.client
import json
import unittest

from lib import node
from lib.apiproc import ServerCase
from lib.node import BUSYBOX
from lib.wait import until

PODS = "/api/v1/namespaces/default/pods"
LONGEST = 2 ** 63 - 1
MOST_NEGATIVE = -2 ** 63


def pod(name, grace=None):
    spec = {"nodeName": "nowhere", "automountServiceAccountToken": False,
            "containers": [{"name": "c", "image": "none"}]}
    if grace is not None:
        spec["terminationGracePeriodSeconds"] = grace
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name}, "spec": spec}


def options(grace):
    return {"kind": "DeleteOptions", "apiVersion": "v1", "gracePeriodSeconds": grace}


class LongGracePeriodsTest(ServerCase):
    def send(self, method, path, body=None):
        c = self.u.conn()
        try:
            c.request(method, path, json.dumps(body) if body is not None else None,
                      {"Content-Type": "application/json", "Accept": "application/json"})
            r = c.getresponse()
            return r.status, r.read()[:300]
        except (OSError, http.client.HTTPException) as e:
            return None, "%r; the process %s" % (e, "ended" if self.u.proc.poll() is not None else "runs")
        finally:
            c.close()

    def test_deletes_with_the_longest_grace_periods_are_answered(self):
        cases = [
            # name, the pod's own grace period, then each delete: (query, body)
            ("query", None, [("?gracePeriodSeconds=%d" % LONGEST, None)]),
            ("body", None, [("", options(LONGEST))]),
            ("own", LONGEST, [("", None)]),
            ("negative", None, [("", options(MOST_NEGATIVE))]),
            ("shortened", None, [("", options(LONGEST)), ("", options(5))]),
        ]
        for name, own, deletes in cases:
            with self.subTest(pod=name):
                node.post(self.u, PODS, pod(name, own))  # once the service account is there
                for query, body in deletes:
                    status, answer = self.send("DELETE", "%s/%s%s" % (PODS, name, query), body)
                    self.assertEqual(status, 200, answer)
                s, b = self.u.request("GET", "%s/%s" % (PODS, name))
                if s == 404:
                    continue  # a grace period that ends at once deletes the pod
                self.assertEqual(s, 200, b)
                year = int(b["metadata"]["deletionTimestamp"][:4])
                self.assertTrue(1 <= year <= 9999, b["metadata"])
        s, b = self.u.request("GET", "/version")
        self.assertEqual(s, 200, b)

    def test_a_namespace_whose_pod_has_the_longest_grace_period_is_deleted(self):
        """The namespace controller waits for such a pod half its grace
        period at most (held to what the clock holds): it deletes the pod
        and goes on with other namespaces."""
        for ns in ("long-grace", "plain"):
            self.u.namespace(ns)
        node.post(self.u, "/api/v1/namespaces/long-grace/pods", pod("p", LONGEST))
        s, b = self.u.request("POST", "/api/v1/namespaces/plain/configmaps",
                              {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "m"}})
        self.assertEqual(s, 201, b)

        def alive():
            if self.u.proc.poll() is not None:
                raise AssertionError("the process ended: " + self.u.err_tail(1500))
            return True
        s, b = self.u.request("DELETE", "/api/v1/namespaces/long-grace")
        self.assertEqual(s, 200, b)
        until("the namespace's pod deleted", lambda: alive() and "deletionTimestamp" in
              self.u.request("GET", "/api/v1/namespaces/long-grace/pods/p")[1].get("metadata", {}))
        # Another namespace's deletion is done after: the controller went on.
        s, b = self.u.request("DELETE", "/api/v1/namespaces/plain")
        self.assertEqual(s, 200, b)
        until("the other namespace gone",
              lambda: alive() and self.u.request("GET", "/api/v1/namespaces/plain")[0] == 404)
        alive()


class AgentGracePeriodsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = node.start(node.agent())

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_pods_with_the_longest_grace_periods_stop_when_deleted(self):
        cases = [
            # name, the pod's own grace period, the delete's, a pre-stop hook
            ("own-hook", LONGEST, None, True),
            ("own", LONGEST, None, False),
            ("deleted-hook", None, 10 ** 10, True),
        ]
        for name, own, deleted, hook in cases:
            c = {"name": "c", "image": BUSYBOX, "imagePullPolicy": "IfNotPresent", "command": ["sleep", "3600"]}
            if hook:
                c["lifecycle"] = {"preStop": {"exec": {"command": ["true"]}}}
            body = node.pod_body(name, [c])
            body["spec"]["terminationGracePeriodSeconds"] = own
            node.post(self.u, PODS, body)
        for name, _, _, _ in cases:
            until(name + " running", lambda name=name: (
                lambda s, b: s == 200 and b["status"].get("phase") == "Running")(
                    *self.u.request("GET", "%s/%s" % (PODS, name))))
        for name, _, deleted, _ in cases:
            s, b = self.u.request("DELETE", "%s/%s" % (PODS, name), options(deleted) if deleted else None)
            self.assertEqual(s, 200, b)
        for name, _, _, _ in cases:
            until(name + " gone", lambda name=name: self.u.proc.poll() is not None or
                  self.u.request("GET", "%s/%s" % (PODS, name))[0] == 404)
            self.assertIsNone(self.u.proc.poll(), "the process ended: " + self.u.err_tail(1500))


if __name__ == "__main__":
    unittest.main()
