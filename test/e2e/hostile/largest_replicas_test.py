"""Deployments of the largest counts there are, on the real unicorv binary:
`replicas` of 2^31 - 1 with the default surge of one, a surge of 2^31 - 1,
and one of 2^31 - 1 rolled out to a new template. The deployment
controller makes each one's replica set, annotated with the most pods the
rollout may have (held at 2^31 - 1), and goes on (a small deployment made
after gets its replica set). Before, the count plus the surge overflowed
its 32 bits: the sanitized binary ended at the first such deployment. And
the other makers of pods at the same count (below)."""
import json
import unittest

from lib.apiproc import ServerCase
from lib.wait import until

DEPLOYMENTS = "/apis/extensions/v1beta1/namespaces/default/deployments"
SETS = "/apis/extensions/v1beta1/namespaces/default/replicasets"
LARGEST = 2 ** 31 - 1
MAX_ANNOTATION = "deployment.corvane.internal/max-replicas"


def deployment(name, replicas, surge=None, image="none"):
    rolling = {} if surge is None else {"maxSurge": surge}
    labels = {"app": name}
    return {"apiVersion": "extensions/v1beta1", "kind": "Deployment", "metadata": {"name": name},
            "spec": {"replicas": replicas, "strategy": {"type": "RollingUpdate", "rollingUpdate": rolling},
                     "selector": {"matchLabels": labels},
                     "template": {"metadata": {"labels": labels},
                                  "spec": {"automountServiceAccountToken": False,
                                           "containers": [{"name": "c", "image": image}]}}}}


class LargestReplicasTest(ServerCase):
    def sets(self, app):
        if self.u.proc.poll() is not None:
            raise AssertionError("the process ended: " + self.u.err_tail(1500))
        s, b = self.u.request("GET", SETS + "?labelSelector=app%3D" + app)
        self.assertEqual(s, 200, b)
        return b["items"]

    def test_deployments_of_the_largest_counts_get_their_replica_sets(self):
        cases = [("largest", LARGEST, None), ("largest-surge", 1, LARGEST), ("rolled", LARGEST, None)]
        for name, replicas, surge in cases:
            s, b = self.u.request("POST", DEPLOYMENTS, deployment(name, replicas, surge))
            self.assertEqual(s, 201, b)
            got = until(name + "'s replica set", lambda name=name: self.sets(name))
            self.assertEqual(got[0]["metadata"]["annotations"][MAX_ANNOTATION], str(LARGEST), name)
        # A patch: a PUT could meet the controller's status write.
        c = self.u.conn()
        try:
            c.request("PATCH", DEPLOYMENTS + "/rolled",
                      body=json.dumps({"spec": {"template": {"spec": {"containers": [{"name": "c", "image": "other"}]}}}}),
                      headers={"Content-Type": "application/merge-patch+json", "Accept": "application/json"})
            r = c.getresponse()
            self.assertEqual(r.status, 200, r.read())
        finally:
            c.close()
        until("the rollout's new replica set", lambda: len(self.sets("rolled")) == 2)
        s, b = self.u.request("POST", DEPLOYMENTS, deployment("after", 1))
        self.assertEqual(s, 201, b)
        until("the next deployment's replica set", lambda: self.sets("after"))
        self.assertEqual(len(self.sets("rolled")), 2)

    def test_other_pod_makers_of_the_largest_counts_start_their_pods(self):
        """Stateful sets (in order and in parallel), replica sets and
        replication controllers of 2^31 - 1: each starts making pods, and a
        stateful set made after them gets its first pod. Before, the stateful
        set controller made a slot for every ordinal (some 2.8 TB): the
        binary ended at the first such set."""
        template = lambda app: {"metadata": {"labels": {"app": app}},
                                "spec": {"automountServiceAccountToken": False,
                                         "containers": [{"name": "c", "image": "none"}]}}
        stateful = "/apis/apps/v1beta1/namespaces/default/statefulsets"
        makers = [
            (stateful, "ordered", {"podManagementPolicy": "OrderedReady", "serviceName": "ordered"}),
            (stateful, "parallel", {"podManagementPolicy": "Parallel", "serviceName": "parallel"}),
            (SETS, "replicas", {}),
            ("/api/v1/namespaces/default/replicationcontrollers", "controlled", {}),
        ]
        for path, app, extra in makers + [(stateful, "after", {"serviceName": "after"})]:
            spec = dict(extra, replicas=1 if app == "after" else LARGEST, template=template(app))
            if path != makers[3][0]:
                spec["selector"] = {"matchLabels": {"app": app}}
            group = "v1" if path.startswith("/api/") else path.split("/")[2] + "/" + path.split("/")[3]
            kind = {"statefulsets": "StatefulSet", "replicasets": "ReplicaSet",
                    "replicationcontrollers": "ReplicationController"}[path.rsplit("/", 1)[1]]
            s, b = self.u.request("POST", path, {"apiVersion": group, "kind": kind, "metadata": {"name": app},
                                                 "spec": spec})
            self.assertEqual(s, 201, b)
            until(app + "'s first pod", lambda app=app: self.pods(app))

    def pods(self, app):
        if self.u.proc.poll() is not None:
            raise AssertionError("the process ended: " + self.u.err_tail(1500))
        s, b = self.u.request("GET", "/api/v1/namespaces/default/pods?labelSelector=app%3D" + app)
        self.assertEqual(s, 200, b)
        return b["items"]


if __name__ == "__main__":
    unittest.main()
