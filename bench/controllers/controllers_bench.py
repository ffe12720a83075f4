"""The controller manager inside the real binary, measured from the outside
(Python's standard library, TLS with the admin client certificate):

1. a replica set scaled from 0 to 500 pods: the time from the PUT to the
   500th pod's ADDED event on a pod watch, and the API requests the
   controllers made for it, read from the API server's request counter
   (/metrics, by verb, resource and subresource) before and after. Beside it
   in the same run, the limit: the same 500 creates posted by the benchmark
   with the concurrency the controller uses (its burst, 500 at once).
2. one deployment change: the time from a PUT of a deployment's replicas to
   the watch event of its replica set carrying them, p50/p99 over many
   changes; beside it, the API server's own watch latency for one write (the
   same PUT to the deployment's own watch event) as the floor; once with
   the changes back to back, once each on idle controllers.

    python3 controllers_bench.py build/unicorv [changes] [component.Key=value ...]

Extra arguments go to the binary as --extra-config (e.g.
controller-manager.CorvAPIQPS=1000 to lift the controllers' client-side rate
limit)."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apiserver"))
import apiserver_bench as ab  # noqa: E402

CHANGES = int(sys.argv[2]) if len(sys.argv) > 2 else 100
OTHER = sys.argv[3:]
PODS = 500
NS = "bench"
RS_PATH = "/apis/extensions/v1beta1/namespaces/%s/replicasets" % NS
DEP_PATH = "/apis/extensions/v1beta1/namespaces/%s/deployments" % NS
HEADERS = {"Content-Type": "application/json", "User-Agent": "controllers-bench"}


def call(c, method, path, body=None, ok=(200, 201)):
    c.request(method, path, body=None if body is None else json.dumps(body), headers=HEADERS)
    r = c.getresponse()
    data = r.read()
    if r.status not in ok:
        raise SystemExit("%s %s: %d %s" % (method, path, r.status, data[:300]))
    return json.loads(data) if data else None


class Watch:
    """A watch stream read on its own thread; events go to a queue stamped
    with the time they arrived."""

    def __init__(self, p, path):
        self.events = queue.Queue()
        self.c = p.api_conn()
        self.c.request("GET", path + ("&" if "?" in path else "?") + "watch=true", headers=HEADERS)
        self.r = self.c.getresponse()
        if self.r.status != 200:
            raise SystemExit("watch %s: %d %s" % (path, self.r.status, self.r.read()[:300]))
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            for line in self.r:
                if line.strip():
                    self.events.put((time.monotonic(), json.loads(line)))
            # The server ended the stream: a reader must not wait for more.
            error = "the server ended the watch"
        except Exception as e:  # the stream closes at the end
            error = repr(e)
        self.events.put((time.monotonic(), {"type": "CLOSED", "error": error}))

    def next(self, timeout=120):
        return self.events.get(timeout=timeout)


def counts(c):
    """apiserver_request_count by (client, verb, resource, subresource, code)."""
    c.request("GET", "/metrics", headers=HEADERS)
    r = c.getresponse()
    out = {}
    for line in r.read().decode().splitlines():
        if not line.startswith("apiserver_request_count{"):
            continue
        labels, value = line[len("apiserver_request_count{"):].rsplit("} ", 1)
        kv = {}
        for part in labels.split('",'):
            k, v = part.split('="', 1)
            kv[k] = v.rstrip('"')
        key = (kv["client"], kv["verb"], kv["resource"], kv.get("subresource", ""), kv["code"])
        out[key] = out.get(key, 0) + float(value)
    return out


def diff(before, after):
    return {k: after[k] - before.get(k, 0) for k in after if after[k] - before.get(k, 0) > 0}


def pod_template(app):
    return {"metadata": {"labels": {"app": app}},
            "spec": {"automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}}


def wait_for(w, pred):
    while True:
        t, ev = w.next()
        if ev["type"] == "CLOSED":
            raise SystemExit("watch closed: %s" % ev["error"])
        if pred(ev):
            return t, ev


def raw_creates(p):
    """The limit: 500 pod creates posted at once, one keep-alive connection
    each, opened before the start."""
    conns = [p.api_conn() for _ in range(PODS)]
    for c in conns:
        c.connect()
    start = threading.Barrier(PODS + 1)
    errors = []
    rejected = [0]
    lock = threading.Lock()

    def run(i):
        body = {"metadata": {"name": "raw-%d" % i, "labels": {"app": "raw"}}, "spec": pod_template("raw")["spec"]}
        start.wait()
        c = conns[i]
        while True:
            c.request("POST", "/api/v1/namespaces/%s-raw/pods" % NS, body=json.dumps(body), headers=HEADERS)
            r = c.getresponse()
            data = r.read()
            if r.status == 201:
                return
            # Above the server's in-flight limit: retried at once, counted.
            if r.status != 429:
                errors.append("raw create: %d %s" % (r.status, data[:300]))
                return
            with lock:
                rejected[0] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(PODS)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.monotonic()
    for t in threads:
        t.join()
    t1 = time.monotonic()
    if errors:
        raise SystemExit(errors[0])
    for c in conns:
        c.close()
    return t1 - t0, rejected[0]


def scale(p, c):
    rs = call(c, "POST", RS_PATH, {"metadata": {"name": "rs", "labels": {"app": "rs"}}, "spec": {
        "replicas": 0, "selector": {"matchLabels": {"app": "rs"}}, "template": pod_template("rs")}})
    rw = Watch(p, RS_PATH + "?labelSelector=app%3Drs&resourceVersion=" + rs["metadata"]["resourceVersion"])
    # The controller has seen it once it reports the generation.
    _, ev = wait_for(rw, lambda ev: ev["object"].get("status", {}).get("observedGeneration", 0) >= 1)
    rs = ev["object"]
    pods = call(c, "GET", "/api/v1/namespaces/%s/pods" % NS)
    pw = Watch(p, "/api/v1/namespaces/%s/pods?resourceVersion=%s" % (NS, pods["metadata"]["resourceVersion"]))
    before = counts(c)
    rs["spec"]["replicas"] = PODS
    t0 = time.monotonic()
    call(c, "PUT", RS_PATH + "/rs", rs)
    added = 0
    while added < PODS:
        t, ev = pw.next()
        if ev["type"] == "ADDED":
            added += 1
    took = t - t0
    # Let the controller finish its own bookkeeping: its status reports all.
    wait_for(rw, lambda ev: ev["object"].get("status", {}).get("replicas", 0) == PODS)
    after = counts(c)
    return took, diff(before, after)


def deployment_changes(p, c, settle):
    """CHANGES changes of a deployment's replicas between 1 and 2: the times
    from each PUT to the replica set's spec and to the deployment's own event.
    With settle, each change waits until the deployment's status reports the
    change done (its pods counted), so each one meets idle controllers;
    without, they come back to back. Also the controllers' requests."""
    name = "settled" if settle else "rapid"
    d = call(c, "POST", DEP_PATH, {"metadata": {"name": name, "labels": {"app": name}}, "spec": {
        "replicas": 1, "selector": {"matchLabels": {"app": name}}, "template": pod_template(name)}})
    rv = d["metadata"]["resourceVersion"]
    dw = Watch(p, DEP_PATH + "?labelSelector=app%3D" + name + "&resourceVersion=" + rv)
    rw = Watch(p, RS_PATH + "?labelSelector=app%3D" + name + "&resourceVersion=" + rv)

    def rs_has(n):
        return lambda ev: ev["type"] != "DELETED" and ev["object"]["spec"].get("replicas") == n

    def done(n, generation):
        return lambda ev: (ev["object"]["status"].get("observedGeneration", 0) >= generation and
                           ev["object"]["status"].get("replicas") == n)

    wait_for(rw, rs_has(1))
    wait_for(dw, done(1, 1))
    before = counts(c)
    sync, floor = [], []
    for i in range(CHANGES):
        n = 2 if i % 2 == 0 else 1
        while True:  # a status write of the controller may come between GET and PUT
            d = call(c, "GET", DEP_PATH + "/" + name)
            d["spec"]["replicas"] = n
            t0 = time.monotonic()
            c.request("PUT", DEP_PATH + "/" + name, body=json.dumps(d), headers=HEADERS)
            r = c.getresponse()
            body = r.read()
            if r.status == 200:
                break
            if r.status != 409:
                raise SystemExit("PUT deployment: %d" % r.status)
        generation = json.loads(body)["metadata"]["generation"]
        t_dep, _ = wait_for(dw, lambda ev: ev["object"]["spec"].get("replicas") == n)
        t_rs, _ = wait_for(rw, rs_has(n))
        floor.append(t_dep - t0)
        sync.append(t_rs - t0)
        if settle:
            wait_for(dw, done(n, generation))
    return sync, floor, diff(before, counts(c))


def requests(reqs, per, what):
    for (client, verb, res, sub, code), n in sorted(reqs.items()):
        if client == "unicorv":
            print("  %-6s %-20s %-7s %s %6d  %.3f/%s" % (verb, res, sub, code, n, n / per, what))


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    p = ab.Proc(other=OTHER)
    p.start()
    try:
        run(p)
    finally:
        p.stop()
        subprocess.run(["rm", "-rf", p.state])


def run(p):
    c = ab.healthy(p)
    for ns in (NS, NS + "-raw"):
        call(c, "POST", "/api/v1/namespaces", {"metadata": {"name": ns}})
        # Pods are admitted once the namespace's default service account is there.
        wait_for(Watch(p, "/api/v1/namespaces/%s/serviceaccounts" % ns),
                 lambda ev: ev["object"]["metadata"]["name"] == "default")
    raw, rejected = raw_creates(p)
    took, reqs = scale(p, c)
    print("replica set 0 -> %d pods: %.2f s to the last pod stored; %d raw creates at once: %.2f s (%.1fx; "
          "%d answers 429, retried)" % (PODS, took, PODS, raw, took / raw, rejected))
    print("requests by the controllers (client \"unicorv\") during the scale:")
    requests(reqs, PODS, "pod")
    for settle in (False, True):
        sync, floor, reqs = deployment_changes(p, c, settle)
        print("deployment change -> replica set spec, %d changes %s: p50 %.1f ms, p99 %.1f ms; "
              "PUT -> own watch event: p50 %.1f ms, p99 %.1f ms" %
              (CHANGES, "each on idle controllers" if settle else "back to back", 1000 * pct(sync, 0.5),
               1000 * pct(sync, 0.99), 1000 * pct(floor, 0.5), 1000 * pct(floor, 0.99)))
        if os.environ.get("BENCH_SERIES"):
            print("  in order (ms):", " ".join("%.0f" % (1000 * x) for x in sync))
        print("  requests by the controllers:")
        requests(reqs, CHANGES, "change")
    if os.environ.get("BENCH_EVENTS"):
        c.request("GET", "/metrics", headers=HEADERS)
        for line in c.getresponse().read().decode().splitlines():
            if line.startswith("apiserver_request_latencies_summary") and 'resource="events"' in line:
                print("  " + line)
        for e in call(c, "GET", "/api/v1/events")["items"]:
            print("  event", e["involvedObject"]["kind"], e["involvedObject"]["name"], e["reason"], e.get("count"),
                  e["source"].get("component"), e["message"][:100])

if __name__ == "__main__":
    main()
