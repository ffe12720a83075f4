"""A user with the edit role opens exec sessions of `yes` (over WebSocket and
SPDY) and port forwards to a web server sending a large file, through the
API server, and never reads them (4 KB receive buffers), on the real unicorv
binary with the pod on the test bed's private engine and the agent's
streaming idle time-out set short. Every sender waits on its peer's flow
control: the process's live allocations grow by little while the sessions
are full. Once the agent has ended each idle session, the API server's
relay, having copied nothing for its stall time (30 s) while its client
would not take what it holds (or once the agent's side ended), closes its
client's connection too: within two such times none of the clients'
connections is still the process's. Before, a relay whose agent side had
ended kept its client's connection, and what it held, for as long as the
client stayed silent."""
import http.client
import ipaddress
import json
import os
import socket
import ssl
import struct
import tempfile
import unittest

from lib import bigmaps, node, nodebed, streaming
from lib.node import BUSYBOX
from lib.wait import until

POD = "flood"
WEB_PORT = 8080
# Far more than a stalled session lets through.
BIG_MB = 64
IDLE = "4s"
# Twice the relay's stall check (30 s), the agent's idle time-out and room for a loaded machine.
CLOSED_WITHIN = 2 * 30 + 4 + 60
SESSIONS = 8
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&command=yes&stdout=1" % POD
FORWARD = "/api/v1/namespaces/default/pods/%s/portforward?ports=%d" % (POD, WEB_PORT)


def allocated_bytes(u):
    """What the process's live allocations hold, as its allocator counts
    them (the embedded store's /debug/vars, with the launcher's store client
    pair)."""
    ctx = ssl.create_default_context(cafile=u.cert("hoard-ca.crt"))
    ctx.load_cert_chain(u.cert("hoard-client.crt"), u.cert("hoard-client.key"))
    c = http.client.HTTPSConnection("127.0.0.1", int(u.client_url.rsplit(":", 1)[1]), context=ctx, timeout=30)
    try:
        c.request("GET", "/debug/vars")
        r = c.getresponse()
        body = r.read()
        assert r.status == 200, (r.status, body[:200])
    finally:
        c.close()
    return int(json.loads(body)["memstats"]["Alloc"])


def _endpoint(field):
    """An address:port of /proc/net/tcp{,6} (each 32-bit word of the address
    in host order) as (address, port); an IPv4 address mapped into IPv6 as
    the IPv4 one."""
    addr, port = field.rsplit(":", 1)
    raw = b"".join(struct.pack("=I", int(addr[i:i + 8], 16)) for i in range(0, len(addr), 8))
    ip = ipaddress.ip_address(raw)
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    return str(ip), int(port, 16)


def _pair(sock):
    """The server's side of the client's connection `sock`: (its local
    endpoint, its peer's), as the server's socket names them."""
    local, peer = sock.getpeername()[:2], sock.getsockname()[:2]
    return ((str(ipaddress.ip_address(local[0])), local[1]), (str(ipaddress.ip_address(peer[0])), peer[1]))


def _socket_inodes(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def server_sockets(pid, pairs):
    """The inodes of the process's own TCP sockets that are the server's
    side of one of the client connections `pairs` (_pair): matched by both
    endpoints, so the process's other connections, whatever their ports,
    are never counted. A set: the kernel's table, read in pieces while
    sockets come and go, may show one socket twice."""
    inodes = _socket_inodes(pid)
    found = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[9] in inodes and (_endpoint(fields[1]), _endpoint(fields[2])) in pairs:
                    found.add(fields[9])
    return found


class UnreadSessionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.work = None
        try:
            node.start(cls.u, settings=["StreamingConnectionIdleTimeout.Duration=" + IDLE])
            script = "mkdir -p /www && head -c %d /dev/zero > /www/big && httpd -f -p %d -h /www" % (
                BIG_MB << 20, WEB_PORT)
            node.running_pod(cls.u, POD, [
                {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]},
                {"name": "web", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", script]}])
            cls.work = tempfile.TemporaryDirectory()
            cls.ctx = bigmaps.allowed_users(cls.u, cls.work.name, "unread-edit", ["editor"],
                                            "/api/v1/namespaces/default/pods/" + POD, role="edit")["editor"]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        if cls.work:
            cls.work.cleanup()

    def ws_exec(self):
        sock, proto, _ = streaming.ws_upgrade(self.ctx, self.u.port, EXEC, streaming.V4)
        self.assertEqual(proto, streaming.V4)
        return sock

    def spdy_exec(self):
        sock, _, rest = streaming.upgrade(self.ctx, self.u.port, EXEC, streaming.spdy_headers())
        c = streaming.SpdyClient(sock, rest)
        c.open({"streamtype": "error"})
        c.open({"streamtype": "stdout"})
        return sock

    def ws_forward(self):
        sock, _, _ = streaming.ws_upgrade(self.ctx, self.u.port, FORWARD, streaming.V4)
        streaming.ws_send(sock, 0, b"GET /big HTTP/1.0\r\n\r\n")
        return sock

    def test_unread_sessions_wait_and_are_let_go_once_the_agent_ended_them(self):
        pid = self.u.proc.pid
        # A sanitized binary's allocations are not the allocator's the
        # store serves figures of.
        sanitized = bool(os.environ.get("ASAN_OPTIONS"))
        for what, open_one in (("WebSocket exec", self.ws_exec), ("SPDY exec", self.spdy_exec),
                               ("WebSocket port forward", self.ws_forward)):
            with self.subTest(what):
                base = allocated_bytes(self.u)
                socks = []
                try:
                    for _ in range(SESSIONS):
                        sock = open_one()
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                        socks.append(sock)
                    pairs = {_pair(s) for s in socks}
                    # The table, read while other sockets change, may also
                    # skip one: read it until it shows every session.
                    found = [set()]

                    def all_found():
                        found[0] |= server_sockets(pid, pairs)
                        return len(found[0]) == SESSIONS
                    until("the %ss' server sockets" % what, all_found, 30, pause=0.2)
                    # From here on, the process's own descriptors say which
                    # of those sockets it still holds (socket inodes are not
                    # handed out again).
                    peak, held = [0], [SESSIONS]

                    def let_go():
                        peak[0] = max(peak[0], allocated_bytes(self.u) - base)
                        held[0] = len(found[0] & _socket_inodes(pid))
                        return held[0] == 0
                    try:
                        until("the unread %ss' connections let go" % what, let_go, CLOSED_WITHIN, pause=0.5)
                    except AssertionError as e:
                        raise AssertionError("%s: %d of %d still held" % (e, held[0], SESSIONS)) from None
                    # Each stream's sender waited on its flow control: a few
                    # windows and buffers a session, nothing like the flood.
                    if not sanitized:
                        self.assertLess(peak[0], 64 << 20, "live allocations' growth in bytes")
                finally:
                    for s in socks:
                        s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
