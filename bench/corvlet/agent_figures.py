"""Figures of the node agent in the real binary (bench/README.md):
agent start to Node registered, a bound pod's arrival at the agent (API
write to the agent's ADD) over 100 pods, and the process's threads and
resident memory before the agent starts, idle with 0 pods and with 100."""
import datetime
import os
import re
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "e2e"))
from lib.apiproc import Unicorv  # noqa: E402

NODE = socket.gethostname().lower()


def proc(u):
    fields = {}
    with open("/proc/%d/status" % u.proc.pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) // 1024


def main():
    u = Unicorv(agent_node=True)
    os.makedirs(u.manifests)
    try:
        u.start("--v", "2", ready="scheduler is ready!\n")
        before = proc(u)
        while "Starting corvlet...\n" not in u.out:
            u.out += u.proc.stdout.readline()
        t0 = time.time()
        while u.request("GET", "/api/v1/nodes/" + NODE)[0] != 200:
            time.sleep(0.005)
        registered = time.time() - t0
        time.sleep(5)
        idle0 = proc(u)
        posted = {}
        for i in range(100):
            name = "bench-%d" % i
            body = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                    "spec": {"nodeName": NODE, "automountServiceAccountToken": False,
                             "containers": [{"name": "c", "image": "busybox"}]}}
            while True:
                posted[name] = datetime.datetime.now()
                s, _ = u.request("POST", "/api/v1/namespaces/default/pods", body)
                if s == 201:
                    break
                time.sleep(0.1)
        time.sleep(15)
        idle100 = proc(u)
        seen = {}
        pat = re.compile(r'^\[(\S+ \S+)\] .*SyncLoop \(ADD, "api"\): "(.*)"$')
        with open(os.path.join(u.state, "stderr.log")) as f:
            for line in f:
                m = pat.match(line.strip())
                if not m:
                    continue
                at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
                for n in re.findall(r"(bench-\d+)_default", m.group(2)):
                    seen.setdefault(n, at)
        lat = sorted((seen[n] - posted[n]).total_seconds() * 1000 for n in posted if n in seen)
        print("agent start to Node registered: %.0f ms" % (registered * 1000))
        print("bound pod arrival (API write to the agent's ADD), %d pods: p50 %.1f ms, p99 %.1f ms" %
              (len(lat), statistics.median(lat), lat[int(len(lat) * 0.99) - 1]))
        print("process before the agent: %d threads, %d MiB RSS" % before)
        print("idle, 0 pods: %d threads, %d MiB RSS" % idle0)
        print("idle, 100 pods: %d threads, %d MiB RSS" % idle100)
    finally:
        u.close()


if __name__ == "__main__":
    main()
