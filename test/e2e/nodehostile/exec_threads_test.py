"""A user with the edit role holds 40 WebSocket execs of `cat` open through
the API server, on the real unicorv binary with the pod on the test bed's
private engine. The API server joins each to its node agent's connection
and copies on the connections' loops, so none holds a handler thread: the
process's `api-handler` threads fall back to fewer than 16 while all 40
stay open, and each still echoes what it is sent. Before, each held one
for its life (out of the pool's count, so the pool grew with them), and
one more copying for a user outside the administrators."""
import struct
import unittest

from lib import bigmaps, node, streaming, threads
from lib.node import BUSYBOX

POD = "catter"
EXECS = 40


def stdout_line(sock, rest):
    """What the exec writes on its standard output up to a newline."""
    buf, got = rest, b""
    sock.settimeout(60)

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("the exec ended before its output: %r" % got)
            buf += chunk
        out, buf = buf[:n], buf[n:]
        return out
    while b"\n" not in got:
        b0, b1 = need(2)
        n = b1 & 0x7F
        if n == 126:
            n, = struct.unpack(">H", need(2))
        elif n == 127:
            n, = struct.unpack(">Q", need(8))
        payload = need(n)
        if b0 & 0x0F in (1, 2) and payload[:1] == b"\x01":
            got += payload[1:]
    return got


class ExecThreadsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
        cls.ctx = bigmaps.allowed_users(cls.u, cls.work.name, "exec-edit", ["editor"],
                                        "/api/v1/namespaces/default/pods/" + POD, role="edit")["editor"]

    def test_open_execs_hold_no_handler_thread(self):
        path = "/api/v1/namespaces/default/pods/%s/exec?container=sh&command=cat&stdin=1&stdout=1" % POD
        socks = []
        try:
            for _ in range(EXECS):
                sock, proto, rest = streaming.ws_upgrade(self.ctx, self.u.port, path, streaming.V4)
                self.assertEqual(proto, streaming.V4)
                socks.append((sock, rest))
            threads.until_fewer(self.u.proc.pid, "api-handler", 16,
                                "the handler threads to go while %d execs stay open" % EXECS, 60)
            for i in (0, EXECS - 1):
                sock, rest = socks[i]
                streaming.ws_send(sock, 0, b"echo %d\n" % i)
                self.assertEqual(stdout_line(sock, rest), b"echo %d\n" % i)
        finally:
            for sock, _ in socks:
                sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
