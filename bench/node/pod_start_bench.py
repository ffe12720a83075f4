#!/usr/bin/env python3
"""Pod start on the node as `make run` runs it (test/e2e/lib/realnode.py:
the real binary, Debian's engine, real iptables, corvnet, inside a bed),
beside the engine alone in the same run, the binary and the engine pinned
to the same cores:

- one pod, create to Running as the API shows it, beside `docker run -d`
  of the same image (create and start through the engine's API), ROUNDS
  times each, one after another;
- the split of each of those pods' start: scheduled (create to the node
  name on a watch), sandbox (to the sandbox container's start in the
  engine), container (to the app container's start: network, volumes,
  create, start), status (to Running on the watch);
- N pods created at once (16 client threads), N in BATCHES: the last pod
  Running on the watch beside the last of their containers started in the
  engine, and beside N containers started at once on the engine alone.

CPU per operation: the engine (dockerd, containerd, every shim and runc)
and the binary (with every program it runs) are put in one cpuacct cgroup
below the bed's cgroup parent (removed with it); its usage over each round
is the round's CPU, the same measure for the pod and for `docker run`.

  pod_start_bench.py BUILD/unicorv PAUSE_PROGRAM [--cpus 0-3] [--rounds 5] [--batches 30,100] [--v N]
"""
import argparse
import concurrent.futures
import datetime
import http.client
import json
import os
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "e2e"))


def engine_time(text):
    """The engine's RFC 3339 time with nanoseconds, as Unix seconds."""
    date, frac = text.rstrip("Z").split(".") if "." in text else (text.rstrip("Z"), "0")
    t = datetime.datetime.strptime(date, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()
    return t + float("0." + frac[:9])


class Watch(threading.Thread):
    """Every pod's first node name and first Running, by name, as the
    API's watch shows them (time.time() on arrival)."""

    def __init__(self, cluster):
        super().__init__(daemon=True)
        self.c, self.scheduled, self.running = cluster, {}, {}
        self.ready = threading.Event()

    def run(self):
        conn = http.client.HTTPSConnection("localhost", 8443, context=self.c.context(), timeout=3600)
        conn.request("GET", "/api/v1/pods?watch=1")
        r = conn.getresponse()
        self.ready.set()
        while True:
            line = r.readline()
            if not line:
                return
            now = time.time()
            o = json.loads(line)["object"]
            key = (o["metadata"]["namespace"], o["metadata"]["name"])
            if o["spec"].get("nodeName"):
                self.scheduled.setdefault(key, now)
            if o.get("status", {}).get("phase") == "Running":
                self.running.setdefault(key, now)


class CPU:
    """One cpuacct cgroup for the engine and the binary (their children
    are born in it); seconds of CPU used so far."""

    def __init__(self, cluster):
        self.dir = os.path.join("/sys/fs/cgroup/cpuacct", cluster.cgroup_root.lstrip("/"), "bench-machinery")
        os.makedirs(self.dir, exist_ok=True)
        for pid in (cluster.bed.info["engine_pid"], cluster.bed.info["containerd_pid"]):
            self.add(pid)

    def add(self, pid):
        with open(os.path.join(self.dir, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def used(self):
        with open(os.path.join(self.dir, "cpuacct.usage")) as f:
            return int(f.read()) / 1e9


def wait(what, fn, timeout=600):
    deadline = time.time() + timeout
    while not fn():
        if time.time() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.02)


def docker_run(c, name):
    """create + start of busybox `sleep 3600`, as `docker run -d`; seconds."""
    t0 = time.time()
    s, b = c.bed.request("POST", "/containers/create?name=" + name, {
        "Image": realnode.BUSYBOX, "Cmd": ["sleep", "3600"], "HostConfig": {"NetworkMode": "none"}})
    assert s == 201, b
    cid = json.loads(b)["Id"]
    s, b = c.bed.request("POST", "/containers/%s/start" % cid)
    assert s == 204, b
    return time.time() - t0, cid


def pod(name):
    return realnode.pod_body(name, [realnode.container("app", "exec sleep 3600")])


def split(c, w, ns, name, t_post):
    p = c.get("/api/v1/namespaces/%s/pods/%s" % (ns, name))
    uid = p["metadata"]["uid"]
    sandbox = c.engine_containers(uid, "podsandbox", running_only=True)[0]
    app = c.engine_containers(uid, "container", running_only=True)[0]
    sb_start = engine_time(c.inspect(sandbox["Id"])["State"]["StartedAt"])
    app_start = engine_time(c.inspect(app["Id"])["State"]["StartedAt"])
    key = (ns, name)
    return {"scheduled": w.scheduled[key] - t_post, "sandbox": sb_start - w.scheduled[key],
            "container": app_start - sb_start, "status": w.running[key] - app_start,
            "total": w.running[key] - t_post}


def namespace(c, ns):
    c.post("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}})
    wait("the service account of " + ns, lambda: c.get("/api/v1/namespaces/%s/serviceaccounts/default" % ns))


def drop_namespace(c, ns, uids):
    c.delete("/api/v1/namespaces/" + ns)
    wait("%s's pods gone from the engine" % ns,
         lambda: not any(c.engine_containers(u, running_only=True) for u in uids))


def main():
    a = argparse.ArgumentParser()
    a.add_argument("bin")
    a.add_argument("pause")
    a.add_argument("--cpus", default="0-3")
    a.add_argument("--rounds", type=int, default=5)
    a.add_argument("--batches", default="30,100", help="empty: none")
    a.add_argument("--v", default=None, help="the binary's log verbosity")
    a.add_argument("--log", default=None, help="where to copy the binary's log at the end")
    args = a.parse_args()
    batches = [int(x) for x in args.batches.split(",") if x]
    os.environ["UNICORV_BIN"] = os.path.abspath(args.bin)
    os.environ["UNICORV_PAUSE_PROGRAM"] = os.path.abspath(args.pause)
    global realnode
    from lib import realnode
    realnode.BIN = os.environ["UNICORV_BIN"]
    if args.v:
        plain = realnode.Cluster.args
        realnode.Cluster.args = lambda self: plain(self) + ["--v", args.v]
    c = realnode.Cluster(cpus=args.cpus, start=False)
    try:
        cpu = CPU(c)
        c.start()
        cpu.add(c.proc.pid)
        w = Watch(c)
        w.start()
        w.ready.wait(60)
        results = {"cpus": args.cpus, "load": os.getloadavg()}
        t0, u0 = time.time(), cpu.used()
        time.sleep(5)  # the cluster idle, for the CPU beside
        idle = (cpu.used() - u0) / (time.time() - t0)
        results["idle cores"] = idle
        runs, run_cpu = [], []
        for i in range(args.rounds):
            u0 = cpu.used()
            t, cid = docker_run(c, "plain-%d" % i)
            run_cpu.append(cpu.used() - u0)
            runs.append(t)
            c.bed.request("DELETE", "/containers/%s?force=1" % cid)
        results["docker run"] = runs
        results["docker run cpu"] = run_cpu
        print("docker run: %s" % json.dumps(runs), flush=True)
        namespace(c, "one")
        splits = []
        for i in range(args.rounds):
            name = "single-%d" % i
            t0, u0 = time.time(), cpu.used()
            uid = c.post("/api/v1/namespaces/one/pods", pod(name))["metadata"]["uid"]
            wait(name + " Running", lambda: ("one", name) in w.running)
            used = cpu.used() - u0
            splits.append(split(c, w, "one", name, t0))
            splits[-1]["cpu"] = used
            c.delete("/api/v1/namespaces/one/pods/" + name)
            wait(name + " gone from the engine", lambda: not c.engine_containers(uid, running_only=True))
        results["one pod"] = splits
        print("one pod: %s" % json.dumps(splits), flush=True)
        for n in batches:
            # The engine alone: n containers created and started at once.
            t0 = time.time()
            with concurrent.futures.ThreadPoolExecutor(16) as ex:
                ids = [cid for _, cid in ex.map(lambda i: docker_run(c, "many-%d-%d" % (n, i)), range(n))]
            engine_alone = time.time() - t0
            for cid in ids:
                c.bed.request("DELETE", "/containers/%s?force=1" % cid)
            ns = "batch-%d" % n
            namespace(c, ns)
            t0 = time.time()
            with concurrent.futures.ThreadPoolExecutor(16) as ex:
                uids = list(ex.map(lambda i: c.post("/api/v1/namespaces/%s/pods" % ns, pod("p-%d" % i))["metadata"]["uid"],
                                   range(n)))
            posted = time.time() - t0
            wait("%d pods Running" % n, lambda: all((ns, "p-%d" % i) in w.running for i in range(n)), timeout=900)
            api_all = max(w.running[(ns, "p-%d" % i)] for i in range(n)) - t0
            starts = [engine_time(c.inspect(x["Id"])["State"]["StartedAt"])
                      for u in uids for x in c.engine_containers(u, "container", running_only=True)]
            results["batch %d" % n] = {"posted": posted, "api all running": api_all,
                                       "engine all containers started": max(starts) - t0,
                                       "engine alone, %d containers at once" % n: engine_alone}
            print("batch %d: %s" % (n, json.dumps(results["batch %d" % n])), flush=True)
            drop_namespace(c, ns, uids)
        print(json.dumps(results, indent=1))
        med = lambda xs: statistics.median(xs)  # noqa: E731
        print("idle: %.3f cores" % idle)
        print("docker run: median %.3f s (%.3f-%.3f), CPU %.3f s (%.3f-%.3f)"
              % (med(runs), min(runs), max(runs), med(run_cpu), min(run_cpu), max(run_cpu)))
        for k in ("scheduled", "sandbox", "container", "status", "total", "cpu"):
            xs = [s[k] for s in splits]
            print("one pod %-9s median %.3f s (%.3f-%.3f)" % (k, med(xs), min(xs), max(xs)))
        print("one pod / docker run: %.2fx, CPU %.2fx"
              % (med([s["total"] for s in splits]) / med(runs), med([s["cpu"] for s in splits]) / med(run_cpu)))
        for n in batches:
            b = results["batch %d" % n]
            print("%d pods: API all Running %.2f s, engine all started %.2f s (%.2fx), engine alone %.2f s"
                  % (n, b["api all running"], b["engine all containers started"],
                     b["api all running"] / b["engine all containers started"],
                     b["engine alone, %d containers at once" % n]))
    finally:
        if args.log and os.path.exists(c.log_path):
            shutil.copyfile(c.log_path, args.log)
        print("host unchanged:", c.close())


if __name__ == "__main__":
    main()
