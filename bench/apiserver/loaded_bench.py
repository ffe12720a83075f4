"""A loaded cluster, shortened: the real binary with every component, P pods
that no node can take (they stay pending and the scheduler keeps retrying
them), W watches on one namespace's pods held over HTTP/1.1 by a few reader
processes (non-blocking sockets, Python's standard library; each reader
holds its share of the connections and times what it reads on the
system-wide monotonic clock), then:

- changes to a pod of that namespace, each timed until every watch has seen
  it (p50/p99 over the watches, and how many never saw it within 20 s),
  with the readers' own CPU for each (all of them, and the busiest one), so
  the client is shown not to bound the figure;
- a resourceVersion=0 list of a namespace just filled (its item count
  against what was created);
- the process's threads, resident memory and CPU (cores busy) while idle,
  each 10 s for a minute after the load;
- SIGINT: the exit status.

Also: resident memory per pending pod (controllers and scheduler running)
and per watch; the namespace's list (resourceVersion=0, JSON and protobuf,
median of 5 through curl) beside nginx serving the same bytes over TLS.

    python3 loaded_bench.py build/unicorv [pending pods] [watches] [namespace pods] [h1|h2]

With "h2" the watches are HTTP/2 streams, 250 on each connection (the
server's limit of concurrent streams). UNICORV_BENCH_READERS sets how many
reader processes share the connections (default 8), UNICORV_BENCH_CHANGES how
many changes are timed (default 10).
"""
import json
import multiprocessing
import os
import selectors
import struct
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import apiserver_bench as ab  # noqa: E402

PENDING = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
WATCHES = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
NSPODS = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
PROTO = sys.argv[5] if len(sys.argv) > 5 else "h1"
STREAMS_PER_CONN = 250
CLIENTS = 32
CHANGES = int(os.environ.get("UNICORV_BENCH_CHANGES", "10"))
HZ = os.sysconf("SC_CLK_TCK")
READERS = int(os.environ.get("UNICORV_BENCH_READERS", "8"))


def call(c, method, path, body=None, ok=(200, 201)):
    c.request(method, path, body=None if body is None else json.dumps(body),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    if r.status not in ok:
        raise SystemExit("%s %s: %d %s" % (method, path, r.status, data[:300]))
    return json.loads(data) if data else None


def pod(name, cpu="10m"):
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
            "spec": {"automountServiceAccountToken": False,
                     "containers": [{"name": "c", "image": "busybox",
                                     "resources": {"requests": {"cpu": cpu}}}]}}


def post_all(p, ns, names, cpu):
    def run(k):
        c = p.api_conn()
        for i in range(k, len(names), CLIENTS):
            call(c, "POST", "/api/v1/namespaces/%s/pods" % ns, pod(names[i], cpu))
    threads = [threading.Thread(target=run, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / HZ
    threads = int(fields[17])
    return cpu, threads


def watches(p, path, n):
    """n watch streams, each a non-blocking TLS socket; returns (sockets, context)."""
    ctx = ssl.create_default_context(cafile=os.path.join(p.state, "certs/ca.crt"))
    ctx.load_cert_chain(os.path.join(p.state, "certs/apiserver.crt"), os.path.join(p.state, "certs/apiserver.key"))
    socks = []
    for _ in range(n):
        raw = socket.create_connection(("127.0.0.1", p.api))
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
        s.setblocking(False)
        socks.append(s)
    return socks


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


def _frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def h2_watches(p, path, n):
    """n watch streams over HTTP/2, STREAMS_PER_CONN on each TLS connection.
    A bare client: literal headers only, windows opened wide once."""
    ctx = ssl.create_default_context(cafile=os.path.join(p.state, "certs/ca.crt"))
    ctx.load_cert_chain(os.path.join(p.state, "certs/apiserver.crt"), os.path.join(p.state, "certs/apiserver.key"))
    ctx.set_alpn_protocols(["h2"])
    block = b""
    for k, v in ((":method", "GET"), (":scheme", "https"), (":authority", "localhost"), (":path", path)):
        block += b"\x00" + _hpack_int(len(k), 7) + k.encode() + _hpack_int(len(v), 7) + v.encode()
    conns = []
    left = n
    while left > 0:
        k = min(left, STREAMS_PER_CONN)
        left -= k
        raw = socket.create_connection(("127.0.0.1", p.api))
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        if s.selected_alpn_protocol() != "h2":
            raise SystemExit("the server did not take h2")
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
        out += _frame(4, 0, 0, struct.pack(">HI", 4, (1 << 31) - 1))  # INITIAL_WINDOW_SIZE
        out += _frame(8, 0, 0, struct.pack(">I", (1 << 31) - 1 - 65535))
        for i in range(k):
            out += _frame(1, 0x5, 1 + 2 * i, block)  # END_STREAM | END_HEADERS
        s.sendall(out)
        s.setblocking(False)
        conns.append((s, k))
    return conns


class Reader:
    """Reads every watch on one thread; remembers when each first saw a marker
    (by socket index, or by socket and stream for HTTP/2)."""

    def __init__(self, socks):
        self.sel = selectors.DefaultSelector()
        self.tail = {}
        self.seen = {}  # marker -> {watch: time}
        self.markers = []
        self.mu = threading.Lock()
        for i, s in enumerate(socks):
            self.sel.register(s, selectors.EVENT_READ, i)
        self.stop = False
        self.cpu = 0.0
        threading.Thread(target=self.run, daemon=True).start()

    def expect(self, marker):
        with self.mu:
            self.markers.append(marker.encode())
            self.seen[marker.encode()] = {}

    def saw(self, key, payload, now):
        data = self.tail.get(key, b"") + payload
        with self.mu:
            for m in self.markers:
                if key not in self.seen[m] and m in data:
                    self.seen[m][key] = now
        self.tail[key] = data[-64:]

    def received(self, i, s, data, now):
        self.saw(i, data, now)

    def run(self):
        while not self.stop:
            self.cpu = time.thread_time()  # the reader's own CPU: how much of a delivery is the client's
            for key, _ in self.sel.select(timeout=0.5):
                s, i = key.fileobj, key.data
                while True:
                    try:
                        data = s.recv(65536)
                    except (ssl.SSLWantReadError, BlockingIOError):
                        break
                    except OSError:
                        data = b""
                    if not data:
                        self.sel.unregister(s)
                        break
                    self.received(i, s, data, time.monotonic())


class H2Reader(Reader):
    """Reader of HTTP/2 connections: answers SETTINGS and PING and gives the
    connection's window back."""

    def __init__(self, conns):
        self.buf = {i: b"" for i in range(len(conns))}
        super().__init__([s for s, _ in conns])

    def received(self, i, s, data, now):
        b = self.buf[i] + data
        replies = b""
        consumed = 0
        off = 0  # an offset, not slices: a burst holds thousands of frames
        while len(b) - off >= 9:
            ln = int.from_bytes(b[off:off + 3], "big")
            if len(b) - off < 9 + ln:
                break
            ftype, flags = b[off + 3], b[off + 4]
            sid = int.from_bytes(b[off + 5:off + 9], "big") & 0x7FFFFFFF
            payload = b[off + 9:off + 9 + ln]
            off += 9 + ln
            if ftype == 0:  # DATA
                consumed += ln
                self.saw((i, sid), payload, now)
            elif ftype == 4 and not flags & 1:  # SETTINGS
                replies += _frame(4, 1, 0)
            elif ftype == 6 and not flags & 1:  # PING
                replies += _frame(6, 1, 0, payload)
        self.buf[i] = b[off:]
        if consumed:
            replies += _frame(8, 0, 0, struct.pack(">I", consumed))
        if replies:
            s.setblocking(True)
            s.sendall(replies)
            s.setblocking(False)


def _reader_main(p, path, n, proto, pipe):
    """One reader process: opens its n watches, reads them on one thread and
    answers the parent's commands over `pipe`."""
    if proto == "h2":
        conns = h2_watches(p, path, n)
        socks = [s for s, _ in conns]
        r = H2Reader(conns)
    else:
        socks = watches(p, path, n)
        r = Reader(socks)
    pipe.send("ready")
    cpu0 = 0.0
    while True:
        msg = pipe.recv()
        if msg[0] == "expect":
            r.expect(msg[1])
            cpu0 = time.process_time()
            pipe.send("ok")
        elif msg[0] == "collect":  # the times seen, once all saw it or at the deadline
            _, marker, deadline = msg
            while time.monotonic() < deadline:
                with r.mu:
                    if len(r.seen[marker.encode()]) >= n:
                        break
                time.sleep(0.005)
            with r.mu:
                got = list(r.seen[marker.encode()].values())
            pipe.send((got, time.process_time() - cpu0))
        else:  # close
            r.stop = True
            for s in socks:
                s.close()
            pipe.send("closed")
            return


class Readers:
    """The watches spread over READERS processes; h2 streams go by whole
    connections."""

    def __init__(self, p, path, n, proto):
        unit = STREAMS_PER_CONN if proto == "h2" else 1
        units = (n + unit - 1) // unit
        k = max(1, min(READERS, units))
        shares = []
        left = n
        for i in range(k):
            u = units // k + (1 if i < units % k else 0)
            shares.append(min(left, u * unit))
            left -= shares[-1]
        ctx = multiprocessing.get_context("fork")
        self.pipes, self.procs = [], []
        for share in shares:
            mine, theirs = ctx.Pipe()
            pr = ctx.Process(target=_reader_main, args=(p, path, share, proto, theirs), daemon=True)
            pr.start()
            self.pipes.append(mine)
            self.procs.append(pr)
        for pipe, pr in zip(self.pipes, self.procs):
            deadline = time.monotonic() + 300
            while not pipe.poll(1):
                if not pr.is_alive():
                    raise SystemExit("a reader ended while opening its watches (exit %s)" % pr.exitcode)
                if time.monotonic() > deadline:
                    raise SystemExit("a reader did not open its watches within 300 s")
            pipe.recv()

    def ask(self, msg, timeout=60):
        for pipe in self.pipes:
            pipe.send(msg)
        out = []
        for pipe in self.pipes:
            if not pipe.poll(timeout):
                raise SystemExit("a reader did not answer %r within %d s" % (msg[0], timeout))
            out.append(pipe.recv())
        return out

    def close(self):
        try:
            self.ask(("close",), timeout=30)
        finally:
            for pr in self.procs:
                pr.join(timeout=10)
                if pr.is_alive():
                    pr.kill()


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


def curl_time(url, out, extra, pids=()):
    """Median of 5 transfers' times (BENCH_LISTS sets how many), and the CPU
    seconds the processes `pids` (and their children) spent per transfer
    beyond what they spend without requests (their own loops: a scheduler
    retrying pending pods)."""
    ts = []
    n = int(os.environ.get("BENCH_LISTS", "5"))
    cpu0 = tree_cpu(pids)
    time.sleep(2)
    background = (tree_cpu(pids) - cpu0) / 2
    cpu0 = tree_cpu(pids)
    for _ in range(n):
        client = ["taskset", "-c", os.environ["BENCH_CLIENT_CPUS"]] if os.environ.get("BENCH_CLIENT_CPUS") else []
        r = subprocess.run(client + ["curl", "-sk", "-o", out, "-w", "%{time_total}", url] + extra,
                           capture_output=True, text=True, check=True)
        ts.append(float(r.stdout))
    return sorted(ts)[n // 2], max(0.0, tree_cpu(pids) - cpu0 - background * sum(ts)) / n


def tree_cpu(pids):
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = [int(k) for k in f.read().split()]
            total += proc_stat(pid)[0] + sum(proc_stat(k)[0] for k in kids)
        except OSError:
            pass
    return total


MEDIA = {"json": ["-H", "Accept: application/json"], "protobuf": ["-H", "Accept: application/vnd.corvane.protobuf"]}


def list_beside_nginx(p, path, media=MEDIA):
    """The list through curl beside nginx serving the very bytes over TLS;
    `media`: a name and curl's own arguments for each answer's form (curl's
    user agent gets indented JSON). Like with like: curl presents the
    admin's client certificate to both, and nginx verifies it against the
    cluster's CA as the server does."""
    if not shutil.which("nginx"):
        print("nginx not installed: list beside nginx skipped")
        return
    d = tempfile.mkdtemp(prefix="loaded-nginx-")
    certs = os.path.join(p.state, "certs")
    auth = ["--cert", os.path.join(certs, "apiserver.crt"), "--key", os.path.join(certs, "apiserver.key")]
    url = "https://localhost:%d%s" % (p.api, path)
    ours = {}
    for name, args in media.items():
        ours[name] = curl_time(url, os.path.join(d, name), auth + args, [p.p.pid])
    port = ab.port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        workers = len(os.sched_getaffinity(p.p.pid)) if os.environ.get("BENCH_CPUS") else "auto"
        f.write("""worker_processes %(w)s; daemon off; pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events {}
http { access_log off; client_body_temp_path %(d)s; proxy_temp_path %(d)s; fastcgi_temp_path %(d)s;
  uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;
  server { listen 127.0.0.1:%(port)d ssl; ssl_certificate %(c)s/apiserver.crt; ssl_certificate_key %(c)s/apiserver.key;
    ssl_client_certificate %(c)s/ca.crt; ssl_verify_client on; root %(d)s; } }
""" % {"d": d, "port": port, "c": certs, "w": workers})
    pin = ["taskset", "-c", os.environ["BENCH_CPUS"]] if os.environ.get("BENCH_CPUS") else []
    ng = subprocess.Popen(pin + ["nginx", "-c", os.path.join(d, "nginx.conf")], stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit("nginx did not start")
                time.sleep(0.05)
        for name in media:
            size = os.path.getsize(os.path.join(d, name))
            peer, peer_cpu = curl_time("https://127.0.0.1:%d/%s" % (port, name), os.path.join(d, name + ".peer"), auth,
                                       [ng.pid])
            if os.path.getsize(os.path.join(d, name + ".peer")) != size:
                raise SystemExit("nginx did not serve the list's bytes (client certificate refused?)")
            took, cpu = ours[name]
            print("list %s (%d bytes): %.3f s vs nginx %.3f s: %.1fx; CPU per list %.1f vs %.1f ms: %.1fx; load %.1f"
                  % (name, size, took, peer, took / peer, 1000 * cpu, 1000 * peer_cpu, cpu / max(peer_cpu, 1e-6),
                     os.getloadavg()[0]), flush=True)
    finally:
        ng.terminate()
        ng.wait()
        shutil.rmtree(d, ignore_errors=True)


def launcher():
    """A launcher with component ports of its own: another process on the
    machine may hold the defaults."""
    return ab.Proc(other=["%s=%d" % (k, ab.port()) for k in (
        "corvlet.Port", "corvlet.HealthzPort", "controller-manager.Port", "scheduler.Port")])


def namespace_ready(c, ns, make=True):
    """Makes `ns` (unless `make` is false) and waits for its default
    service account, which pods in it wait for."""
    if make:
        call(c, "POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}})
    deadline = time.time() + 180
    while call(c, "GET", "/api/v1/namespaces/%s/serviceaccounts/default" % ns, ok=(200, 404)).get("kind") != "ServiceAccount":
        if time.time() > deadline:
            raise SystemExit("no default service account in " + ns)
        time.sleep(0.2)


def main():
    p = launcher()
    try:
        run(p)
    finally:
        p.close()


def run(p):
    p.start()
    c = ab.healthy(p)
    for ns in ("pending", "watched", "filled"):
        namespace_ready(c, ns)
    call(c, "POST", "/api/v1/namespaces/watched/pods", pod("probe"))

    if PENDING > 0:
        t0 = time.monotonic()
        cpu0, _ = proc_stat(p.p.pid)
        rss0 = p.rss_mb()
        post_all(p, "pending", ["p%d" % i for i in range(PENDING)], "100000")
        took = time.monotonic() - t0
        print("pending pods: %d created in %.1f s (%.0f/s), process CPU per create %.1f ms"
              % (PENDING, took, PENDING / took, 1000 * (proc_stat(p.p.pid)[0] - cpu0) / PENDING), flush=True)
        time.sleep(5)
        print("resident memory per pending pod: %.1f KB (%.0f -> %.0f MB)"
              % (1024 * (p.rss_mb() - rss0) / PENDING, rss0, p.rss_mb()), flush=True)

    # From 0: the namespace's one pod first, then its changes. (A version
    # from a list ages out of the cache's window while thousands of watches
    # are opened one by one, and those watches end with 410 at once.)
    _, before = proc_stat(p.p.pid)
    rss_before = p.rss_mb()
    wpath = "/api/v1/namespaces/watched/pods?watch=1&resourceVersion=0"
    r = Readers(p, wpath, WATCHES, PROTO)
    time.sleep(2)
    _, after = proc_stat(p.p.pid)
    print("watches (%s): %d held by %d readers; threads %d -> %d; resident memory per watch %.1f KB"
          % (PROTO, WATCHES, len(r.procs), before, after, 1024 * (p.rss_mb() - rss_before) / WATCHES), flush=True)
    # Handler threads started for the burst of requests leave after 10 s
    # idle: held until the count stops falling (40 s at most).
    time.sleep(13)
    _, held = proc_stat(p.p.pid)
    for _ in range(6):
        time.sleep(5)
        _, now = proc_stat(p.p.pid)
        if now >= held:
            break
        held = now
    print("  held: threads %d; resident memory per watch %.1f KB"
          % (held, 1024 * (p.rss_mb() - rss_before) / WATCHES), flush=True)
    lat, lost = [], 0
    for k in range(CHANGES):
        marker = "change-%d" % k
        r.ask(("expect", marker))
        obj = call(c, "GET", "/api/v1/namespaces/watched/pods/probe")
        obj["metadata"].setdefault("labels", {})["step"] = marker
        cpu0, _ = proc_stat(p.p.pid)
        t = time.monotonic()
        call(c, "PUT", "/api/v1/namespaces/watched/pods/probe", obj)
        answers = r.ask(("collect", marker, t + 20), timeout=60)
        server_cpu = proc_stat(p.p.pid)[0] - cpu0
        one = [x - t for got, _ in answers for x in got]
        cpus = [cpu for _, cpu in answers]
        lost += WATCHES - len(one)
        lat += one
        print("  change %d: first %.0f ms, p50 %.0f ms, last %.0f ms; readers' CPU %.0f ms (busiest %.0f ms); "
              "server CPU %.0f ms" % (
                  k, 1000 * min(one, default=float("nan")), 1000 * pct(one, 0.5),
                  1000 * max(one, default=float("nan")), 1000 * sum(cpus), 1000 * max(cpus), 1000 * server_cpu),
              flush=True)
    print("change to all watches: p50 %.0f ms, p99 %.0f ms; deliveries missing after 20 s: %d of %d"
          % (1000 * pct(lat, 0.5), 1000 * pct(lat, 0.99), lost, CHANGES * WATCHES), flush=True)

    post_all(p, "filled", ["f%d" % i for i in range(NSPODS)], "100000")
    items = len(call(c, "GET", "/api/v1/namespaces/filled/pods?resourceVersion=0")["items"])
    print("resourceVersion=0 list right after %d creates: %d items" % (NSPODS, items), flush=True)
    t = time.monotonic()
    while items < NSPODS and time.monotonic() < t + 60:  # the lists timed below are whole
        time.sleep(0.5)
        items = len(call(c, "GET", "/api/v1/namespaces/filled/pods?resourceVersion=0")["items"])
    print("  whole after %.1f s more" % (time.monotonic() - t), flush=True)
    list_beside_nginx(p, "/api/v1/namespaces/filled/pods?resourceVersion=0")

    r.close()
    c.close()
    last_cpu, _ = proc_stat(p.p.pid)
    last_t = end = time.monotonic()
    for _ in range(6):
        time.sleep(10)
        cpu, threads = proc_stat(p.p.pid)
        now = time.monotonic()
        print("idle +%2.0f s: %.2f cores, %d threads, %.0f MB" % (
            now - end, (cpu - last_cpu) / (now - last_t), threads, p.rss_mb()), flush=True)
        last_cpu, last_t = cpu, now
    p.p.send_signal(signal.SIGINT)
    try:
        p.p.communicate(timeout=60)
        print("SIGINT: exit status %d" % p.p.returncode, flush=True)
    except Exception:
        p.p.kill()
        print("SIGINT: no exit within 60 s")


if __name__ == "__main__":
    main()
