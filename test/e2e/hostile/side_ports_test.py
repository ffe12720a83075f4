"""Clients that leave requests waiting on the ports beside the API server's
(the controller manager's, the scheduler's, the node agent's and its health
port, and its statistics collector's, which any local process may reach),
on the real unicorv binary: without credentials, more bodies begun and
never finished than the port has handler threads, a header never finished.
Meanwhile the process grows no thread for them, every port still answers
its health check and another sender's body; the bodies past their sender's
share are refused with 429 at once; and each waiting connection is ended by
the port's deadline. And connections only
held open (the node agent's after their TLS handshake), more than the
process has descriptors: the API server still answers, as does each port
to a newcomer."""
import os
import socket
import ssl
import unittest

from lib.apiproc import Unicorv
from lib.ports import reserve_port
from lib.threads import named
from lib.wait import until

# The handler threads a server has at most: four a usable core, 16 at least.
HANDLERS_PER_CORE, MIN_HANDLERS = 4, 16
# The bodies one sender may have coming at once on such a port.
SENDER_SHARE = 32
# The ports' time-out for a header or a body to come whole, and for an
# answer the client stopped taking.
READ_TIMEOUT, WRITE_TIMEOUT = 30, 60
# The process's descriptors, kept low so that a test can hold more.
OPEN_FILES = 4096
STALLED_BODY = b"POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nab"


# Without credentials: the server's certificate is not checked either.
ANONYMOUS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ANONYMOUS.check_hostname = False
ANONYMOUS.verify_mode = ssl.CERT_NONE


def connect(port, tls, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return ANONYMOUS.wrap_socket(s) if tls else s


def open_files(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no descriptor limit for %d" % pid)


def status(s):
    """The status of the answer read from s; 0 when none came."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (OSError, ssl.SSLError):
        pass
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.") else 0


def served_peers(pid):
    """The (local port, loopback client port) pairs of the TCP connections
    `pid` holds a descriptor of, from /proc: a connection it closed is an
    orphan there, whatever it still had to send. The pair, not the client's
    port alone: one client port may be in use towards another port of the
    server at the same time."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    peers = set()
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                peers.add((int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)))
    return peers


class Waiting:
    """A connection left waiting; `got` is what the server sent on it."""

    def __init__(self, s):
        self.s, self.got, self.over = s, b"", False
        s.setblocking(False)

    def ended(self):
        """Whether the server closed it, reading what it sent meanwhile."""
        while not self.over:
            try:
                chunk = self.s.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError):
                return False
            except (OSError, ssl.SSLError):
                chunk = b""
            self.got += chunk
            self.over = not chunk
        return True

    def close(self):
        self.s.close()


class SidePortsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv(agent_node=True)
        cls.u.wrap = ["prlimit", "--nofile=%d:%d" % (OPEN_FILES, OPEN_FILES), "--"]
        stats_port = reserve_port()
        try:
            cls.u.start("--extra-config", "corvlet.MaxOpenFiles=%d" % OPEN_FILES,
                        "--extra-config", "corvlet.CAdvisorPort=%d" % stats_port)
            # name, port, TLS
            cls.ports = [("controller manager", cls.u.cm_port, False),
                         ("scheduler", cls.u.sched_port, False),
                         ("node agent", cls.u.corvlet_port, True),
                         ("node agent's health", cls.u.corvlet_healthz_port, False),
                         ("statistics collector", stats_port, False)]
            until("the side ports listening", lambda: {p for _, p, _ in cls.ports} <= cls.u.listening_ports())
        except BaseException:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def answered(self, port, tls, request):
        s = connect(port, tls)
        try:
            s.sendall(request)
            return status(s)
        finally:
            s.close()

    def body_answer(self, port, tls, source):
        """The status of a small POST from `source`, its body after its header."""
        s = connect(port, tls, source)
        try:
            s.sendall(STALLED_BODY)
            s.sendall(b"x" * 98)
            return status(s)
        finally:
            s.close()

    def test_stalled_requests_hold_no_handler_and_end_at_their_deadline(self):
        pid = self.u.proc.pid
        bodies = max(HANDLERS_PER_CORE * len(os.sched_getaffinity(pid)), MIN_HANDLERS, SENDER_SHARE) + 16
        held = {}
        handlers = named(pid, "http-handler")
        try:
            for name, port, tls in self.ports:
                held[name] = {"bodies": [], "header": None}
                for _ in range(bodies):
                    s = connect(port, tls)
                    s.sendall(STALLED_BODY)
                    held[name]["bodies"].append(Waiting(s))
                s = connect(port, tls)
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n")
                held[name]["header"] = Waiting(s)
            # A handler a stalled request held would be that many on one
            # port; those that answered the refusals end once idle, long
            # before the stalled requests' deadline.
            until("the handlers grown for the stalled requests ending",
                  lambda: named(pid, "http-handler") - handlers < bodies // 2, timeout=READ_TIMEOUT // 2)
            for name, port, tls in self.ports:
                with self.subTest(port=name):
                    got = self.answered(port, tls, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    self.assertNotEqual(got, 0, "no health answer while one sender's bodies stall")
                    # Another sender's body: read and answered whatever the
                    # first one holds.
                    self.assertNotIn(self.body_answer(port, tls, "127.0.0.2"), (0, 429), "another sender's body")
            for name, port, tls in self.ports:
                with self.subTest(port=name):
                    h = held[name]
                    waiting = h["bodies"] + [h["header"]]
                    until("%s ending every stalled request" % name, lambda: all(w.ended() for w in waiting),
                          timeout=READ_TIMEOUT + 60)
                    refused = [w for w in h["bodies"] if w.got.startswith(b"HTTP/1.1 429")]
                    self.assertGreaterEqual(len(refused), bodies - SENDER_SHARE, "bodies past the sender's share")
        finally:
            for h in held.values():
                for w in h["bodies"] + [h["header"]]:
                    if w:
                        w.close()

    def test_unread_answers_hold_no_handler_and_end_at_their_deadline(self):
        """Clients that ask for the metrics many times over on one connection
        and never read, more of them than the port has handlers: the port and
        the API server still answer, and each such connection ends once its
        answer stopped going out for the port's write time-out."""
        pid = self.u.proc.pid
        clients = max(HANDLERS_PER_CORE * len(os.sched_getaffinity(pid)), MIN_HANDLERS) + 16
        handlers = named(pid, "http-handler")
        held = []
        try:
            for name, port, tls in self.ports:
                if name not in ("controller manager", "scheduler"):
                    continue  # the others' answers are small
                for _ in range(clients // 2):
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.settimeout(10)
                    s.connect(("127.0.0.1", port))
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n" * 64)
                    held.append(s)
            until("the handlers grown for the unread answers ending",
                  lambda: named(pid, "http-handler") - handlers < clients // 2, timeout=READ_TIMEOUT // 2)
            for name, port, tls in self.ports:
                with self.subTest(port=name):
                    got = self.answered(port, tls, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    self.assertNotEqual(got, 0, "no health answer while answers wait unread")
            c = self.u.conn(timeout=10)
            try:
                c.request("GET", "/healthz")
                self.assertEqual(c.getresponse().status, 200, "the API server")
            finally:
                c.close()
            # Read, they would be answered: seen from the server, whose
            # descriptor goes with the connection's end.
            ports = {(s.getpeername()[1], s.getsockname()[1]) for s in held}
            until("every unread answer's connection ending", lambda: not ports & served_peers(pid),
                  timeout=WRITE_TIMEOUT + 60)
        finally:
            for s in held:
                s.close()

    def test_senders_of_large_bodies_leave_another_its_body(self):
        """Nine senders each leave their share of 1 MiB bodies unfinished on
        the node agent's port (its bodies are not bounded by its connections):
        refused at once or held, they leave a tenth sender's body room."""
        name, port, tls = next(p for p in self.ports if p[0] == "node agent")
        held = []
        try:
            for sender in range(2, 11):
                for _ in range(SENDER_SHARE):
                    s = connect(port, tls, source="127.0.0.%d" % sender)
                    s.sendall(b"POST /stats/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\nab")
                    held.append(s)
            self.assertNotIn(self.body_answer(port, tls, "127.0.0.11"), (0, 429), "a tenth sender's body")
        finally:
            for s in held:
                s.close()

    def test_connections_held_open_leave_the_process_its_descriptors(self):
        pid = self.u.proc.pid
        limit = open_files(pid)
        self.assertLessEqual(limit, OPEN_FILES)
        for name, port, tls in self.ports:
            with self.subTest(port=name):
                held = []
                try:
                    # As many as the process has descriptors, or as many as
                    # the port lets wait in its backlog.
                    for _ in range(limit):
                        try:
                            held.append(connect(port, tls))
                        except (OSError, ssl.SSLError):
                            break
                    c = self.u.conn(timeout=10)
                    try:
                        c.request("GET", "/healthz")
                        self.assertEqual(c.getresponse().status, 200, "the API server")
                    finally:
                        c.close()
                    got = self.answered(port, tls, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    self.assertNotEqual(got, 0, "a newcomer's health check")
                finally:
                    for s in held:
                        s.close()


if __name__ == "__main__":
    unittest.main()
