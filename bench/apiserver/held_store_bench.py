#!/usr/bin/env python3
"""Threads of the real binary while its store answers no write: the
thread of the store's raft loop that takes each batch of entries to the
log (found by its stack, read with gdb) is stopped from outside (ptrace,
that thread alone: the rest of the process runs on), CLIENTS
clients (one HTTPS connection each, the admin's certificate) each send
one 1 KB config map write (--verb: a create, or a PUT, PATCH or DELETE of
a config map of its own made before the hold; a collection delete of the
config maps of a namespace of its own; a PUT of a namespace or of a
service of its own), and the process's threads
are counted every
0.2 s for HOLD seconds, by name; then the apply threads go on and every
write's answer is read. With several binaries each takes a turn, PAIRS
times, each turn on a process of its own. Needs ptrace of the server
(root).

  held_store_bench.py BUILD/unicorv [OTHER/unicorv ...] [--clients 64] [--hold 5] [--pairs 3]
      [--verb create|put|patch|delete|deletecollection|namespace|service]
"""
import argparse
import collections
import json
import os
import ssl
import sys
import threading
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from write_cost_bench import Server, VALUE, load  # noqa: E402
from lib import held_store  # noqa: E402

def names(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            out[int(tid)] = open("/proc/%d/task/%s/comm" % (pid, tid)).read().strip()
        except OSError:
            pass
    return out


def turn(opts, binary, run):
    s = Server(binary, opts.cpus)
    try:
        before = collections.Counter(names(s.pid).values())
        ctx = ssl.create_default_context(cafile=os.path.join(s.certs, "ca.crt"))
        ctx.load_cert_chain(os.path.join(s.certs, "apiserver.crt"), os.path.join(s.certs, "apiserver.key"))
        conns = []
        for _ in range(opts.clients):
            c = http.client.HTTPSConnection("localhost", s.u.port, context=ctx, timeout=120)
            c.connect()
            conns.append(c)
        codes = collections.Counter()
        lock = threading.Lock()
        path = "/api/v1/namespaces/bench/configmaps"

        made = {}  # the last answer's body by target

        def request(c, method, target, body, ctype="application/json"):
            c.request(method, target, body=json.dumps(body) if body is not None else None,
                      headers={"Content-Type": ctype})
            r = c.getresponse()
            made[target] = r.read()
            return r.status

        services = {}  # as made, by name

        def own_namespace(i):
            return "held-%d-%d" % (run, i)

        def service(name, port):
            return {"metadata": {"name": name}, "spec": {"ports": [{"port": port}]}}

        for i, c in enumerate(conns):
            name = "held-%d-%d" % (run, i)
            if opts.verb == "create":
                continue
            if opts.verb in ("deletecollection", "namespace"):
                first = [("/api/v1/namespaces", {"metadata": {"name": own_namespace(i)}})]
                if opts.verb == "deletecollection":
                    first += [("/api/v1/namespaces/%s/configmaps" % own_namespace(i),
                              {"metadata": {"name": "cm-%d" % k}, "data": {"v": VALUE}}) for k in range(4)]
            elif opts.verb == "service":
                first = [("/api/v1/namespaces/bench/services", service(name, 80))]
            else:
                first = [(path, {"metadata": {"name": name}, "data": {"v": VALUE}})]
            for target, body in first:
                st = request(c, "POST", target, body)
                if st != 201:
                    raise SystemExit("create %s: %d" % (target, st))
            if opts.verb == "service":
                services[name] = json.loads(made["/api/v1/namespaces/bench/services"])

        refused = []  # the first refusal's answer

        def one(i, c):
            name = "held-%d-%d" % (run, i)
            ctype = "application/json"
            if opts.verb == "create":
                method, target, body = "POST", path, {"metadata": {"name": name}, "data": {"v": VALUE}}
            elif opts.verb == "put":
                method, target, body = "PUT", path + "/" + name, {"metadata": {"name": name}, "data": {"v": "new"}}
            elif opts.verb == "patch":
                method, target, body = "PATCH", path + "/" + name, {"data": {"v": "new"}}
                ctype = "application/merge-patch+json"
            elif opts.verb == "delete":
                method, target, body = "DELETE", path + "/" + name, None
            elif opts.verb == "deletecollection":
                method, target, body = "DELETE", "/api/v1/namespaces/%s/configmaps" % own_namespace(i), None
            elif opts.verb == "namespace":
                method, target = "PUT", "/api/v1/namespaces/" + own_namespace(i)
                body = {"metadata": {"name": own_namespace(i), "labels": {"v": "new"}}}
            else:
                method, target, body = "PUT", "/api/v1/namespaces/bench/services/" + name, services[name]
                body["spec"]["ports"][0]["port"] = 81
            st = request(c, method, target, body, ctype)
            with lock:
                codes[st] += 1
                if st >= 300 and not refused:
                    refused.append(made[target])

        held = held_store.Held(s.pid)
        try:
            ts = [threading.Thread(target=one, args=(i, c)) for i, c in enumerate(conns)]
            for t in ts:
                t.start()
            peak, peak_handlers = 0, 0
            end = time.monotonic() + opts.hold
            while time.monotonic() < end:
                n = names(s.pid)
                peak = max(peak, len(n))
                peak_handlers = max(peak_handlers, sum(1 for v in n.values() if v == "api-handler"))
                time.sleep(0.2)
            answered_held = sum(codes.values())
        finally:
            held.go()
        for t in ts:
            t.join()
        print("%s %s turn %d (load %s): threads %d before, at most %d while held (api-handler %d -> at most %d); "
              "%d answered while held, then %s" %
              (binary, opts.verb, run + 1, load(), sum(before.values()), peak, before["api-handler"], peak_handlers,
               answered_held, dict(codes)), flush=True)
        if refused:
            print("first refusal: %s" % refused[0][:300], flush=True)
        return peak, peak_handlers
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--hold", type=float, default=5)
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--verb", default="create", choices=["create", "put", "patch", "delete", "deletecollection",
                                                      "namespace", "service"])
    opts = ap.parse_args()
    opts.cpus = os.environ.get("BENCH_CPUS", "0-3")
    opts.binaries = [os.path.abspath(b) for b in opts.binaries]
    got = collections.defaultdict(list)
    for run in range(opts.pairs):
        for b in opts.binaries:
            got[b].append(turn(opts, b, run))
    for b in opts.binaries:
        print("%s: threads at most %s, api-handler at most %s" %
              (b, [p for p, _ in got[b]], [h for _, h in got[b]]))


if __name__ == "__main__":
    main()
