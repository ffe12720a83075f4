"""A relay in front of a test bed engine's socket, for a node agent to use
as its engine: every request goes through as it came, except an exec's
creation in one of the containers named with `hold` (and, while one is
named with `hold_inspect`, its inspection), which is read and never sent
on, as an engine that keeps the call waiting; it is let go once the agent
gives up and closes its connection.

    relay = EngineRelay(engine.endpoint, work_dir)   # relay.endpoint for the agent
    relay.hold(container_id)
    start = relay.begin()                            # once nothing is held
    relay.until_held(4); relay.most                  # held at once, at most, since
    relay.close()
"""
import os
import re
import socket
import threading

from lib.wait import until

CREATE_EXEC = re.compile(rb"^(/v[0-9.]+)?/containers/([0-9a-f]+)/exec(\?.*)?$")
INSPECT = re.compile(rb"^(/v[0-9.]+)?/containers/([0-9a-f]+)/json(\?.*)?$")


class EngineRelay:
    def __init__(self, engine_endpoint, directory):
        self.target = engine_endpoint[len("unix://"):]
        # Below a directory named as the bed's own: the agent's cgroup root
        # is named after the directory of its engine's socket.
        d = os.path.join(directory, os.path.basename(os.path.dirname(self.target)))
        os.makedirs(d, exist_ok=True)
        self.path = os.path.join(d, "docker.sock")
        self.endpoint = "unix://" + self.path
        self.cv = threading.Condition()
        self.held = set()  # container IDs whose exec creations are held
        self.inspects = set()  # container IDs whose inspections are held
        self.holding = 0  # held right now
        self.most = 0  # held at once, at most
        self.total = 0  # held in all
        self.released = 0  # let go once the agent gave up
        self.released_at_begin = 0
        self.closed = False
        self.conns = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1024)
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def hold(self, container_id):
        with self.cv:
            self.held.add(container_id.encode())

    def hold_inspect(self, container_id, on=True):
        """Holds the container's inspections from now on (or, `on` false,
        lets the next ones through; those held stay so)."""
        with self.cv:
            (self.inspects.add if on else self.inspects.discard)(container_id.encode())

    def until_released(self, n, timeout=120):
        """Waits until `n` more held calls than at `begin` were let go."""
        def enough():
            with self.cv:
                return self.released - self.released_at_begin >= n
        until("%d held engine calls let go" % n, enough, timeout, pause=0.1)

    def begin(self, timeout=60):
        """Once nothing is held: counts `most` afresh; the calls held so far."""
        def idle():
            with self.cv:
                return self.holding == 0
        until("no engine call held", idle, timeout, pause=0.1)
        with self.cv:
            self.most = 0
            self.released_at_begin = self.released
            return self.total

    def until_held(self, n, timeout=60):
        """Waits until `n` creations are held at once."""
        def enough():
            with self.cv:
                return self.holding >= n
        until("%d exec creations held by the engine" % n, enough, timeout, pause=0.1)

    def close(self):
        with self.cv:
            self.closed = True
            conns = list(self.conns)
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        self.acceptor.join()
        os.unlink(self.path)

    def _accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            e = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                e.connect(self.target)
            except OSError:
                c.close()
                continue
            with self.cv:
                if self.closed:
                    c.close()
                    e.close()
                    return
                self.conns += [c, e]
            threading.Thread(target=self._copy, args=(e, c), daemon=True).start()
            threading.Thread(target=self._requests, args=(c, e), daemon=True).start()

    @staticmethod
    def _copy(src, dst, first=b""):
        try:
            if first:
                dst.sendall(first)
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _requests(self, c, e):
        """The agent's requests, one by one; raw once a call took the
        connection over (or sent a body this does not frame)."""
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = c.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                method, target = lines[0].split(b" ")[:2]
                fields = {}
                for line in lines[1:]:
                    k, _, v = line.partition(b":")
                    fields[k.strip().lower()] = v.strip().lower()
                if fields.get(b"transfer-encoding") or b"upgrade" in fields.get(b"connection", b""):
                    return self._copy(c, e, head + b"\r\n\r\n" + buf)
                n = int(fields.get(b"content-length", b"0"))
                while len(buf) < n:
                    chunk = c.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                body, buf = buf[:n], buf[n:]
                m = CREATE_EXEC.match(target) if method == b"POST" else INSPECT.match(target)
                with self.cv:
                    held = m is not None and m.group(2) in (self.held if method == b"POST" else self.inspects)
                    if held:
                        self.holding += 1
                        self.total += 1
                        self.most = max(self.most, self.holding)
                if held:
                    try:
                        while c.recv(65536):
                            pass  # the agent gives up by closing
                    finally:
                        with self.cv:
                            self.holding -= 1
                            self.released += 1
                    raise EOFError
                e.sendall(head + b"\r\n\r\n" + body)
        except (EOFError, OSError, ValueError):
            pass
        for s in (c, e):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
