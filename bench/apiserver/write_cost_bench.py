#!/usr/bin/env python3
"""The CPU a write costs the real binary, beside the same process's own
store puts, in one run:

- config map creates: CLIENTS clients (threads spread over client
  processes, one keep-alive HTTPS connection each, the admin's client
  certificate) creating 1 KB config maps in one namespace;
- store puts: the same number of gRPC clients (hoard_put_load) putting
  1 KB values over TLS on the process's store client port with the client
  certificate the launcher writes;

alternated PAIRS times, each pair on a process of its own; with several
binaries (a build before and after a change) their pairs take turns. Each
phase's figure is the process's CPU (utime +
stime of /proc/PID/stat over the phase) divided by the operations the
clients finished in it; each pair prints the ratio. The process runs pinned
to BENCH_CPUS (default 0-3), every client to BENCH_CLIENT_CPUS (default
4-11). The load average is printed beside each figure.

With --pods, processes whose node agent registers its node (the
in-memory engine unless --engine names one) measure pod creates: CLIENTS
clients, their connections made first, create a round of --pod-round pods,
timed until every pod of it is bound and carries the node's first status;
the process's CPU over the round (its idle CPU over the same time taken
off) per pod, beside the same process's puts. PAIRS rounds of each binary,
the binaries taking turns, each round on a process of its own.

  write_cost_bench.py BUILD/unicorv [OTHER/unicorv ...] [--seconds 8] [--pairs 3] [--clients 64] [--pods]
      [--put-load BUILD/bench/hoard/hoard_put_load] [--refused] [--perf FILE]

BENCH_EXTRA_CONFIG adds "component.Key=value" settings (space-separated)
to the binary's command line, e.g. to see what a controller costs.

--threads prints each phase's CPU per operation by thread name, and the
times each thread name's threads went to sleep per operation (voluntary
context switches: each a wait that another thread's wake-up ended, so the
hand-offs an operation makes between threads).

--memory prints the process's resident memory before the creates (idle,
the start's work done) and 15 s after the puts.

--drain S counts each phase's CPU until S seconds after its end (the
operations are still those that ended in it): work the writes left behind,
such as a watch that fell behind catching up, is theirs too. With
--threads, handler threads that end idle during the drain take their CPU
into no name (the process's total keeps it).

--keep-going: a failed answer ends only its own client (the phase goes on
with the others, and the failures are printed beside it) instead of the
run, to compare with a build whose answers sometimes fail.

--watches N holds N HTTP/2 watches of the namespace's config maps (the
loaded bench's bare reader, 250 streams a connection, on BENCH_CLIENT_CPUS)
open over each pair's phases, from before the creates: each create's event
then goes out to every one of them, and its CPU (or instructions) takes in
the fan-out.

--refused adds, after each pair's creates, creates of names already taken
(each client's first name again, answered 409): the request's own path
with a store call that writes nothing and reaches no watch.

--h2 adds, after each pair's creates, the same creates over HTTP/2
(one connection a client, one request at a time on it, as a client
library's default transport makes them), beside the same puts.

--updates adds, after each pair's creates, updates of one config map
each client made before the phase: PUT (the whole object without a
resource version, a new 1 KB value each time) and PATCH (a merge patch of
the value), each phase beside the same puts.

--perf FILE samples the server's cores with perf (call graphs) during the
first config map phase of the first binary (--perf-phase cm409: the
refused creates'; put, patch: the updates'; pod: the first pod round, every thread of the server's and
nothing else) into FILE (read it with `perf report --pid PID`, the PID printed).
--perf-graph names perf's call graphs (default dwarf,16384; fp takes the
kernel's side of each sample, the wake-ups and sends, and reads at once).

--callgrind FILE runs every server under valgrind's callgrind, instrumented
only over each binary's first config map phase (--perf-phase picks
another; pod: its first pod round, with --pods-only and a small
--pod-round), and prints the instructions that phase took per operation
beside the other figures; each profile goes to FILE.N.<pid> (read it
with callgrind_annotate; N is the binary's place on the command line).
Instructions do not move with the machine's load as CPU time does, so a change of a few percent shows in one phase;
what they miss is the kernel (its sends, switches and wake-ups), which the
CPU figures and --threads' sleeps still give. Under valgrind the process
runs some fifty times slower on one core at a time: use few clients
(--clients 8) and let --seconds be long enough for a few hundred
operations.
"""
import argparse
import json
import multiprocessing
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import types
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "test", "e2e"))

HZ = os.sysconf("SC_CLK_TCK")
VALUE = "x" * 1024


def ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid):
    """(CPU ticks, times it slept waiting) by thread."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                head, rest = f.read().rsplit(")", 1)
            name = head.split("(", 1)[1]
            fields = rest.split()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                waits = sum(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            out[(tid, name)] = (int(fields[11]) + int(fields[12]), waits)
        except (OSError, IndexError, ValueError):
            continue
    return out


def by_name(t0, t1, ops):
    """The threads' names by CPU per operation between two thread_ticks,
    the busiest first: "name us"."""
    names, sleeps = {}, {}
    for key, (t, w) in t1.items():
        t_0, w_0 = t0.get(key, (0, 0))
        names[key[1]] = names.get(key[1], 0) + t - t_0
        sleeps[key[1]] = sleeps.get(key[1], 0) + w - w_0
    top = sorted(names.items(), key=lambda kv: -kv[1])[:8]
    new = sum(1 for key in t1 if key not in t0)
    gone = sum(1 for key in t0 if key not in t1)
    new_names = {}
    for key in t1:
        if key not in t0:
            new_names[key[1]] = new_names.get(key[1], 0) + 1
    # Each sleep of a thread that lives through the phase is a wait that
    # another thread (or the kernel) ended: the hand-offs an operation makes.
    waits = sorted(sleeps.items(), key=lambda kv: -kv[1])[:8]
    return ("%s; threads %d -> %d (%d new: %s; %d gone: the CPU of threads that ended is in no name); "
            "sleeps per operation %.2f: %s") % (
        ", ".join("%s %.0f" % (n, 1e6 * t / HZ / max(1, ops)) for n, t in top if t > 0), len(t0), len(t1), new,
        ", ".join("%s %d" % kv for kv in sorted(new_names.items(), key=lambda kv: -kv[1])), gone,
        sum(sleeps.values()) / max(1, ops), ", ".join("%s %.2f" % (n, w / max(1, ops)) for n, w in waits if w > 0))


def load():
    return open("/proc/loadavg").read().split()[0]


def memory(pid):
    """"resident MB (anonymous MB)" of the process."""
    got = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "RssAnon"):
                got[k] = int(v.split()[0]) / 1024
    return "%.1f MB (%.1f anonymous)" % (got.get("VmRSS", 0), got.get("RssAnon", 0))


def pin(cpus):
    os.sched_setaffinity(0, {c for part in cpus.split(",") for c in _span(part)})


def _span(part):
    a, _, b = part.partition("-")
    return range(int(a), int(b or a) + 1)


def _hpack_int(n, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix."""
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out = [first | limit]
    n -= limit
    while n >= 128:
        out.append((n & 127) | 128)
        n >>= 7
    out.append(n)
    return bytes(out)


def _hpack_str(v):
    v = v.encode()
    return _hpack_int(len(v), 7) + v


def _frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


class H2Client:
    """One HTTP/2 connection making one request at a time, as a client
    library's default transport does: a bare client whose first request's
    headers go into the dynamic table and later ones name them by index.
    The answer's status is not decoded (that needs Huffman); the body says
    what was made."""

    def __init__(self, ctx, port):
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        if self.s.selected_alpn_protocol() != "h2":
            raise SystemExit("the server did not take h2")
        self.buf = b""
        self.stream = 1
        self.indexed = False
        self.unacked = 0
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                       _frame(4, 0, 0, struct.pack(">HI", 4, (1 << 31) - 1)) +
                       _frame(8, 0, 0, struct.pack(">I", (1 << 30))))

    def _read_frame(self):
        while len(self.buf) < 9:
            got = self.s.recv(65536)
            if not got:
                raise OSError("connection closed")
            self.buf += got
        n = int.from_bytes(self.buf[:3], "big")
        while len(self.buf) < 9 + n:
            got = self.s.recv(65536)
            if not got:
                raise OSError("connection closed")
            self.buf += got
        ftype, flags = self.buf[3], self.buf[4]
        stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload = self.buf[9:9 + n]
        self.buf = self.buf[9 + n:]
        return ftype, flags, stream, payload

    def request(self, method, path, body, ctype):
        sid = self.stream
        self.stream += 2
        if method == "POST":
            block = b"\x83\x87"  # :method POST, :scheme https
        else:
            block = b"\x00" + _hpack_str(":method") + _hpack_str(method) + b"\x87"
        if self.indexed and path == self.indexed:
            block += b"\xc0\xbf\xbe"  # :authority, :path, content-type from the dynamic table
        else:
            block += b"\x41" + _hpack_str("localhost") + b"\x44" + _hpack_str(path) + b"\x5f" + _hpack_str(ctype)
            self.indexed = path
        block += _hpack_int(28, 4) + _hpack_str(str(len(body)))  # content-length, not indexed
        self.s.sendall(_frame(1, 0x4, sid, block) + _frame(0, 0x1, sid, body))
        got = b""
        while True:
            ftype, flags, stream, payload = self._read_frame()
            if ftype == 4 and not flags & 1:
                self.s.sendall(_frame(4, 1, 0))
            elif ftype == 6 and not flags & 1:
                self.s.sendall(_frame(6, 1, 0, payload))
            elif ftype == 7:
                raise OSError("GOAWAY %r" % payload[:200])
            elif ftype == 3 and stream == sid:
                raise OSError("RST_STREAM")
            elif ftype == 0 and stream == sid:
                pad = payload[0] if flags & 0x8 else 0
                got += payload[1:len(payload) - pad] if flags & 0x8 else payload
                self.unacked += len(payload)
                if self.unacked > (1 << 29):
                    self.s.sendall(_frame(8, 0, 0, struct.pack(">I", self.unacked)))
                    self.unacked = 0
            if stream == sid and ftype in (0, 1) and flags & 1:
                return got

    def close(self):
        self.s.close()


def _client_proc(args):
    """One client process: `threads` clients, each its own connection,
    sending requests from `start` to `stop` (monotonic, shared by every
    process) and counting the answers that came within."""
    cpus, port, certs, threads, first, start, stop, kind, run = args
    pin(cpus)
    ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.crt"))
    ctx.load_cert_chain(os.path.join(certs, "apiserver.crt"), os.path.join(certs, "apiserver.key"))
    done = [0] * threads
    failed = []

    if kind == "cm2":
        ctx.set_alpn_protocols(["h2"])

    def one(n):
        if kind == "cm2":
            c = H2Client(ctx, port)
        else:
            c = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=60)
            c.connect()
        i = 0
        if kind in ("put", "patch"):
            # The one config map this client updates, made before the phase.
            name = "%s-%d-%d" % (kind, run, first + n)
            c.request("POST", "/api/v1/namespaces/bench/configmaps",
                      body=json.dumps({"metadata": {"name": name}, "data": {"v": VALUE}}),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            if r.status != 201:
                failed.append("%s: %d" % (name, r.status))
                return
        while time.monotonic() < start:
            time.sleep(0.001)
        while True:
            now = time.monotonic()
            if now >= stop:
                break
            name = "%s-%d-%d-%d" % (kind, run, first + n, i)
            want = 201
            if kind == "cm409":
                # The name taken by the first: every later create is refused
                # by the store's compare, so nothing is written and nothing
                # is delivered to a watch.
                name = "%s-%d-%d" % (kind, run, first + n)
                want = 201 if i == 0 else 409
            path = "/api/v1/namespaces/bench/configmaps"
            body = {"metadata": {"name": name}, "data": {"v": VALUE}}
            method, ctype = "POST", "application/json"
            if kind in ("put", "patch"):
                # A new value each time: an unchanged one writes nothing.
                name = "%s-%d-%d" % (kind, run, first + n)
                path += "/" + name
                value = ("%d-" % i + VALUE)[:len(VALUE)]
                body = {"metadata": {"name": name}, "data": {"v": value}}
                method, want = "PUT", 200
                if kind == "patch":
                    body = {"data": {"v": value}}
                    method, ctype = "PATCH", "application/merge-patch+json"
            if kind == "cm2":
                got = c.request(method, path, json.dumps(body).encode(), ctype)
                if json.loads(got).get("kind") != "ConfigMap":
                    failed.append("%s: %s" % (path, got[:200]))
                    break
            else:
                c.request(method, path, body=json.dumps(body), headers={"Content-Type": ctype})
                r = c.getresponse()
                r.read()
                if r.status != want:
                    failed.append("%s: %d" % (path, r.status))
                    break
            if time.monotonic() <= stop:
                done[n] += 1
            i += 1
        c.close()

    ts = [threading.Thread(target=one, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(done), failed


class Server:
    def __init__(self, binary, cpus, agent_node=False, engine=None, callgrind=None):
        from lib import apiproc
        apiproc.BIN = binary
        self.binary = binary
        self.u = apiproc.Unicorv(agent_node=agent_node, engine=engine)
        self.u.wrap = ["taskset", "-c", cpus]
        self.callgrind = callgrind
        if callgrind:
            self.u.wrap += ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--dump-instr=no",
                            "--callgrind-out-file=%s.%%p" % os.path.abspath(self.callgrind)]
        extra = []
        for kv in os.environ.get("BENCH_EXTRA_CONFIG", "").split():
            extra += ["--extra-config", kv]
        self.u.start(*extra, timeout=900 if callgrind else 120)
        self.pid = self.u.proc.pid
        self.certs = os.path.join(self.u.state, "certs")
        print("server pid %d" % self.pid, flush=True)
        s, b = self.u.request("POST", "/api/v1/namespaces", {"metadata": {"name": "bench"}})
        if s != 201:
            raise SystemExit("namespace: %d %r" % (s, b))
        # The hooks, bootstrap and first informer lists done before any figure.
        self.u.wait_for("/api/v1/namespaces/bench/serviceaccounts/default", timeout=600 if callgrind else 60)
        time.sleep(30 if callgrind else 5)

    def close(self):
        try:
            self.u.interrupt()
        finally:
            self.u.close()


def creates(server, opts, kind, run, seconds):
    """(operations, CPU seconds of the server) of CLIENTS clients creating
    for `seconds`."""
    procs = max(1, min(opts.client_procs, opts.clients))
    per = [opts.clients // procs + (1 if i < opts.clients % procs else 0) for i in range(procs)]
    start = time.monotonic() + 3.0  # every connection (and object to update) made before
    stop = start + seconds
    jobs, first = [], 0
    for n in per:
        jobs.append((opts.client_cpus, server.u.port, server.certs, n, first, start, stop, kind, run))
        first += n
    with multiprocessing.get_context("spawn").Pool(procs) as pool:
        res = pool.map_async(_client_proc, jobs)
        while time.monotonic() < start:
            time.sleep(0.001)
        t0 = ticks(server.pid)
        th0 = thread_ticks(server.pid) if opts.threads else None
        perf = None
        if opts.perf and kind == opts.perf_phase and run == 0 and server.binary == opts.binaries[0]:
            perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "--call-graph", opts.perf_graph, "-F", "199", "-C", opts.cpus,
                                     "-o", opts.perf], stdout=subprocess.DEVNULL, stderr=open(opts.perf + ".log", "w"))
        collect = server.callgrind and kind == opts.perf_phase and server.binary not in opts.collected
        if collect:
            opts.collected.add(server.binary)
            callgrind_control(server.pid, "--instr=on")
            callgrind_control(server.pid, "--zero")
        while time.monotonic() < stop:
            time.sleep(0.001)
        if opts.drain:
            # What the phase's writes left to do (watch deliveries behind)
            # is their cost too; the idle process adds some 20 ms a second.
            time.sleep(opts.drain)
        t1 = ticks(server.pid)
        th1 = thread_ticks(server.pid) if opts.threads else None
        if collect:
            callgrind_control(server.pid, "--instr=off")
            callgrind_control(server.pid, "--dump=%s" % kind)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        out = res.get()
    ops = sum(o for o, _ in out)
    failed = [f for _, fs in out for f in fs]
    if failed and not opts.keep_going:
        raise SystemExit("failed: %s" % failed[:3])
    if failed:
        print("  %s: %d clients ended by a failed answer: %s" % (kind, len(failed), failed[:3]), flush=True)
    if opts.threads:
        print("  %s: us of CPU per operation by thread name: %s" % (kind, by_name(th0, th1, ops)), flush=True)
    if collect:
        print("  %s: %.0f instructions per operation (callgrind, %d operations; %s)" %
              (kind, callgrind_instructions(server.pid, server.callgrind) / max(1, ops), ops, server.callgrind),
              flush=True)
    return ops, (t1 - t0) / HZ


def callgrind_control(pid, what):
    subprocess.run(["callgrind_control", what, str(pid)], check=True, stdout=subprocess.DEVNULL)


def callgrind_instructions(pid, prefix):
    """The instructions of the dumps callgrind wrote for `pid` (their totals:
    the counters were zeroed as the phase began, instrumentation off after;
    the summary line can come out wrapped below zero from calls that began
    before the zero)."""
    d = os.path.dirname(os.path.abspath(prefix)) or "."
    base = os.path.basename(prefix) + ".%d" % pid
    total = 0
    for name in os.listdir(d):
        if name.startswith(base):
            with open(os.path.join(d, name)) as f:
                for line in f:
                    if line.startswith("totals:"):
                        total += int(line.split()[1])
                        break
    return total


def puts(server, opts, seconds):
    env = dict(os.environ, HOARD_PUT_LOAD_CERTS=server.certs, HOARD_PUT_LOAD_VALUE_BYTES="1024",
               HOARD_PUT_LOAD_QUEUES=str(opts.put_queues))
    addr = server.u.client_url.split("://", 1)[1]
    t0 = ticks(server.pid)
    out = subprocess.run(["taskset", "-c", opts.client_cpus, opts.put_load, str(opts.clients), str(seconds), addr],
                         env=env, check=True, capture_output=True, text=True).stdout
    t1 = ticks(server.pid)
    r = json.loads(out)
    if r["errors"]:
        raise SystemExit("puts failed: %r" % r)
    return r["puts"], (t1 - t0) / HZ


def us(cpu, ops):
    return 1e6 * cpu / max(1, ops)


def watch_readers(server, n):
    """n HTTP/2 watches of the bench namespace's config maps, read by the
    loaded bench's reader processes (pinned with the clients)."""
    argv = sys.argv
    sys.argv = argv[:1] + [server.binary]  # the modules read their own arguments at import
    try:
        sys.path.insert(0, HERE)
        import loaded_bench
    finally:
        sys.argv = argv
    where = types.SimpleNamespace(state=server.u.state, api=server.u.port)
    readers = loaded_bench.Readers(where, "/api/v1/namespaces/bench/configmaps?watch=1", n, "h2")
    print("%d HTTP/2 watches of the config maps open" % n, flush=True)
    return readers


def configmap_pair(opts, binary, run):
    """One pair on a fresh process of `binary`: (create us, put us)."""
    # Each binary's profiles under a name of their own: FILE.<its place
    # on the command line>.
    s = Server(binary, opts.cpus, callgrind=opts.callgrind and "%s.%d" % (opts.callgrind, opts.binaries.index(binary)))
    readers = None
    try:
        if opts.watches:
            readers = watch_readers(s, opts.watches)
        idle_mem = memory(s.pid) if opts.memory else None
        n, cpu = creates(s, opts, "cm", run, opts.seconds)
        cm_us, cm_rate, cm_load = us(cpu, n), n / opts.seconds, load()
        h2 = None
        if opts.h2:
            hn, hcpu = creates(s, opts, "cm2", run, opts.seconds)
            h2 = (us(hcpu, hn), hn / opts.seconds, hcpu / opts.seconds, load())
        if opts.refused:
            rn, rcpu = creates(s, opts, "cm409", run, opts.seconds)
            print("%s pair %d: config map create refused by the store (409) %.0f us of CPU (%.0f/s, load %s)" %
                  (os.path.basename(binary), run + 1, us(rcpu, rn), rn / opts.seconds, load()), flush=True)
        updates = []
        if opts.updates:
            for kind in ("put", "patch"):
                un, ucpu = creates(s, opts, kind, run, opts.seconds)
                updates.append((kind, us(ucpu, un), un / opts.seconds, load()))
        p, pcpu = puts(s, opts, opts.seconds)
        put_us, put_rate = us(pcpu, p), p / opts.seconds
        print("%s pair %d: config map create %.0f us of CPU (%.0f/s, %.2f cores, load %s); "
              "put %.0f us (%.0f/s, %.2f cores, load %s); ratio %.2f" %
              (os.path.basename(binary), run + 1, cm_us, cm_rate, cpu / opts.seconds, cm_load, put_us, put_rate,
               pcpu / opts.seconds, load(), cm_us / put_us), flush=True)
        if h2:
            print("%s pair %d: config map create over HTTP/2 %.0f us of CPU (%.0f/s, %.2f cores, load %s); "
                  "ratio to the put %.2f" % ((os.path.basename(binary), run + 1) + h2 + (h2[0] / put_us,)), flush=True)
        if opts.memory:
            # The allocator's own release of what the load freed comes within
            # its intervals (glibc's trims every 10 s here).
            time.sleep(15)
            print("%s pair %d: resident before the creates %s, 15 s after the puts %s (%d config maps held)" %
                  (os.path.basename(binary), run + 1, idle_mem, memory(s.pid), n), flush=True)
        for kind, u_us, rate, u_load in updates:
            print("%s pair %d: config map %s %.0f us of CPU (%.0f/s, load %s); ratio to the put %.2f" %
                  (os.path.basename(binary), run + 1, kind.upper(), u_us, rate, u_load, u_us / put_us), flush=True)
        return (cm_us, put_us) + tuple(u for _, u, _, _ in updates) + ((h2[0],) if h2 else ())
    finally:
        if readers:
            readers.close()
        s.close()


def take_turns(opts, pair, what):
    """PAIRS pairs of each binary, the binaries taking turns, each pair on a
    process of its own (`pair(opts, binary, run)` answers (figure us, put
    us)); prints each binary's figures."""
    got = {b: [] for b in opts.binaries}
    for run in range(opts.pairs):
        for b in opts.binaries:
            got[b].append(pair(opts, b, run))
    for b in opts.binaries:
        print("%s: %s %s us, put %s us, ratio %s" % (
            b, what, "/".join("%.0f" % r[0] for r in got[b]), "/".join("%.0f" % r[1] for r in got[b]),
            ", ".join("%.2f" % (r[0] / r[1]) for r in got[b])), flush=True)
        kinds = (("PUT", "PATCH") if opts.updates else ()) + (("create over HTTP/2",) if opts.h2 else ())
        for i, kind in enumerate(kinds):
            if got[b] and len(got[b][0]) > 2 + i:
                print("%s: config map %s %s us, ratio %s" % (
                    b, kind, "/".join("%.0f" % r[2 + i] for r in got[b]),
                    ", ".join("%.2f" % (r[2 + i] / r[1]) for r in got[b])), flush=True)


def pod_pair(opts, binary, run):
    s = Server(binary, opts.cpus, agent_node=True, engine=opts.engine,
               callgrind=opts.callgrind and "%s.%d" % (opts.callgrind, opts.binaries.index(binary)))
    collect = bool(opts.callgrind) and opts.perf_phase == "pod" and binary not in opts.collected
    try:
        node = s.u.wait_for("/api/v1/nodes", check=lambda st, b: st == 200 and any(
            c.get("type") == "Ready" and c.get("status") == "True"
            for n in b.get("items", []) for c in n.get("status", {}).get("conditions", [])),
            timeout=900 if opts.callgrind else 120)
        room = int(node["items"][0].get("status", {}).get("allocatable", {}).get("pods", "110"))
        if opts.pod_round > room:
            raise SystemExit("--pod-round %d: the node takes %d pods" % (opts.pod_round, room))
        # The idle process's CPU over a few seconds, taken off the round.
        t0 = ticks(s.pid)
        time.sleep(3)
        idle = (ticks(s.pid) - t0) / HZ / 3
        perf = []
        mark = {}

        def begin():
            if opts.perf and opts.perf_phase == "pod" and run == 0 and binary == opts.binaries[0]:
                # Every thread of the server only, from after the clients'
                # connections to the round's end.
                perf.append(subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "--call-graph", "dwarf,32768",
                                              "-F", "999", "-p", str(s.pid), "-o", opts.perf],
                                             stdout=subprocess.DEVNULL, stderr=open(opts.perf + ".log", "w")))
                time.sleep(1.5)  # perf's start is not the round's
            if collect:
                opts.collected.add(binary)
                callgrind_control(s.pid, "--instr=on")
                callgrind_control(s.pid, "--zero")
            mark["t0"], mark["w0"] = ticks(s.pid), time.monotonic()
            mark["th0"] = thread_ticks(s.pid) if opts.threads else None

        n = pod_round(s, opts, run, begin)
        cpu, wall = (ticks(s.pid) - mark["t0"]) / HZ, time.monotonic() - mark["w0"]
        if collect:
            callgrind_control(s.pid, "--instr=off")
            callgrind_control(s.pid, "--dump=pod")
            # The idle process's instructions over the round are in it too
            # (at the idle CPU share printed beside).
            print("  pod: %.0f instructions per pod (callgrind, %d pods; %s)" %
                  (callgrind_instructions(s.pid, s.callgrind) / max(1, n), n, s.callgrind), flush=True)
        if opts.threads:
            print("  pod: us of CPU per pod by thread name: %s" % by_name(mark["th0"], thread_ticks(s.pid), n),
                  flush=True)
        for p in perf:
            p.send_signal(signal.SIGINT)
            p.wait()
            print("  perf: %s, server pid %d" % (opts.perf, s.pid), flush=True)
        pod_us = us(cpu - idle * wall, n)
        pod_load = load()
        delete_round(s, run)
        p, pcpu = puts(s, opts, opts.seconds)
        put_us = us(pcpu, p)
        print("%s round %d: pod create, binding and first status %.0f us of CPU (%d pods in %.1f s, idle %.2f "
              "cores taken off, load %s); put %.0f us (%.0f/s, load %s); ratio %.2f" %
              (os.path.basename(binary), run + 1, pod_us, n, wall, idle, pod_load, put_us, p / opts.seconds, load(),
               pod_us / put_us), flush=True)
        return pod_us, put_us
    finally:
        s.close()


def pod_round(s, opts, run, begin):
    """Creates --pod-round pods from CLIENTS threads, their connections made
    before `begin` is called, and waits until each is bound with a status
    from its node (polling on one kept connection); the pods created."""
    n = opts.pod_round
    ctx = s.u.context()
    names = ["pod-%d-%d" % (run, i) for i in range(n)]
    lock = threading.Lock()
    todo = list(names)
    k = min(opts.clients, n)
    connected, go = threading.Barrier(k + 1), threading.Barrier(k + 1)

    def one():
        c = http.client.HTTPSConnection("localhost", s.u.port, context=ctx, timeout=60)
        c.connect()
        connected.wait()
        go.wait()
        while True:
            with lock:
                if not todo:
                    break
                name = todo.pop()
            body = {"metadata": {"name": name}, "spec": {
                "automountServiceAccountToken": False, "containers": [{"name": "c", "image": "busybox"}]}}
            c.request("POST", "/api/v1/namespaces/bench/pods", body=json.dumps(body),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            if r.status != 201:
                raise SystemExit("pod create: %d" % r.status)
        c.close()

    ts = [threading.Thread(target=one) for _ in range(k)]
    for t in ts:
        t.start()
    poll = http.client.HTTPSConnection("localhost", s.u.port, context=ctx, timeout=60)
    poll.connect()
    connected.wait()
    begin()
    go.wait()
    for t in ts:
        t.join()

    deadline = time.monotonic() + (3000 if opts.callgrind else 300)
    while True:
        poll.request("GET", "/api/v1/namespaces/bench/pods", headers={"Accept": "application/json"})
        r = poll.getresponse()
        b = json.loads(r.read())
        items = b.get("items", []) if r.status == 200 else []
        ok = [p for p in items if p["metadata"]["name"].startswith("pod-%d-" % run) and p["spec"].get("nodeName")
              and p.get("status", {}).get("hostIP")]
        if len(ok) == n:
            break
        if time.monotonic() > deadline:
            raise SystemExit("pods never all bound and started: %d of %d" % (len(ok), n))
        time.sleep(0.2)  # the bench's poll period, not a condition
    poll.close()
    return n


def delete_round(s, run):
    s.u.request("DELETE", "/api/v1/namespaces/bench/pods?gracePeriodSeconds=0")
    s.u.wait_for("/api/v1/namespaces/bench/pods", check=lambda st, b: st == 200 and not b.get("items"), timeout=300)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--client-procs", type=int, default=8)
    ap.add_argument("--put-queues", type=int, default=4)
    ap.add_argument("--put-load", default=None)
    ap.add_argument("--pods", action="store_true")
    ap.add_argument("--refused", action="store_true")
    ap.add_argument("--h2", action="store_true")
    ap.add_argument("--watches", type=int, default=0)
    ap.add_argument("--updates", action="store_true")
    ap.add_argument("--threads", action="store_true")
    ap.add_argument("--keep-going", action="store_true")
    ap.add_argument("--pods-only", action="store_true")
    ap.add_argument("--pod-round", type=int, default=100)
    ap.add_argument("--engine", default=None)
    ap.add_argument("--perf", default=None)
    ap.add_argument("--perf-graph", default="dwarf,16384")
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--callgrind", default=None)
    ap.add_argument("--drain", type=float, default=0)
    ap.add_argument("--perf-phase", default="cm", choices=["cm", "cm2", "cm409", "put", "patch", "pod"])
    opts = ap.parse_args()
    opts.binaries = [os.path.abspath(b) for b in opts.binaries]
    opts.collected = set()
    opts.put_load = opts.put_load or os.path.join(os.path.dirname(opts.binaries[0]), "bench", "hoard",
                                                  "hoard_put_load")
    opts.cpus = os.environ.get("BENCH_CPUS", "0-3")
    opts.client_cpus = os.environ.get("BENCH_CLIENT_CPUS", "4-11")
    pin(opts.client_cpus)
    print("%s: server on cores %s, clients on %s, %d clients, %.0f s a phase" %
          (" ".join(opts.binaries), opts.cpus, opts.client_cpus, opts.clients, opts.seconds), flush=True)
    if not opts.pods_only:
        take_turns(opts, configmap_pair, "config map create")
    if opts.pods or opts.pods_only:
        take_turns(opts, pod_pair, "pod create, binding and first status")


if __name__ == "__main__":
    main()
