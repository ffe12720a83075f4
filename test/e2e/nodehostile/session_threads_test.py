"""A user with the edit role holds WebSocket exec and attach sessions open
through the API server, on the real unicorv binary with the pod on the
test bed's private engine. The node agent reads each session's client on
its connection's loop and times it out idle with a loop timer: an open
session holds its handler (the runtime's call, which copies the engine's
output) and no thread reading the client, watching it idle, copying its
input or decoding its terminal sizes, so the agent's handler threads
(those a session starts carry their name) grow by fewer than one and a
half a session. Before, an exec with input held four, with a terminal
five. Each session keeps the wire form clients know: an empty message
first, the output on its channels (raw or base64), the status on the
error channel, resize messages applied to the terminal, and a normal
close."""
import base64
import json
import os
import struct
import sys
import unittest
import urllib.parse

from lib import bigmaps, node, streaming, threads
from lib.node import BUSYBOX

POD = "sessions"
BINARY = streaming.V4
BASE64 = "v4.base64.channel.cvz.internal"
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&" % POD
ATTACH = "/api/v1/namespaces/default/pods/%s/attach?container=sh&" % POD
SESSIONS = 8  # of each kind


def command(*args):
    return "&".join("command=" + urllib.parse.quote(a, safe="") for a in args)


def send(sock, channel, data, text=False):
    """One masked frame for `channel`: binary, or base64 text."""
    if text:
        op, payload = 0x81, str(channel).encode() + base64.b64encode(data)
    else:
        op, payload = 0x82, bytes([channel]) + data
    n = len(payload)
    head = bytes([op])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


class Reader:
    """The server's messages on one session, decoded: (channel, data), or
    ("close", code) once it closed (answered), or None when the connection
    ended without a close."""

    def __init__(self, sock, rest, text):
        self.sock, self.buf, self.text, self.out = sock, rest, text, b""
        sock.settimeout(60)

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def next(self):
        while True:
            h = self.need(2)
            if h is None:
                return None
            op, n = h[0] & 0x0F, h[1] & 0x7F
            if n == 126:
                (n,) = struct.unpack(">H", self.need(2))
            elif n == 127:
                (n,) = struct.unpack(">Q", self.need(8))
            payload = self.need(n) if n else b""
            if op == 0x8:
                mask = os.urandom(4)
                self.sock.sendall(bytes([0x88, 0x80 | 2]) + mask +
                                  bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:2])))
                return ("close", struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None)
            if op in (0x1, 0x2):
                if not payload:
                    continue
                if self.text:
                    return (payload[0] - ord("0"), base64.b64decode(payload[1:]))
                return (payload[0], payload[1:])

    def until_output(self, want, channel=1):
        """Messages up to the one that completes `want` on `channel`."""
        got, seen = b"", []
        while want not in got:
            m = self.next()
            self.assertTrue(m is not None and m[0] != "close", "the session ended before %r: %r" % (want, seen))
            seen.append(m)
            if m[0] == channel:
                got += m[1]
        return got

    def size_line(self):
        """The next line of the terminal's output past the input's echo:
        what `stty size` told."""
        while True:
            while b"\n" not in self.out:
                m = self.next()
                self.assertTrue(m is not None and m[0] != "close", "the session ended: %r" % self.out)
                if m[0] == 1:
                    self.out += m[1]
            line, self.out = self.out.split(b"\n", 1)
            line = line.strip()
            if line and line != b"go":
                return line

    def rest_of_session(self):
        out = []
        while True:
            m = self.next()
            if m is None or m[0] == "close":
                return out, m and m[1]
            out.append(m)

    @staticmethod
    def assertTrue(cond, msg):
        if not cond:
            raise AssertionError(msg)


class SessionThreadsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
        cls.ctx = bigmaps.allowed_users(cls.u, cls.work.name, "session-threads", ["editor"],
                                        "/api/v1/namespaces/default/pods/" + POD, role="edit")["editor"]

    def open(self, path, protocol=BINARY):
        sock, proto, rest = streaming.ws_upgrade(self.ctx, self.u.port, path, protocol)
        self.assertEqual(proto, protocol)
        return sock, Reader(sock, rest, protocol == BASE64)

    def test_sessions_answer_in_the_wire_form_clients_know(self):
        script = command("sh", "-c", "echo out; echo err >&2; exit 3")
        cases = [
            ("binary", BINARY),
            ("base64", BASE64),
        ]
        for name, protocol in cases:
            with self.subTest(name):
                sock, r = self.open(EXEC + script + "&stdout=1&stderr=1", protocol)
                try:
                    msgs, code = r.rest_of_session()
                finally:
                    sock.close()
                self.assertEqual(code, 1000, msgs)
                self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"out\n", msgs)
                self.assertEqual(b"".join(d for ch, d in msgs if ch == 2), b"err\n", msgs)
                statuses = [json.loads(d) for ch, d in msgs if ch == 3]
                self.assertEqual(len(statuses), 1, msgs)
                self.assertEqual(statuses[0]["status"], "Failure", statuses)
                self.assertEqual(statuses[0]["reason"], "NonZeroExitCode", statuses)
                self.assertEqual(statuses[0]["details"]["causes"], [{"reason": "ExitCode", "message": "3"}], statuses)

    def test_input_and_terminal_sizes_reach_the_command(self):
        # (name, protocol, a terminal, a size sent first)
        cases = [
            ("binary, input echoed", BINARY, False, False),
            ("base64, input echoed", BASE64, False, False),
            # Nobody takes sizes without a terminal: they must not hold the
            # input up (before, the session read nothing more after one).
            ("binary, a size without a terminal, then input echoed", BINARY, False, True),
            ("binary, a terminal resized", BINARY, True, True),
            ("base64, a terminal resized", BASE64, True, True),
        ]
        for name, protocol, tty, size in cases:
            with self.subTest(name):
                text = protocol == BASE64
                if tty:
                    script = 'while read x; do [ "$x" = q ] && exit 0; stty size; done'
                    path = EXEC + command("sh", "-c", script) + "&stdin=1&stdout=1&tty=1"
                else:
                    path = EXEC + command("cat") + "&stdin=1&stdout=1&stderr=1"
                sock, r = self.open(path, protocol)
                try:
                    if size:
                        send(sock, 4, b'{"Width":123,"Height":45}', text)
                    if tty:
                        # The size reaches the terminal on its own way: the
                        # command is asked until it tells that size.
                        seen = []
                        for _ in range(100):
                            send(sock, 0, b"go\n", text)
                            seen.append(r.size_line())
                            if seen[-1] == b"45 123":
                                break
                        self.assertEqual(seen[-1], b"45 123", seen)
                        send(sock, 0, b"q\n", text)
                        msgs, code = r.rest_of_session()
                        self.assertEqual(code, 1000, msgs)
                        statuses = [json.loads(d) for ch, d in msgs if ch == 3]
                        self.assertEqual([s["status"] for s in statuses], ["Success"], msgs)
                    else:
                        big = os.urandom(300 << 10)
                        send(sock, 0, big, text)
                        self.assertEqual(r.until_output(big)[-len(big):], big)
                finally:
                    sock.close()

    def test_open_sessions_hold_only_their_handler(self):
        pid = self.u.proc.pid
        kinds = [
            ("exec with input", EXEC + command("cat") + "&stdin=1&stdout=1", b"ping\n"),
            ("exec with a terminal", EXEC + command("cat") + "&stdin=1&stdout=1&tty=1", b"pong\n"),
            ("attach", ATTACH + "stdout=1&stderr=1", None),
        ]
        base = threads.named(pid, "http-handler")
        held = []
        try:
            for name, path, probe in kinds:
                for i in range(SESSIONS):
                    sock, r = self.open(path)
                    held.append((name, sock, r, probe))
                    if name == "exec with a terminal":
                        send(sock, 4, b'{"Width":80,"Height":%d}' % (20 + i))
            # The first and the last of each kind that takes input answer
            # while all stay open.
            for name, sock, r, probe in held[:1] + held[SESSIONS - 1:SESSIONS + 1] + held[2 * SESSIONS - 1:2 * SESSIONS]:
                send(sock, 0, probe)
                self.assertIn(probe.strip(), r.until_output(probe.strip()), name)
            grown = threads.named(pid, "http-handler") - base
            print("handler threads grown by %d for %d sessions" % (grown, len(held)), file=sys.stderr)
            self.assertLess(grown, len(held) * 3 // 2, "handler threads grown by %d for %d sessions" % (
                grown, len(held)))
        finally:
            for _, sock, _, _ in held:
                sock.close()
        # Once the clients went, the sessions' threads go too.
        threads.until_fewer(pid, "http-handler", base + SESSIONS, "the sessions' threads to go", 60)
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
