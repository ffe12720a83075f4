"""The scheduler inside the real binary, measured from the outside (Python's
standard library, TLS with the admin client certificate): N nodes are
registered as a node agent would (capacity, allocatable, Ready), P pods are
posted at once, and a pod watch times each binding. Every node's Ready
heartbeat is renewed each 10 s, as its agent would: without it the node
controller marks the nodes NotReady 40 s after registration and the pods
still pending stay unschedulable (10,000 pods take longer). Reported: pods
bound per second from the first create to the last binding, and the latency
from a pod's ADDED event to its binding (p50/p99). Beside it in the same run,
the limit: the same P pods posted with a node name (no scheduler in the
path).

    python3 e2e_bench.py build/unicorv [nodes] [pods] [component.Key=value ...]

Extra arguments go to the binary as --extra-config (e.g. scheduler.CorvAPIQPS=1000
to lift the scheduler's client-side rate limit)."""
import datetime
import json
import os
import re
import shutil
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apiserver"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "controllers"))
import apiserver_bench as ab  # noqa: E402
from controllers_bench import Watch, call  # noqa: E402

NODES = int(sys.argv[2]) if len(sys.argv) > 2 else 100
PODS = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
OTHER = sys.argv[4:]
NS = "sched-bench"
CLIENTS = 32
HEARTBEAT = 10.0  # seconds, the node agent's status period
HEARTBEAT_CLIENTS = 4
AMOUNTS = {"cpu": "64", "memory": "256Gi", "pods": "1000"}


def pod(name, node=None):
    spec = {"automountServiceAccountToken": False,
            "containers": [{"name": "c", "image": "busybox",
                            "resources": {"requests": {"cpu": "10m", "memory": "16Mi"}}}]}
    if node:
        spec["nodeName"] = node
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name}, "spec": spec}


def post_all(p, names, node_of=lambda i: None):
    def run(k):
        c = p.api_conn()
        for i in range(k, len(names), CLIENTS):
            call(c, "POST", "/api/v1/namespaces/%s/pods" % NS, pod(names[i], node_of(i)))
    threads = [threading.Thread(target=run, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def rfc3339_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def put_status(c, node, since):
    """Posts the node's status as its agent does (capacity, Ready since
    `since`, a fresh heartbeat); returns the node as written."""
    now = rfc3339_now()
    status = {"capacity": AMOUNTS, "allocatable": AMOUNTS,
              "conditions": [{"type": "Ready", "status": "True", "reason": "CorvletReady",
                              "lastHeartbeatTime": now, "lastTransitionTime": since},
                             {"type": "OutOfDisk", "status": "False", "reason": "CorvletHasSufficientDisk",
                              "lastHeartbeatTime": now, "lastTransitionTime": since}]}
    name = node["metadata"]["name"]
    while True:
        node["status"] = status
        c.request("PUT", "/api/v1/nodes/%s/status" % name, body=json.dumps(node),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        if r.status == 200:
            return json.loads(data)
        if r.status != 409:
            raise RuntimeError("PUT node %s status: %d %s" % (name, r.status, data[:300]))
        # The node controllers write the node too.
        node = call(c, "GET", "/api/v1/nodes/%s" % name)


def heartbeat(p, nodes, since, stop, failed):
    """Renews the Ready condition of `nodes` once per HEARTBEAT until
    stopped."""
    try:
        c = p.api_conn()
        while not stop.is_set():
            start = time.monotonic()
            for k, n in enumerate(nodes):
                if stop.is_set():
                    return
                nodes[k] = put_status(c, n, since)
            stop.wait(max(0.0, HEARTBEAT - (time.monotonic() - start)))
    except BaseException as e:  # noqa: B902 (SystemExit from call() too)
        failed.append(repr(e))


def thread_cpu(pid):
    """CPU seconds of each thread of `pid` (tid -> (name, seconds))."""
    out, tick = {}, os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                st = f.read()
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")]
        fields = st[st.rindex(")") + 2:].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def scheduler_metrics(port):
    """Count and mean (ms) of the scheduler's latency histograms."""
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read().decode()
    got = {}
    for line in text.splitlines():
        m = re.match(r"scheduler_(\w+)_latency_microseconds_(sum|count) (\S+)", line)
        if m:
            got.setdefault(m.group(1), {})[m.group(2)] = float(m.group(3))
    return ", ".join("%s %d x %.1f ms" % (k, v["count"], v["sum"] / max(v["count"], 1) / 1000)
                     for k, v in sorted(got.items()))


def store_commits(p):
    """Proposals the store has committed: one for each write."""
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % p.client, timeout=10).read().decode()
    m = re.search(r"^\w*proposals_committed_total (\S+)$", text, re.M)
    return float(m.group(1)) if m else float("nan")


def main():
    sched_port = ab.port()
    p = ab.Proc(other=["scheduler.Port=%d" % sched_port] + OTHER)
    p.start()
    try:
        deadline = time.time() + 120
        while True:
            try:
                if urllib.request.urlopen("http://127.0.0.1:%d/healthz" % sched_port, timeout=5).read() == b"ok":
                    break
            except OSError:
                pass
            if time.time() > deadline:
                raise SystemExit("the scheduler never became healthy")
            time.sleep(0.2)
        c = p.api_conn()
        call(c, "POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": NS}})
        since = rfc3339_now()
        nodes = []
        for i in range(NODES):
            n = call(c, "POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "node-%d" % i}})
            nodes.append(put_status(c, n, since))
        stop, failed = threading.Event(), []
        for k in range(HEARTBEAT_CLIENTS):
            threading.Thread(target=heartbeat, args=(p, nodes[k::HEARTBEAT_CLIENTS], since, stop, failed),
                             daemon=True).start()
        rv = call(c, "GET", "/api/v1/namespaces/%s/pods" % NS)["metadata"]["resourceVersion"]
        w = Watch(p, "/api/v1/namespaces/%s/pods?resourceVersion=%s" % (NS, rv))
        names = ["p-%d" % i for i in range(PODS)]
        added, bound = {}, {}
        cpu0, commits0 = thread_cpu(p.p.pid), store_commits(p)
        t0 = time.monotonic()
        threading.Thread(target=post_all, args=(p, names), daemon=True).start()
        while len(bound) < PODS:
            t, ev = w.next(timeout=600)
            if failed:
                raise SystemExit("node heartbeat failed: %s" % failed[0])
            if ev["type"] == "CLOSED":
                raise SystemExit("watch closed: %s" % ev["error"])
            name = ev["object"]["metadata"]["name"]
            if ev["type"] == "ADDED":
                added.setdefault(name, t)
            if ev["object"]["spec"].get("nodeName") and name not in bound:
                bound[name] = t
        elapsed = max(bound.values()) - t0
        if os.environ.get("SCHED_BENCH_PROFILE"):
            cpu1 = thread_cpu(p.p.pid)
            used = sorted(((c - cpu0.get(tid, (n, 0.0))[1], tid, n) for tid, (n, c) in cpu1.items()), reverse=True)
            print("CPU during scheduling: %.1f s of %.1f s; busiest threads: %s" %
                  (sum(u for u, _, _ in used), time.monotonic() - t0,
                   ", ".join("%s/%s %.1f s" % (n, tid, u) for u, tid, n in used[:12])))
            print("scheduler: " + scheduler_metrics(sched_port))
            commits1 = store_commits(p)
        lat = sorted((bound[n] - added[n]) * 1000 for n in bound if n in added)
        t1 = time.monotonic()
        post_all(p, ["q-%d" % i for i in range(PODS)], lambda i: "node-%d" % (i % NODES))
        raw = time.monotonic() - t1
        stop.set()
        if os.environ.get("SCHED_BENCH_PROFILE"):
            # Both phases' writes include the heartbeats (NODES per 10 s).
            print("store writes per pod: %.2f scheduled, %.2f posted with their node" %
                  ((commits1 - commits0) / PODS, (store_commits(p) - commits1) / PODS))
        print("%d nodes, %d pods: %.0f pods/s scheduled and bound (%.1f s); ADDED->bound p50 %.0f ms p99 %.0f ms; "
              "limit: %d pods posted with their node %.0f pods/s (%.1f s)" %
              (NODES, PODS, PODS / elapsed, elapsed, lat[len(lat) // 2], lat[int(len(lat) * 0.99)],
               PODS, PODS / raw, raw))
    finally:
        p.stop()
        shutil.rmtree(p.state, ignore_errors=True)  # the store of 20,000 pods


if __name__ == "__main__":
    main()
