"""Hostile requests against every port the real unicorv binary listens on:
oversized request lines, header fields and header blocks over HTTP/1.1
(raw sockets, Python's standard library) and HTTP/2 (curl), and many large
bodies without credentials on the API server's port. Each answer is
checked, the process must still be serving afterwards, and its resident
memory peak (VmHWM from /proc) must stay under a stated bound."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from lib.apiproc import Unicorv

MIB = 1 << 20
FIELD_LIMIT = 65535  # the longest header field line ("Name: value")

# Bodies without credentials: nothing of them should be held.
BODIES, BODY_BYTES = 25, 60 * 1000 * 1000
UNAUTHENTICATED_PEAK_MIB = 64  # over the peak before them
# Over HTTP/2 a client may send each stream's window (1 MiB, the server's
# setting) before the 401 reaches it; the server holds that much per stream
# until the stream ends.
UNAUTHENTICATED_H2_PEAK_MIB = UNAUTHENTICATED_PEAK_MIB + BODIES * 1
# The same bodies with the admin's certificate: held within the server's
# budget (256 MiB) and what decoding them costs.
AUTHENTICATED_PEAK_MIB = 640


def vm_hwm_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM for %d" % pid)


def reset_hwm(pid):
    """Starts the peak anew from the current size (clear_refs 5), so each
    case's peak is its own."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def field(n):
    """A header field line of exactly n bytes, without its CRLF."""
    return "X-Pad: " + "a" * (n - 7)


CASES = [
    # name, request target, header lines, the HTTP/1.1 answer
    ("field of 64 KiB - 1", "/healthz", [field(FIELD_LIMIT)], "served"),
    ("field of 64 KiB + 1", "/healthz", [field(FIELD_LIMIT + 2)], 431),
    ("bearer token of 65,000 bytes", "/healthz", ["Authorization: Bearer " + "A" * 65000], "served"),
    ("bearer token of 70,000 bytes", "/healthz", ["Authorization: Bearer " + "A" * 70000], 431),
    ("header block past 1 MiB", "/healthz", ["X-N%d: %s" % (i, "m" * 1000) for i in range(1100)], 431),
    ("request line past 1 MiB", "/healthz?" + "q" * (MIB + 10), [], 431),
]


class Port:
    """A listening port; TLS ports are spoken to with the launcher's CA and
    the admin's client certificate (a port may require one)."""

    def __init__(self, number, tls, ca, cert):
        self.number, self.tls, self.ca, self.cert = number, tls, ca, cert

    def scheme(self):
        return "https" if self.tls else "http"

    def connect(self, timeout=30):
        s = socket.create_connection(("127.0.0.1", self.number), timeout=timeout)
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.ca)
            ctx.check_hostname = False
            ctx.load_cert_chain(*self.cert)
            ctx.set_alpn_protocols(["http/1.1"])
            s = ctx.wrap_socket(s, server_hostname="localhost")
        return s


def read_status(s):
    """The status of the answer on s; 0 when the connection ended first."""
    data = b""
    while b"\r\n" not in data:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            return 0
        if not chunk:
            return 0
        data += chunk
    return int(data.split(b" ", 2)[1])


def http1(port, target, lines):
    s = port.connect()
    try:
        req = "GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (target, "".join(l + "\r\n" for l in lines))
        try:
            s.sendall(req.encode())
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused while still sending: the answer may be there
        return read_status(s)
    finally:
        s.close()


class HostileInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.u.start()
        # The controller manager and the scheduler listen a moment after the
        # API server is ready.
        want = {cls.u.port, cls.u.cm_port, cls.u.sched_port}
        deadline = time.time() + 60
        while not want <= cls.u.listening_ports():
            if time.time() > deadline:
                raise AssertionError("ports %s never all listened: %s" % (want, cls.u.listening_ports()))
            time.sleep(0.2)
        cls.dir = tempfile.mkdtemp(prefix="unicorv-hostile-")
        # The cluster's authority opens the API server and the components'
        # ports; the store's client port opens only to its own authority's
        # client pairs, its peer port only to the peer authority's pair.
        pairs = [(cls.u.cert("ca.crt"), (cls.u.cert("apiserver.crt"), cls.u.cert("apiserver.key"))),
                 (cls.u.cert("hoard-ca.crt"), (cls.u.cert("hoard-client.crt"), cls.u.cert("hoard-client.key"))),
                 (cls.u.cert("hoard-peer-ca.crt"), (cls.u.cert("hoard-peer.crt"), cls.u.cert("hoard-peer.key")))]
        cls.ports = []
        for n in sorted(cls.u.listening_ports()):
            ca, cert = next(((ca, cert) for ca, cert in pairs if cls.speaks_tls(n, ca, cert)), pairs[0])
            cls.ports.append(Port(n, cls.speaks_tls(n, ca, cert), ca, cert))

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def speaks_tls(n, ca, cert):
        """Whether port n completes a TLS handshake with this pair and reads
        an answer (a server that refuses the client's certificate ends the
        connection after the handshake)."""
        ctx = ssl.create_default_context(cafile=ca)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.load_cert_chain(*cert)
        ctx.set_alpn_protocols(["http/1.1"])
        try:
            with socket.create_connection(("127.0.0.1", n), timeout=10) as s:
                with ctx.wrap_socket(s, server_hostname="localhost") as t:
                    t.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    return read_status(t) != 0
        except (ssl.SSLError, OSError):
            return False

    def assert_alive(self):
        self.assertIsNone(self.u.proc.poll(), "unicorv ended")
        for p in self.ports:
            self.assertNotEqual(http1(p, "/healthz", []), 0, "port %d does not answer" % p.number)

    def curl_http2(self, port, target, lines, extra=()):
        """curl's status code over HTTP/2 (h2 by ALPN on TLS ports, prior
        knowledge on plain ones); 0 when no answer came."""
        head = os.path.join(self.dir, "head")
        with open(head, "w") as f:
            f.write("".join(l + "\r\n" for l in lines))
        url = "%s://127.0.0.1:%d%s" % (port.scheme(), port.number, target)
        config = os.path.join(self.dir, "config")
        with open(config, "w") as f:
            f.write('url = "%s"\n' % url)  # a URL past the argument limit goes in the config file
        # The store's client port takes HTTP/2 in the clear (its gRPC side);
        # the other plain ports are offered the upgrade and answer HTTP/1.1.
        store = "127.0.0.1:%d" % port.number in self.u.client_url
        mode = "--http2-prior-knowledge" if store and not port.tls else "--http2"
        creds = ["--cert", port.cert[0], "--key", port.cert[1]] if port.tls else []
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", mode,
                            "--cacert", port.ca, *creds, "-H", "@" + head, "-K", config, *extra],
                           capture_output=True, text=True, timeout=60)
        return int(r.stdout or "0")

    def test_oversized_headers_on_every_port(self):
        # The API server, the store's client and peer ports, the controller
        # manager and the scheduler.
        self.assertGreaterEqual(len(self.ports), 5, [p.number for p in self.ports])
        for p in self.ports:
            for name, target, lines, want in CASES:
                with self.subTest(port=p.number, case=name, proto="http/1.1"):
                    reset_hwm(self.u.proc.pid)
                    before = vm_hwm_mib(self.u.proc.pid)
                    got = http1(p, target, lines)
                    if want == "served":
                        self.assertNotIn(got, (0, 431, 500), "answer %d" % got)
                    else:
                        self.assertEqual(got, want)
                    self.assert_alive()
                    self.assertLess(vm_hwm_mib(self.u.proc.pid) - before, 64)
                with self.subTest(port=p.number, case=name, proto="h2"):
                    got = self.curl_http2(p, target, lines)
                    if want == "served":
                        self.assertNotIn(got, (431, 500), "answer %d" % got)
                    else:
                        # Past what HPACK decodes (64 KiB a field) HTTP/2 ends
                        # the connection instead; the store's gRPC side
                        # resets the stream.
                        self.assertIn(got, (0, want, 400), "answer %d" % got)
                    self.assert_alive()

    def send_bodies(self, cert, port=None, path="/api/v1/namespaces/default/configmaps"):
        """BODIES concurrent POSTs of BODY_BYTES over HTTP/1.1 (to the API
        server unless another port is given); their statuses."""
        api = port or [p for p in self.ports if p.number == self.u.port][0]
        chunk = b"x" * MIB
        statuses = []
        lock = threading.Lock()

        def one():
            s = socket.create_connection(("127.0.0.1", api.number), timeout=60)
            if api.tls:
                ctx = ssl.create_default_context(cafile=api.ca)
                if cert:
                    ctx.load_cert_chain(*api.cert)
                ctx.set_alpn_protocols(["http/1.1"])
                s = ctx.wrap_socket(s, server_hostname="localhost")
            head = ("POST %s HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (path, BODY_BYTES))
            try:
                s.sendall(head.encode())
                sent = 0
                while sent < BODY_BYTES:
                    s.sendall(chunk[:min(len(chunk), BODY_BYTES - sent)])
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
                pass  # the server answered and closed without the body
            status = read_status(s)
            s.close()
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=one) for _ in range(BODIES)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        return statuses

    def test_large_bodies_without_credentials_cost_nothing(self):
        reset_hwm(self.u.proc.pid)
        before = vm_hwm_mib(self.u.proc.pid)
        statuses = self.send_bodies(cert=False)
        peak = vm_hwm_mib(self.u.proc.pid) - before
        print("\n%d x %d MB without credentials: peak +%.0f MiB" % (BODIES, BODY_BYTES // 1000000, peak))
        self.assertEqual(statuses, [401] * BODIES)
        self.assertLess(peak, UNAUTHENTICATED_PEAK_MIB)
        self.assert_alive()

    def test_large_bodies_over_http2_without_credentials_cost_nothing(self):
        api = [p for p in self.ports if p.number == self.u.port][0]
        body = os.path.join(self.dir, "body")
        with open(body, "wb") as f:
            f.truncate(BODY_BYTES)
        reset_hwm(self.u.proc.pid)
        before = vm_hwm_mib(self.u.proc.pid)
        url = "https://127.0.0.1:%d/api/v1/namespaces/default/configmaps" % api.number
        procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "120",
                                   "--http2", "--cacert", api.ca, "-H", "Content-Type: application/json",
                                   "--data-binary", "@" + body, url],
                                  stdout=subprocess.PIPE, text=True) for _ in range(BODIES)]
        outcomes = []
        for p in procs:
            out = p.communicate(timeout=180)[0]
            outcomes.append((p.returncode, int(out or "0")))
        peak = vm_hwm_mib(self.u.proc.pid) - before
        print("\n%d x %d MB over HTTP/2 without credentials: peak +%.0f MiB, curl %s" %
              (BODIES, BODY_BYTES // 1000000, peak, sorted(set(outcomes))))
        # The 401 goes out before the body, then RST_STREAM (NO_ERROR) stops
        # the upload; curl 7.88 reports that reset as a framing error (92)
        # instead of the answer it had.
        self.assertTrue(set(outcomes) <= {(0, 401), (92, 0)}, outcomes)
        small = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2", "--cacert", api.ca,
                                "-H", "Content-Type: application/json", "-d", "{}", url],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(small.stdout, "401")
        self.assertLess(peak, UNAUTHENTICATED_H2_PEAK_MIB)
        self.assert_alive()

    def test_large_bodies_with_credentials_stay_bounded(self):
        reset_hwm(self.u.proc.pid)
        before = vm_hwm_mib(self.u.proc.pid)
        statuses = self.send_bodies(cert=True)
        peak = vm_hwm_mib(self.u.proc.pid) - before
        print("\n%d x %d MB with credentials: peak +%.0f MiB, answers %s" %
              (BODIES, BODY_BYTES // 1000000, peak, sorted(set(statuses))))
        # Not JSON: refused once read, or refused at once when no budget is left.
        self.assertTrue(set(statuses) <= {400, 413, 415, 422, 429}, statuses)
        self.assertLess(peak, AUTHENTICATED_PEAK_MIB)
        self.assert_alive()

    def test_large_bodies_on_the_other_ports_stay_bounded(self):
        """The store's, the controller manager's and the scheduler's
        servers read bodies before their handlers, within the same budget."""
        for p in self.ports:
            # The store's peer port opens only to members, whose snapshots
            # may be as large as the store's snapshot limit.
            if p.number == self.u.port or p.ca == self.u.cert("hoard-peer-ca.crt"):
                continue
            with self.subTest(port=p.number):
                reset_hwm(self.u.proc.pid)
                before = vm_hwm_mib(self.u.proc.pid)
                statuses = self.send_bodies(cert=True, port=p, path="/v2/keys/hostile")
                peak = vm_hwm_mib(self.u.proc.pid) - before
                print("\nport %d: %d x %d MB: peak +%.0f MiB, answers %s" %
                      (p.number, BODIES, BODY_BYTES // 1000000, peak, sorted(set(statuses))))
                self.assertNotIn(0, statuses)
                self.assertLess(peak, AUTHENTICATED_PEAK_MIB)
                self.assert_alive()


if __name__ == "__main__":
    unittest.main()
