"""Threads and resident memory of the real binary (started as the API
end-to-end tests start it: every controller, the scheduler and the node
agent on the in-memory engine), idle and with W watches on pods held by one
test client (HTTP/1.1, one non-blocking TLS socket each, Python's standard
library), for one or more builds side by side in one run:

    python3 bench/launcher/threads_bench.py [--watches W] [--idle S] [--smaps] [--stacks [--frames N]]
        [--probed-pods P] BIN [BIN ...]

Idle is measured S s (default 25) after "apiserver is ready!", the CPU
time and the threads' context switches per second over its second half
(cpu_ms_per_s, switches_per_s); with the
watches (none with W = 0), once one pod change has reached every watch.
With --probed-pods P (before the watches; the agent then registers its
node, the idle figures included), P pods each with an exec
liveness and an exec readiness probe (period 1 s) are created and the
threads counted once all are running, then every second for PROBED_S s
(the most and the last); --stacks then groups those threads too. Then
all are deleted at once, and the threads sampled until they are gone and
once more 12 s later.
--smaps splits the idle resident memory by mapping: the binary's code, its
read-only data, its relocated read-only data and data, the libraries, and
anonymous memory as thread stacks (a mapping just above a guard page), the
main heap and the rest (the allocator's arenas, other mappings). --stacks groups the idle threads by
their innermost frame of the project's own code (gdb), largest first;
--frames N names each group by its N innermost project frames.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "../../test/e2e"))
sys.path.append(os.path.join(HERE, "../apiserver"))
from lib import apiproc  # noqa: E402
# The loaded-cluster bench's watch sockets and reader; it reads its own
# arguments when imported.
_argv, sys.argv = sys.argv, sys.argv[:1] + ["-"]
import loaded_bench  # noqa: E402
sys.argv = _argv

IDLE_S = 25
WAIT_S = 120
PROBED_S = 15


def footprint(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Threads", "VmRSS", "RssAnon"):
                out[k] = int(v.split()[0])
    return {"threads": out["Threads"], "rss_MB": round(out["VmRSS"] / 1024, 1),
            "anon_MB": round(out["RssAnon"] / 1024, 1)}


def cpu_and_switches(pid):
    """CPU seconds used so far, and context switches by (thread, name)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = collections.Counter()
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                name = ""
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches[(t, name)] += int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread ended
    return cpu, switches


def idle_rates(pid, secs):
    """CPU milliseconds and thread switches per second over `secs` s, and
    the switches of the six busiest threads (named)."""
    cpu0, sw0 = cpu_and_switches(pid)
    t0 = time.monotonic()
    time.sleep(secs)
    cpu1, sw1 = cpu_and_switches(pid)
    dt = time.monotonic() - t0
    per_thread = collections.Counter({key: n - sw0.get(key, 0) for key, n in sw1.items()})
    return {"cpu_ms_per_s": round((cpu1 - cpu0) * 1000 / dt, 2),
            "switches_per_s": round(sum(per_thread.values()) / dt, 1),
            "busiest_threads_switches_per_s": [[name, round(n / dt, 1)] for (_, name), n in per_thread.most_common(6)]}


def smaps(pid):
    """Resident kB per kind of mapping (see the module's doc)."""
    exe = os.path.realpath("/proc/%d/exe" % pid)
    kinds = collections.Counter()
    prev = None
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                perms, path = head[1], (head[5] if len(head) > 5 else "")
                if path == exe:
                    kind = {"r-xp": "bin_text", "r--p": "bin_ro", "rw-p": "bin_data"}.get(perms, "bin_other")
                elif path.startswith("/"):
                    kind = "lib_text" if "x" in perms else "lib_other"
                elif path == "[heap]":
                    kind = "anon_heap"
                elif path == "" and prev and prev[0] == "---p" and prev[1] == "" and prev[2] == lo \
                        and prev[3] <= 64 * 1024:
                    kind = "anon_stacks"
                elif path == "":
                    kind = "anon_other"
                else:
                    kind = "other " + path
                prev = (perms, path, hi, hi - lo)
                cur = kind
            elif head and head[0] == "Rss:" and cur:
                kinds[cur] += int(head[1])
    return {k: round(v / 1024, 1) for k, v in sorted(kinds.items())}


def stacks(pid, depth=1):
    """Thread count per innermost `depth` project frames (gdb), largest first."""
    bt = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                         "-ex", "thread apply all bt 30"], capture_output=True, text=True, timeout=600).stdout
    groups = collections.Counter()
    for block in bt.split("\nThread ")[1:]:
        frames = re.findall(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+?)(?:\(| \()", block)
        own = [f for f in frames if "unicorv::" in f and "Mutex" not in f and "CondVar" not in f]
        groups[" < ".join(own[:depth]) if own else (frames[0] if frames else "?")] += 1
    return groups.most_common(40 if depth > 1 else 25)


def create_pod(u, name):
    status, body = u.request("POST", "/api/v1/namespaces/default/pods",
                             {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                              "spec": {"containers": [{"name": "c", "image": "busybox"}]}})
    assert status == 201, (status, body)


def create_probed_pod(u, name):
    probe = {"exec": {"command": ["true"]}, "periodSeconds": 1, "timeoutSeconds": 1}
    status, body = u.request("POST", "/api/v1/namespaces/default/pods",
                             {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                              "spec": {"containers": [{"name": "c", "image": "busybox", "livenessProbe": probe,
                                                       "readinessProbe": probe}]}})
    assert status == 201, (status, body)


def probed(u, p, want_stacks, depth):
    for i in range(p):
        create_probed_pod(u, "probed-%d" % i)
    deadline = time.monotonic() + WAIT_S
    running = 0
    while time.monotonic() < deadline:
        status, body = u.request("GET", "/api/v1/namespaces/default/pods")
        items = body.get("items", []) if status == 200 and isinstance(body, dict) else []
        running = sum(1 for it in items if it["metadata"]["name"].startswith("probed-")
                      and it.get("status", {}).get("phase") == "Running")
        if running >= p:
            break
        time.sleep(0.5)
    counts = []
    for _ in range(int(PROBED_S)):
        time.sleep(1)
        counts.append(footprint(u.proc.pid)["threads"])
    row = {"pods": p, "running": running, "threads_most": max(counts), "threads_last": counts[-1],
           **{k: v for k, v in footprint(u.proc.pid).items() if k != "threads"}}
    if want_stacks:
        row["stacks"] = stacks(u.proc.pid, depth)
    # Then all deleted at once: the agent kills them.
    for i in range(p):
        u.request("DELETE", "/api/v1/namespaces/default/pods/probed-%d" % i)
    most, left = 0, p
    deadline = time.monotonic() + WAIT_S
    while left and time.monotonic() < deadline:
        most = max(most, footprint(u.proc.pid)["threads"])
        status, body = u.request("GET", "/api/v1/namespaces/default/pods")
        items = body.get("items", []) if status == 200 and isinstance(body, dict) else []
        left = sum(1 for it in items if it["metadata"]["name"].startswith("probed-"))
        time.sleep(0.2)
    row["deleted"] = {"left": left, "threads_most": most, "threads_after": footprint(u.proc.pid)["threads"]}
    if want_stacks:
        row["deleted"]["stacks"] = stacks(u.proc.pid, depth)
    time.sleep(12)  # past the pools' 10 s idle exit
    row["deleted"]["threads_12s_after"] = footprint(u.proc.pid)["threads"]
    return row


def run(binary, n, want_stacks, depth=1, idle_s=IDLE_S, want_smaps=False, probed_pods=0):
    apiproc.BIN = os.path.abspath(binary)
    # Probed pods need the agent's node registered, for the scheduler.
    u = apiproc.Unicorv(agent_node=probed_pods > 0)
    u.start(timeout=180)
    try:
        # The second half of the idle time gives the idle rates, past the
        # start's own work.
        time.sleep(idle_s / 2)
        rates = idle_rates(u.proc.pid, idle_s / 2)
        row = {"binary": binary, "idle_s": idle_s, "idle": {**footprint(u.proc.pid), **rates}}
        if want_smaps:
            row["idle_smaps_MB"] = smaps(u.proc.pid)
        if want_stacks:
            row["idle_stacks"] = stacks(u.proc.pid, depth)
        if probed_pods:
            row["probed"] = probed(u, probed_pods, want_stacks, depth)
        if n == 0:
            return row
        socks = loaded_bench.watches(types.SimpleNamespace(state=u.state, api=u.port),
                                     "/api/v1/namespaces/default/pods?watch=true", n)
        reader = loaded_bench.Reader(socks)
        reader.expect("marker-pod")
        create_pod(u, "marker-pod")
        deadline = time.monotonic() + WAIT_S
        while len(reader.seen[b"marker-pod"]) < n and time.monotonic() < deadline:
            time.sleep(0.2)
        row["watches"] = {"held": n, "saw_change": len(reader.seen[b"marker-pod"]), **footprint(u.proc.pid)}
        reader.stop = True
        for s in socks:
            s.close()
        return row
    finally:
        u.interrupt()
        u.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--watches", type=int, default=1000)
    ap.add_argument("--idle", type=float, default=IDLE_S, help="seconds idle after ready before the idle figures")
    ap.add_argument("--smaps", action="store_true")
    ap.add_argument("--stacks", action="store_true")
    ap.add_argument("--frames", type=int, default=1, help="project frames that name a group of --stacks")
    ap.add_argument("--probed-pods", type=int, default=0, help="pods with a liveness and a readiness probe each")
    ap.add_argument("binaries", nargs="+")
    a = ap.parse_args()
    for b in a.binaries:
        print(json.dumps(run(b, a.watches, a.stacks, a.frames, a.idle, a.smaps, a.probed_pods)), flush=True)


if __name__ == "__main__":
    main()
