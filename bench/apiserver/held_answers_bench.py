"""Resident memory of the real binary while clients hold answers they never
read, one binary beside another in the same run (before and after a change),
both pinned to the same cores: a user with the view role lists a large
collection on many HTTP/1.1 connections and reads nothing; one HTTP/2
connection asks for it on many streams and sends no WINDOW_UPDATE; many
watches of the collection are never read. For each load: the process's
resident memory before it, its peak, 5 s after the clients closed; its
threads at the peak; the server's own count of held bytes
(apiserver_held_answer_bytes, where it has one) at its peak; the answers
the clients saw (status counts); the time another user's GET took meanwhile;
the process's CPU per request of the load.

    python3 bench/apiserver/held_answers_bench.py BEFORE_BIN AFTER_BIN [cores]

A watchdog ends a process past LIMIT_MB of resident memory (reported as
such), so a binary without bounds does not take the machine."""
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../test/e2e"))
os.environ.setdefault("UNICORV_BIN", os.path.abspath(sys.argv[1]))
import lib.apiproc as apiproc  # noqa: E402
import lib.bigmaps as bigmaps  # noqa: E402
from lib.certs import sign  # noqa: E402
from lib.wait import until  # noqa: E402

MB = 1 << 20
MAPS, MAP_BYTES = 40, 900 * 1024  # a 36 MB list, as the report had it
NS = "held"
LIST = "/api/v1/namespaces/%s/configmaps" % NS
H1_CONNS, H2_STREAMS, WATCHES = 30, 30, 100
HOLD_S, AFTER_S = 8, 5
LIMIT_MB = 4096


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def get_headers(stream, path):
    p = path.encode()
    return frame(0x1, 0x5, stream, b"\x82\x87\x04" + bytes([len(p)]) + p + b"\x01\x09localhost")


class Bed:
    def __init__(self, binary, cores):
        apiproc.BIN = binary
        self.work = tempfile.TemporaryDirectory()
        self.u = apiproc.Unicorv()
        self.u.wrap = ["taskset", "-c", cores]
        self.u.start(timeout=300)
        self.pid = self.u.proc.pid
        self.killed = False
        self.peak_kb = 0
        self.stop = threading.Event()
        threading.Thread(target=self.watchdog, daemon=True).start()
        bigmaps.fill(self.u, NS, MAPS, MAP_BYTES)
        bigmaps.bind_view(self.u, "held-view", ["reader", "other"])
        self.reader = self.context_for("reader")
        self.other = self.context_for("other")
        until("the binding", lambda: self.get(self.other, LIST + "/big-0")[0] == 200, 60)

    def watchdog(self):
        while not self.stop.wait(0.05):
            try:
                kb = status(self.pid, "VmRSS")
            except OSError:
                return
            self.peak_kb = max(self.peak_kb, kb)
            if kb > LIMIT_MB * 1024:
                self.killed = True
                self.u.proc.kill()
                return

    def close(self):
        self.stop.set()
        self.u.close()
        self.work.cleanup()

    def context_for(self, cn):
        crt, key = sign(self.work.name, cn, "/CN=%s" % cn, self.u.cert("ca.crt"), self.u.cert("ca.key"))
        ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        ctx.load_cert_chain(crt, key)
        return ctx

    def get(self, ctx, path):
        t0 = time.monotonic()
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.u.port), timeout=120),
                            server_hostname="localhost")
        try:
            s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                       "Connection: close\r\n\r\n" % path).encode())
            data = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
            return int(data.split(b" ", 2)[1]), time.monotonic() - t0
        finally:
            s.close()

    def held(self):
        s, text = self.u.request("GET", "/metrics")
        m = re.search(r"^apiserver_held_answer_bytes (\S+)$", text, re.M) if s == 200 else None
        return float(m.group(1)) if m else None

    def silent(self, alpn=None):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(120)
        raw.connect(("127.0.0.1", self.u.port))
        ctx = self.context_for("reader")
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx.wrap_socket(raw, server_hostname="localhost")

    def load(self, name, open_clients, requests):
        """Opens the load's clients, holds them HOLD_S, closes them."""
        base_kb = status(self.pid, "VmRSS")
        self.peak_kb = base_kb
        cpu0 = cpu_s(self.pid)
        threads, held, other = 0, 0.0, []
        clients, closers = open_clients()
        deadline = time.monotonic() + HOLD_S
        while time.monotonic() < deadline and not self.killed:
            try:
                threads = max(threads, status(self.pid, "Threads"))
                h = self.held()
                if h is not None:
                    held = max(held, h)
                other.append(self.get(self.other, LIST + "/big-1"))
            except OSError:
                if self.killed:
                    break
                raise
        for c in closers:
            c()
        statuses = {}
        for c in clients:
            for code in c():
                statuses[code] = statuses.get(code, 0) + 1
        if self.killed:
            return "%s: killed by the watchdog at %d MB (from %d MB)" % (name, LIMIT_MB, base_kb >> 10)
        time.sleep(AFTER_S)
        after_kb = status(self.pid, "VmRSS")
        cpu = cpu_s(self.pid) - cpu0
        others = [t for s, t in other if s == 200]
        return ("%s: resident %d -> peak %d -> %d MB %d s after; threads at most %d; held at most %s; "
                "answers %s; other user's GET %d/%d answered, slowest %.2f s; CPU %.1f ms per request" % (
                    name, base_kb >> 10, self.peak_kb >> 10, after_kb >> 10, AFTER_S, threads,
                    "%.0f MB" % (held / MB) if held else "(no count)", statuses, len(others), len(other),
                    max(others) if others else float("nan"), 1000 * cpu / requests))

    def http1(self):
        socks = []
        for _ in range(H1_CONNS):
            s = self.silent()
            s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n" % LIST).encode())
            socks.append(s)

        def closer():
            for s in socks:
                s.settimeout(0.5)

        def reader(s):
            def read():
                try:
                    head = s.recv(200)
                except (OSError, ssl.SSLError):
                    head = b""
                s.close()
                m = re.match(rb"HTTP/1.1 (\d+)", head)
                return [int(m.group(1)) if m else "cut"]
            return read
        return [reader(s) for s in socks], [closer]

    def http2(self):
        s = self.silent(alpn=["h2"])
        seen = {}
        done = threading.Event()

        def frames():
            buf = b""
            try:
                while not done.is_set():
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        return
                    buf += chunk
                    while len(buf) >= 9:
                        n = int.from_bytes(buf[:3], "big")
                        if len(buf) < 9 + n:
                            break
                        kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                        payload, buf = buf[9:9 + n], buf[9 + n:]
                        if kind == 0x1 and sid not in seen:
                            # :status 200 is an indexed field, others literals.
                            seen[sid] = 200 if payload[:1] == b"\x88" else 429 if b"429" in payload else "other"
                        elif kind == 0x3:
                            seen[sid] = "reset"
                        elif kind == 0x4 and not flags & 0x1:
                            s.sendall(frame(0x4, 0x1, 0))
            except (OSError, ssl.SSLError):
                return
        # All written before the reader starts: from then on only it uses
        # the connection.
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0) +
                  b"".join(get_headers(1 + 2 * i, LIST) for i in range(H2_STREAMS)))
        t = threading.Thread(target=frames, daemon=True)
        t.start()

        def closer():
            done.set()
            s.close()

        def result():
            t.join(5)
            return [seen.get(1 + 2 * i, "none") for i in range(H2_STREAMS)]
        return [result], [closer]

    def watches(self):
        socks = []
        for _ in range(WATCHES):
            s = self.silent()
            s.sendall(("GET %s?watch=true&resourceVersion=0 HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n"
                       % LIST).encode())
            socks.append(s)

        def closer():
            for s in socks:
                s.close()
        return [lambda: ["held"] * WATCHES], [closer]


def main():
    cores = sys.argv[3] if len(sys.argv) > 3 else "0-3"
    for label, binary in (("before", sys.argv[1]), ("after", sys.argv[2])):
        bed = Bed(os.path.abspath(binary), cores)
        try:
            print("%s (%s), cores %s, load %.0f" % (label, binary, cores, os.getloadavg()[0]), flush=True)
            for name, f, n in (("HTTP/1.1 lists never read x%d" % H1_CONNS, bed.http1, H1_CONNS),
                               ("HTTP/2 streams without WINDOW_UPDATE x%d" % H2_STREAMS, bed.http2, H2_STREAMS),
                               ("watches never read x%d" % WATCHES, bed.watches, WATCHES)):
                print("  " + bed.load(name, f, n), flush=True)
                if bed.killed:
                    break
        finally:
            bed.close()


if __name__ == "__main__":
    main()
