"""Services on the node as `make run` runs it (lib/realnode.py), with the
agent's chains and the service proxy's rules in the namespace's real
iptables: loopback connections keep working once they are in; a Service's
cluster IP and node port reach its pod from the node, from another pod
and from the pod itself (corvnet's hairpin); readiness moves a pod between the endpoints'
lists; a Deployment is scaled and rolled to a new image tag."""
import socket
import subprocess
import threading
import unittest

from lib import realnode
from lib.realnode import BUSYBOX, BUSYBOX_NEXT, container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"
APPS = "/apis/apps/v1beta1/namespaces/default/"
HTTPD = "mkdir -p /www && echo hello-from-$(hostname) > /www/index.html && exec httpd -f -p 8080 -h /www"


def fetch(url):
    """curl's answer body, or None."""
    p = subprocess.run(["curl", "-sS", "--max-time", "5", url], capture_output=True, text=True, timeout=60)
    return p.stdout if p.returncode == 0 else None


class Network(realnode.ClusterCase, unittest.TestCase):
    @classmethod
    def set_up_cluster(cls):
        cls.node_address = cls.c.node_address()
        try:
            until("the agent's chains and the proxy's rules", cls.c.chains_in_place, timeout=180)
        except AssertionError:
            print("\n".join(cls.c.iptables_rules("filter") + cls.c.iptables_rules("nat")))
            raise

    def test_a_loopback_connections_work_with_the_chains_in_place(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        accepted = []
        t = threading.Thread(target=lambda: accepted.append(listener.accept()[0].recv(16)))
        t.start()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"over loopback")
            t.join(timeout=30)
        finally:
            listener.close()
        self.assertEqual(accepted, [b"over loopback"])
        for host in ("localhost", self.node_address):
            code, body = self.c.curl("https://%s:%d/healthz" % (host, realnode.API_PORT))
            self.assertEqual((code, body), (0, "ok"), host)
        # The proxy's sync keeps the agent's rule for marked packets.
        self.assertTrue(self.c.chains_in_place())
        # corvnet keeps the configured hairpin mode, under which a pod
        # reaches itself through its Service (test_b).
        self.assertIn("Hairpin mode set to \"promiscuous-bridge\"", self.c.log_tail(10 ** 7, grep="Hairpin mode"))

    def test_b_cluster_ip_and_node_port_reach_the_pod(self):
        self.create_pod(pod_body("web", [container("httpd", HTTPD, ports=[{"containerPort": 8080}])],
                                 labels={"app": "web"}))
        self.create_pod(pod_body("client", [container("sh", "exec sleep 3600")]))
        svc = self.c.post(NS + "services", {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web"},
                                            "spec": {"type": "NodePort", "selector": {"app": "web"},
                                                     "ports": [{"port": 80, "targetPort": 8080}]}})
        ip, node_port = svc["spec"]["clusterIP"], svc["spec"]["ports"][0]["nodePort"]
        pod_ip = self.running("web")["status"]["podIP"]
        self.running("client")
        want = "hello-from-web\n"
        urls = ["http://%s:8080/" % pod_ip, "http://%s/" % ip, "http://%s:%d/" % (self.node_address, node_port),
                "http://127.0.0.1:%d/" % node_port]
        for url in urls:
            with self.subTest(url=url, source="node"):
                until("%s from the node" % url, lambda: fetch(url) == want, timeout=120)
        # Busybox's static wget crashes without the resolver's modules: nc.
        for pod in ("client", "web"):
            for addr, port in ((pod_ip, 8080), (ip, 80), (self.node_address, node_port)):
                with self.subTest(addr=addr, port=port, source=pod):
                    get = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 5 %s %d || true" % (addr, port)
                    until("%s:%d from %s" % (addr, port, pod),
                          lambda: self.sh(pod, get).endswith("\r\n\r\n" + want), timeout=120)

    def test_c_readiness_moves_the_pod_between_the_endpoints_lists(self):
        self.c.post(NS + "services", {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "gated"},
                                      "spec": {"selector": {"app": "gated"}, "ports": [{"port": 80, "targetPort": 8080}]}})
        self.create_pod(pod_body("gated", [container("httpd", HTTPD, readinessProbe={
            "httpGet": {"path": "/ready", "port": 8080}, "periodSeconds": 1, "failureThreshold": 1})],
            labels={"app": "gated"}))
        p = self.until_pod("gated", lambda p: p["status"].get("podIP") and "running" in self.container_status(
            p, "httpd").get("state", {}), "gated running")
        ip = p["status"]["podIP"]

        def lists():
            e = self.c.get(NS + "endpoints/gated") or {}
            subsets = e.get("subsets") or [{}]
            return ([a["ip"] for a in subsets[0].get("addresses", [])],
                    [a["ip"] for a in subsets[0].get("notReadyAddresses", [])])
        until("the pod among the endpoints not ready", lambda: lists() == ([], [ip]), timeout=120)
        self.sh("gated", "echo yes > /www/ready")
        until("the pod among the ready endpoints", lambda: lists() == ([ip], []), timeout=120)
        self.sh("gated", "rm /www/ready")
        until("the pod back among those not ready", lambda: lists() == ([], [ip]), timeout=120)

    def test_d_a_deployment_scales_and_rolls_to_a_new_tag(self):
        self.c.post(APPS + "deployments", {
            "apiVersion": "apps/v1beta1", "kind": "Deployment", "metadata": {"name": "fleet"},
            "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "fleet"}},
                     "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": 1, "maxSurge": 1}},
                     "template": {"metadata": {"labels": {"app": "fleet"}}, "spec": {
                         "terminationGracePeriodSeconds": 1,
                         "containers": [container("httpd", HTTPD, readinessProbe={
                             "httpGet": {"path": "/", "port": 8080}, "periodSeconds": 1})]}}}})

        def fleet(n, image):
            s, b = self.c.request("GET", NS + "pods?labelSelector=app%3Dfleet")
            pods = [p for p in b["items"] if not p["metadata"].get("deletionTimestamp")] if s == 200 else []
            # (A status names the image by its first tag: both tags are one image.)
            ok = [p for p in pods if p["status"].get("phase") == "Running" and p["spec"]["containers"][0]["image"] == image
                  and all(c.get("ready") for c in p["status"].get("containerStatuses") or [{}])]
            d = self.c.get(APPS + "deployments/fleet") or {}
            st = d.get("status", {})
            done = (st.get("updatedReplicas"), st.get("availableReplicas"), st.get("replicas")) == (n, n, n)
            return ok if len(pods) == n and len(ok) == n and done else None
        until("two replicas", lambda: fleet(2, BUSYBOX), timeout=240)
        self.c.put_fresh(APPS + "deployments/fleet", lambda d: d["spec"].update(replicas=3))
        old = {p["metadata"]["name"] for p in until("three replicas", lambda: fleet(3, BUSYBOX), timeout=240)}
        self.c.put_fresh(APPS + "deployments/fleet",
                         lambda d: d["spec"]["template"]["spec"]["containers"][0].update(image=BUSYBOX_NEXT))
        new = {p["metadata"]["name"] for p in until("three replicas of the new tag", lambda: fleet(3, BUSYBOX_NEXT),
                                                    timeout=300)}
        self.assertFalse(old & new)
        s, b = self.c.request("GET", "/apis/extensions/v1beta1/namespaces/default/replicasets?labelSelector=app%3Dfleet")
        self.assertEqual(s, 200, b)
        self.assertEqual(sorted((r["spec"]["template"]["spec"]["containers"][0]["image"], r["spec"]["replicas"])
                                for r in b["items"]), [(BUSYBOX, 0), (BUSYBOX_NEXT, 3)])


if __name__ == "__main__":
    unittest.main()
