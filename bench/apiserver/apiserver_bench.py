"""The API server inside the real binary: start to the ready line on an
existing state directory (median of 3), idle resident memory, pod creates
per second with 1 and 64 clients, GETs of one pod per second with 64
clients, and beside them the store's own put rate through its JSON gateway
with the same clients (keep-alive HTTP/1.1 connections, Python's standard
library, which also costs: the ratios are the figure to read).

    python3 apiserver_bench.py build/unicorv [seconds per rate] [configmaps]

With "configmaps": config map creates with 1, 16 and 64 clients under no
admission plugin, the ResourceQuota plugin alone in a namespace without
quotas, and with one quota, each beside the store's puts."""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "e2e"))
from lib.ports import corvlet_args  # noqa: E402

BIN = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0


def port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Proc:
    def __init__(self, extra=(), other=()):
        # extra: API server settings; other: "component.Key=value" for the rest.
        self.extra = list(extra)
        self.other = list(other)
        self.state = tempfile.mkdtemp(prefix="unicorv-bench-")
        self.api, self.client, self.peer = port(), port(), port()

    def start(self):
        c, pe = "http://127.0.0.1:%d" % self.client, "http://127.0.0.1:%d" % self.peer
        # BENCH_CPUS (a taskset list) pins the process, and the peers that
        # stand beside it, to those cores.
        pin = ["taskset", "-c", os.environ["BENCH_CPUS"]] if os.environ.get("BENCH_CPUS") else []
        args = pin + [BIN, "--unicorv-directory", self.state, "--apiserver-port", str(self.api)]
        for kv in ["LCUrls=" + c, "ACUrls=" + c, "LPUrls=" + pe, "APUrls=" + pe, "InitialCluster=default=" + pe]:
            args += ["--extra-config", "hoard." + kv]
        for kv in self.extra:
            args += ["--extra-config", "apiserver." + kv]
        for kv in self.other:
            args += ["--extra-config", kv]
        # The node agent and the service proxy are kept off this host's ports
        # and packet filter.
        args += corvlet_args()
        t0 = time.monotonic()
        # UNICORV_BENCH_LOG names a file for the process's log.
        log = os.environ.get("UNICORV_BENCH_LOG")
        err = open(log, "w") if log else subprocess.DEVNULL
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
        guard = threading.Timer(120, self.p.kill)
        guard.start()
        for line in self.p.stdout:
            if line == "apiserver is ready!\n":
                break
        guard.cancel()
        return time.monotonic() - t0

    def stop(self):
        self.p.send_signal(signal.SIGINT)
        self.p.communicate(timeout=60)

    def close(self):
        """Kills a process still running and removes its state directory."""
        if getattr(self, "p", None) is not None and self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.state, ignore_errors=True)

    def rss_mb(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024

    def api_conn(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.state, "certs/ca.crt"))
        ctx.load_cert_chain(os.path.join(self.state, "certs/apiserver.crt"), os.path.join(self.state, "certs/apiserver.key"))
        return http.client.HTTPSConnection("localhost", self.api, context=ctx, timeout=60)

    def store_conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.client, timeout=60)


def rate(clients, make_conn, request):
    """Requests per second of `clients` threads for SECONDS."""
    done = [0] * clients
    stop = time.monotonic() + SECONDS

    def run(n):
        c = make_conn()
        i = 0
        while time.monotonic() < stop:
            method, path, body, ok = request(n, i)
            c.request(method, path, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            if r.status != ok:
                raise SystemExit("%s %s: %d" % (method, path, r.status))
            i += 1
        done[n] = i

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.monotonic() - t0)


def healthy(p):
    c = p.api_conn()
    deadline = time.time() + 60
    while True:
        c.request("GET", "/healthz")
        r = c.getresponse()
        if r.read() == b"ok" or time.time() > deadline:
            return c
        time.sleep(0.2)


def configmaps(plugins, quota):
    """Config map creates per second with 1, 16 and 64 clients under one
    admission chain, in a namespace with or without a ResourceQuota, beside
    the store's puts with the same clients."""
    p = Proc(["Admission.PluginNames=" + plugins])
    p.start()
    c = healthy(p)
    c.request("POST", "/api/v1/namespaces", body=json.dumps({"metadata": {"name": "bench"}}),
              headers={"Content-Type": "application/json"})
    c.getresponse().read()
    if quota:
        c.request("POST", "/api/v1/namespaces/bench/resourcequotas", headers={"Content-Type": "application/json"},
                  body=json.dumps({"metadata": {"name": "q"}, "spec": {"hard": {"configmaps": "1000000"}}}))
        r = c.getresponse()
        q = json.loads(r.read())
        if r.status != 201:
            raise SystemExit("quota: %d" % r.status)
        # Its first usage, as a recount would write it.
        q["status"] = {"hard": {"configmaps": "1000000"}, "used": {"configmaps": "0"}}
        c.request("PUT", "/api/v1/namespaces/bench/resourcequotas/q/status", body=json.dumps(q),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit("quota status: %d" % r.status)
    runs = [0]

    def cm(n, i):
        body = {"metadata": {"name": "cm-%d-%d-%d" % (runs[0], n, i)}, "data": {"k": "v"}}
        return "POST", "/api/v1/namespaces/bench/configmaps", json.dumps(body), 201

    def put(n, i):
        key = base64.b64encode(("k-%d-%d-%d" % (runs[0], n, i)).encode()).decode()
        return "POST", "/v3alpha/kv/put", json.dumps({"key": key, "value": base64.b64encode(b"x" * 1000).decode()}), 200

    line = []
    for clients in (1, 16, 64):
        creates = rate(clients, p.api_conn, cm)
        puts = rate(clients, p.store_conn, put)
        runs[0] += 1
        line.append("%d: %.0f/s (puts %.0f/s)" % (clients, creates, puts))
    print("config map creates, admission %s%s: %s" % (plugins, " with a quota" if quota else "", ", ".join(line)))
    p.stop()
    subprocess.run(["rm", "-rf", p.state])


def main():
    if len(sys.argv) > 3 and sys.argv[3] == "configmaps":
        for plugins, quota in (("AlwaysAdmit", False), ("ResourceQuota", False), ("ResourceQuota", True)):
            configmaps(plugins, quota)
        return
    p = Proc()
    p.start()
    p.stop()
    starts = []
    for _ in range(3):
        starts.append(p.start())
        p.stop()
    print("start to ready line, existing state: %.0f ms (median of %s)" %
          (1000 * sorted(starts)[1], ", ".join("%.0f" % (1000 * s) for s in starts)))
    p.start()
    # Idle: after the hooks have run and the first loops have passed.
    c = healthy(p)
    c.request("POST", "/api/v1/namespaces/default/serviceaccounts", body=json.dumps({"metadata": {"name": "default"}}),
              headers={"Content-Type": "application/json"})
    c.getresponse().read()
    time.sleep(3)
    print("idle resident memory: %.1f MB" % p.rss_mb())

    def pod(n, i):
        body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p-%d-%d-%d" % (len(results), n, i)},
                "spec": {"automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}}
        return "POST", "/api/v1/namespaces/default/pods", json.dumps(body), 201

    def put(n, i):
        key = base64.b64encode(("k-%d-%d-%d" % (len(results), n, i)).encode()).decode()
        return "POST", "/v3alpha/kv/put", json.dumps({"key": key, "value": base64.b64encode(b"x" * 1000).decode()}), 200

    results = {}
    for clients in (1, 64):
        results["pods %d" % clients] = rate(clients, p.api_conn, pod)
        results["puts %d" % clients] = rate(clients, p.store_conn, put)
    results["get 64"] = rate(64, p.api_conn, lambda n, i: ("GET", "/api/v1/namespaces/default/pods/p-0-0-0", None, 200))
    for clients in (1, 64):
        print("%d client(s): pod creates %.0f/s, store puts %.0f/s (the API server keeps %.0f%%)" %
              (clients, results["pods %d" % clients], results["puts %d" % clients],
               100 * results["pods %d" % clients] / results["puts %d" % clients]))
    print("64 clients: GETs of one pod %.0f/s" % results["get 64"])
    p.stop()
    subprocess.run(["rm", "-rf", p.state])


if __name__ == "__main__":
    main()
