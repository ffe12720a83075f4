"""A loopback TCP proxy in front of every member's peer port, so that a test
can cut members off from each other.

Each member advertises its proxy's port; every connection to the member
goes through it. The proxy reads the first request of a connection to learn
which member dialled it (the transport names the sender in "X-Server-From"),
so a cut applies in both directions: an isolated member neither reaches
nor is reached by the others, whichever side opened the connection.

Two ways to cut: "drop" closes the connections and every new one at once;
"stall" keeps them open but forwards nothing until the cut heals, so the
members see silence rather than a refused connection."""
import socket
import threading

from lib.ports import reserve_port

_HEADER_END = b"\r\n\r\n"
_HEADER_MAX = 64 * 1024


def _sender(head):
    """The member id (as the transport writes it, hex) named by a request
    head, or None."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"x-server-from":
            return value.strip().decode().lower()
    return None


class _Conn:
    def __init__(self, net, down, dest):
        self.net = net
        self.down = down
        self.up = None
        self.dest = dest  # the proxy's member
        self.source = None  # member id of the dialler, when it named one
        self.closed = False

    def close(self):
        self.closed = True
        for s in (self.down, self.up):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def run(self):
        try:
            head = b""
            while _HEADER_END not in head and len(head) < _HEADER_MAX:
                chunk = self.down.recv(65536)
                if not chunk:
                    return
                head += chunk
            self.source = _sender(head)
            if not self.net._admit(self):
                return
            self.up = socket.create_connection(("127.0.0.1", self.dest.peer_port))
            back = threading.Thread(target=self._pump, args=(self.up, self.down), daemon=True)
            back.start()
            self._send(self.up, head)
            self._pump(self.down, self.up)
            back.join()
        except OSError:
            pass
        finally:
            self.net._forget(self)
            self.close()

    def _send(self, to, data):
        if self.net._hold(self):
            to.sendall(data)

    def _pump(self, frm, to):
        try:
            while True:
                data = frm.recv(65536)
                if not data:
                    break
                if not self.net._hold(self):
                    break
                to.sendall(data)
        except OSError:
            pass
        self.close()


class PeerNet:
    """The proxies of one cluster and the cuts between its members."""

    def __init__(self):
        self._cond = threading.Condition()
        self._isolated = set()  # member ids (hex)
        self._mode = None
        self._conns = set()
        self._ids = {}  # Store -> member id (hex)
        self._listeners = []
        self._stopped = False

    def add(self, member):
        """Starts a proxy in front of `member`'s peer port and answers the
        port to advertise."""
        port = reserve_port()
        ln = socket.socket()
        ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ln.bind(("127.0.0.1", port))
        ln.listen(64)
        self._listeners.append(ln)
        threading.Thread(target=self._accept, args=(ln, member), daemon=True).start()
        return port

    def name(self, member, member_id):
        """Tells the net which member id `member` has (known once it runs)."""
        with self._cond:
            self._ids[member] = "%x" % member_id

    def _accept(self, ln, member):
        while True:
            try:
                s, _ = ln.accept()
            except OSError:
                return
            c = _Conn(self, s, member)
            with self._cond:
                if self._stopped:
                    s.close()
                    return
                self._conns.add(c)
            threading.Thread(target=c.run, daemon=True).start()

    def _cut(self, c):
        dest = self._ids.get(c.dest)
        return dest in self._isolated or c.source in self._isolated

    def _admit(self, c):
        with self._cond:
            return not (self._mode == "drop" and self._cut(c))

    def _hold(self, c):
        """Waits while `c` is stalled; False when it is to be dropped."""
        with self._cond:
            while self._cut(c) and not c.closed:
                if self._mode == "drop":
                    return False
                self._cond.wait()
            return not c.closed

    def _forget(self, c):
        with self._cond:
            self._conns.discard(c)
            self._cond.notify_all()

    def isolate(self, member, mode):
        """Cuts `member` off from every other member."""
        assert mode in ("drop", "stall")
        with self._cond:
            self._isolated = {self._ids[member]}
            self._mode = mode
            doomed = [c for c in self._conns if self._cut(c)] if mode == "drop" else []
            self._cond.notify_all()
        for c in doomed:
            c.close()

    def heal(self):
        with self._cond:
            self._isolated = set()
            self._cond.notify_all()

    def stop(self):
        with self._cond:
            self._stopped = True
            conns = list(self._conns)
            self._isolated = set()
            self._cond.notify_all()
        for ln in self._listeners:
            ln.close()
        for c in conns:
            c.close()
