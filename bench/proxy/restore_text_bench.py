#!/usr/bin/env python3
"""What the proxy's restore text costs iptables-restore beside the saved form
of the same rules, in a network namespace of its own.

    bench/proxy/restore_text_bench.py DRIVER [rounds] [services] [endpoints]

DRIVER is the namespace-test driver of pkg/proxy/nstest (any build: it only
writes the text). It loads SERVICES x ENDPOINTS (default 1,000 x 2) into a
fresh namespace and writes its restore text. The peer is the saved form of
the same chains: their lines from iptables-save, in the save's order and
spelling. Between the two stand one-change variants of the proxy's text, so
each difference is measured alone. Every text is restored with
`iptables-restore --noflush --counters`, pinned with the restore to
BENCH_CPUS (default 13-14), in alternating rounds; each row is the
restore's CPU time (user + system, the kernel's commit included) and wall
time, median and range over the rounds, with the load average before and
after. Needs root; the namespace is removed at the end.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def restore_cost(cpus, path):
    """CPU and wall time of one iptables-restore of path, measured on the
    restore itself (wait4's usage of that child alone)."""
    with open(path, "rb") as f:
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os.dup2(f.fileno(), 0)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.sched_setaffinity(0, parse_cpus(cpus))
            os.execvp("iptables-restore", ["iptables-restore", "--noflush", "--counters"])
        _, status, usage = os.wait4(pid, 0)
        wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"iptables-restore of {path} failed")
    return usage.ru_utime + usage.ru_stime, wall


def parse_cpus(text):
    out = set()
    for span in text.split(","):
        a, _, b = span.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def saved_form(proxy_text, saved):
    """The chains the proxy's text declares, as iptables-save prints them."""
    out = []
    tables = {}
    table = None
    for line in saved.splitlines():
        if line.startswith("*"):
            table = line[1:]
            tables[table] = []
        elif table and line != "COMMIT" and not line.startswith("#"):
            tables[table].append(line)
    table = None
    for line in proxy_text.splitlines():
        if line.startswith("*"):
            table = line[1:]
            chains = []
            out.append(line)
        elif line.startswith(":") and table:
            chains.append(line[1:].split()[0])
        elif line == "COMMIT" and table:
            want = set(chains)
            for s in tables.get(table, []):
                if s.startswith(":") and s[1:].split()[0] in want:
                    out.append(s)
            for s in tables.get(table, []):
                if s.startswith("-A ") and s.split()[1] in want:
                    out.append(s)
            out.append("COMMIT")
            table = None
    return "\n".join(out) + "\n"


def measure(order_file, cpus, rounds):
    """Inside the namespace: prints name, cpu s, wall s per restore."""
    entries = [line.split("\t") for line in open(order_file).read().splitlines()]
    # Once each unmeasured, so every text meets the same rules.
    for _, path in entries:
        restore_cost(cpus, path)
    for r in range(rounds):
        for name, path in entries if r % 2 == 0 else reversed(entries):
            c, w = restore_cost(cpus, path)
            print(f"{name}\t{c}\t{w}")


def grouped(text):
    """Each table's rules grouped by chain, in the order the chains are
    declared, each chain's rules in their own order."""
    out = []
    chains, rules = [], {}
    for line in text.splitlines():
        if line.startswith(":"):
            chains.append(line[1:].split()[0])
            out.append(line)
        elif line.startswith("-A "):
            rules.setdefault(line.split()[1], []).append(line)
        elif line == "COMMIT":
            for c in chains + sorted(set(rules) - set(chains)):
                out.extend(rules.get(c, []))
            out.append(line)
            chains, rules = [], {}
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def sorted_chains(text, fixed=0):
    """The chain lines of each table in byte order, as the save prints them,
    after the first `fixed` of them as they are."""
    out, chains = [], []
    for line in text.splitlines():
        if line.startswith(":"):
            chains.append(line)
            continue
        if chains:
            out.extend(chains[:fixed] + sorted(chains[fixed:]))
            chains = []
        out.append(line)
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        return measure(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    if os.geteuid() != 0:
        raise SystemExit("needs root (a network namespace of its own)")
    driver = os.path.realpath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    services = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    endpoints = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    cpus = os.environ.get("BENCH_CPUS", "13-14")
    ns = f"bench-restore-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        with tempfile.TemporaryDirectory() as d:
            proxy_path = os.path.join(d, "proxy.txt")
            script = f"synced\nbulk {services} {endpoints}\ntext {proxy_path}\nquit\n"
            p = subprocess.run(["ip", "netns", "exec", ns, "taskset", "-c", cpus, driver, "--proxy-driver",
                                "iptables", "30000"], input=script.encode(), capture_output=True)
            if not os.path.exists(proxy_path):
                raise SystemExit("the driver wrote no text: " + p.stdout.decode() + p.stderr.decode()[-2000:])
            proxy = open(proxy_path).read()
            saved = subprocess.run(["ip", "netns", "exec", ns, "iptables-save"], capture_output=True,
                                   check=True).stdout.decode()
            peer = saved_form(proxy, saved)
            mark = re.sub(r"0x0*([0-9a-f]+)/0x0*([0-9a-f]+)", r"0x\1/0x\2", proxy)
            order = re.sub(r"-m (tcp|udp) -p (tcp|udp) ", r"-p \2 -m \1 ", proxy)
            both = re.sub(r"-m (tcp|udp) -p (tcp|udp) ", r"-p \2 -m \1 ", mark)
            only = os.environ.get("BENCH_TEXTS")
            texts = {"proxy's text": proxy, "mark as saved": mark, "-p before -m": order, "both": both,
                     "rules by chain": grouped(proxy), "chains sorted": sorted_chains(proxy),
                     "by chain, sorted": grouped(sorted_chains(proxy)),
                     "fixed, then sorted": sorted_chains(proxy, 4), "saved form (peer)": peer}
            if only:
                texts = {k: v for k, v in texts.items() if k in only.split(",") or k == "saved form (peer)"}
            paths = {}
            for i, (name, t) in enumerate(texts.items()):
                paths[name] = os.path.join(d, f"t{i}.txt")
                with open(paths[name], "w") as f:
                    f.write(t)
            load0 = open("/proc/loadavg").read().split()[:3]
            cost = {name: [] for name in texts}
            # Measured inside the namespace: the restores are children of
            # this script run there, each measured alone.
            order_file = os.path.join(d, "order")
            with open(order_file, "w") as f:
                f.write("\n".join(f"{name}\t{paths[name]}" for name in texts))
            m = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--measure",
                                order_file, cpus, str(rounds)], capture_output=True, check=True)
            for line in m.stdout.decode().splitlines():
                name, c, w = line.split("\t")
                cost[name].append((float(c), float(w)))
            load1 = open("/proc/loadavg").read().split()[:3]
            print(f"{services} services x {endpoints} endpoints, cores {cpus}, {rounds} rounds, "
                  f"load {' '.join(load0)} -> {' '.join(load1)}")
            peer_cpu = statistics.median(c for c, _ in cost["saved form (peer)"])
            for name, t in texts.items():
                c = [x for x, _ in cost[name]]
                w = [x for _, x in cost[name]]
                print(f"{name:20s} {len(t):8d} bytes  cpu {statistics.median(c) * 1000:6.0f} ms "
                      f"({min(c) * 1000:.0f}-{max(c) * 1000:.0f})  wall {statistics.median(w) * 1000:6.0f} ms  "
                      f"cpu x peer {statistics.median(c) / peer_cpu:.2f}")
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    main()
