"""A user with the edit role holds 32 WebSocket exec sessions (a `cat`
reading its input) and 32 attach sessions open and quiet through the API
server, on the real unicorv binary with the pod on the test bed's private
engine. The node agent copies each session's output from the engine on the
engine connection's loop and writes it to the client without waiting, so
an open session holds no agent thread at all: its handler returned once
the session ran. Before, each held its handler (the runtime's call copying
the engine's output), 64 threads here. The sessions still work while all
are open, and once they end: the first and the last of each kind echo or
show what the container writes, and an exec whose input ends reports its
command's exit status and closes normally. The same holds over SPDY.

A quiet port-forward session, WebSocket or SPDY, holds no agent thread
either: its ports are copied on the loops and its end, with the user's
stream slot and the node's forward places, comes without a waiting
thread. Nor does an exec that asks for its input alone, on the agent's
port: with no output to copy, its input's end is waited for on the loops."""
import http.client
import json
import sys
import unittest
import urllib.parse

from lib import bigmaps, node, streaming, threads
from lib.wait import until
from lib.node import BUSYBOX
from session_threads_test import BINARY, Reader, command, send

POD = "idle"
FORWARD = "/api/v1/namespaces/default/pods/%s/portforward?" % POD
ECHO_PORT = 7070
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=sh&" % POD
ATTACH = "/api/v1/namespaces/default/pods/%s/attach?container=tick&" % POD
SESSIONS = 32  # of each kind


class IdleSessionsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "sh", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]},
            # Writes a line once its input has one, so an attach sees output
            # only when asked.
            {"name": "tick", "image": BUSYBOX, "imagePullPolicy": "Never", "stdin": True,
             "command": ["sh", "-c", "while read x; do echo tick-$x; done"]},
            # Echoes each forwarded connection, any number at once.
            {"name": "echo", "image": BUSYBOX, "imagePullPolicy": "Never",
             "command": ["nc", "-ll", "-p", str(ECHO_PORT), "-e", "cat"]}])
        cls.ctx = bigmaps.allowed_users(cls.u, cls.work.name, "idle-sessions", ["editor"],
                                        "/api/v1/namespaces/default/pods/" + POD, role="edit")["editor"]
        # A user allowed the agent's port itself.
        s, b = cls.u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", {
            "metadata": {"name": "idle-agent-streams"},
            "rules": [{"apiGroups": [""], "resources": ["nodes/proxy"], "verbs": ["get", "create"]}]})
        assert s == 201, (s, b)
        bigmaps.bind_view(cls.u, "idle-agent-streams", ["caller"], role="idle-agent-streams")
        cls.agent_ctx = bigmaps.user_context(cls.work.name, "caller", cls.u.cert("ca.crt"), cls.u.cert("ca.key"))
        cls.agent_ctx.check_hostname = False
        until("the caller allowed on the agent's port", lambda: cls.agent_status(
            "/containerLogs/default/%s/sh?tailLines=1" % POD) == 200)

    @classmethod
    def agent_status(cls, path):
        c = http.client.HTTPSConnection("127.0.0.1", cls.u.corvlet_port, context=cls.agent_ctx, timeout=60)
        try:
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            return r.status
        finally:
            c.close()

    def open(self, path):
        sock, proto, rest = streaming.ws_upgrade(self.ctx, self.u.port, path, BINARY)
        self.assertEqual(proto, BINARY)
        return sock, Reader(sock, rest, False)

    def test_quiet_sessions_hold_no_agent_thread(self):
        pid = self.u.proc.pid
        base, base_all = threads.named(pid, "http-handler"), threads.named(pid, "")
        execs, attaches = [], []
        try:
            for _ in range(SESSIONS):
                execs.append(self.open(EXEC + command("cat") + "&stdin=1&stdout=1&stderr=1"))
            for _ in range(SESSIONS):
                attaches.append(self.open(ATTACH + "stdin=1&stdout=1&stderr=1"))
            # Every session is running: the first and last of each kind answer.
            for i, (sock, r) in enumerate([execs[0], execs[-1]]):
                probe = b"ping-%d\n" % i
                send(sock, 0, probe)
                self.assertIn(probe.strip(), r.until_output(probe.strip()))
            for i, (sock, r) in enumerate([attaches[0], attaches[-1]]):
                send(sock, 0, b"a%d\n" % i)
                want = b"tick-a%d" % i
                self.assertIn(want, r.until_output(want))
            grown = threads.named(pid, "http-handler") - base
            print("handler threads grown by %d, all threads by %d, for %d quiet sessions" % (
                grown, threads.named(pid, "") - base_all, 2 * SESSIONS), file=sys.stderr)
            # Other requests' handlers come and go meanwhile: a few, not
            # one a session.
            self.assertLess(grown, SESSIONS // 4, "handler threads grown by %d for %d sessions" % (
                grown, 2 * SESSIONS))
            # With all of them open, an exec that ends reports its
            # command's status and closes normally.
            sock, r = self.open(EXEC + command("sh", "-c", "head -c 3; exit 7") + "&stdin=1&stdout=1&stderr=1")
            execs.append((sock, r))
            send(sock, 0, b"abc")
            msgs, code = r.rest_of_session()
            self.assertEqual(code, 1000, msgs)
            self.assertEqual(b"".join(d for ch, d in msgs if ch == 1), b"abc", msgs)
            statuses = [json.loads(d) for ch, d in msgs if ch == 3]
            self.assertEqual([s["details"]["causes"] for s in statuses],
                             [[{"reason": "ExitCode", "message": "7"}]], msgs)
        finally:
            for sock, _ in execs + attaches:
                sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_quiet_port_forwards_hold_no_agent_thread(self):
        """32 WebSocket port forwards open and quiet: no handler each. The
        first and last still echo every byte they are sent, a port the pod
        does not listen on is named on its error channel, and a forward
        ends with a normal close once its port ended."""
        pid = self.u.proc.pid
        base = threads.named(pid, "http-handler")
        forwards = []
        try:
            for _ in range(SESSIONS):
                forwards.append(self.open(FORWARD + "ports=%d" % ECHO_PORT))
            prefix = bytes([ECHO_PORT & 0xff, ECHO_PORT >> 8])
            for i, (sock, r) in enumerate([forwards[0], forwards[-1]]):
                self.assertEqual([r.next(), r.next()], [(0, prefix), (1, prefix)])
                probe = b"forward-%d-" % i + bytes(range(256)) * 64
                for k in range(0, len(probe), 4096):
                    send(sock, 0, probe[k:k + 4096])
                got = b""
                while len(got) < len(probe):
                    ch, data = r.next()
                    self.assertEqual(ch, 0, data)
                    got += data
                self.assertEqual(got, probe)
            grown = threads.named(pid, "http-handler") - base
            print("port forwards: handler threads grown by %d for %d quiet sessions" % (grown, SESSIONS),
                  file=sys.stderr)
            self.assertLess(grown, SESSIONS // 4, "handler threads grown by %d for %d port forwards" % (
                grown, SESSIONS))
            # A closed port beside them: its error, then the close.
            sock, r = self.open(FORWARD + "ports=%d" % (ECHO_PORT + 1))
            forwards.append((sock, r))
            msgs = []
            while True:
                m = r.next()
                self.assertIsNotNone(m, msgs)
                if m[0] == "close":
                    break
                msgs.append(m)
            self.assertEqual(m, ("close", 1000), msgs)
            errors = [d for ch, d in msgs if ch == 1]
            self.assertEqual(len(errors), 2, msgs)
            self.assertTrue(errors[1].startswith(b"error forwarding port %d to pod " % (ECHO_PORT + 1)), msgs)
        finally:
            for sock, _ in forwards:
                sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_quiet_spdy_port_forwards_hold_no_agent_thread(self):
        """The same over SPDY: each session's pairs are taken, and its
        ports dialled, by a pool's task only while there is work, and a
        pair's deadline is a timer. The first and last session still echo
        every byte, a closed port is named on its pair's error stream, and
        a pair whose data stream never comes is told so at its deadline."""
        pid = self.u.proc.pid
        base = threads.named(pid, "http-handler")
        sessions = []

        def session():
            sock, _, rest = streaming.upgrade(self.ctx, self.u.port, FORWARD, streaming.spdy_headers(
                streaming.PORT_FORWARD))
            c = streaming.SpdyClient(sock, rest)
            sessions.append(c)
            return c

        def pair(c, port, rid):
            error = c.open({"streamtype": "error", "port": str(port), "requestid": rid})
            return error, c.open({"streamtype": "data", "port": str(port), "requestid": rid})

        try:
            lonely = session()
            lonely_error = lonely.open({"streamtype": "error", "port": str(ECHO_PORT), "requestid": "9"})
            forwards = []
            for _ in range(SESSIONS):
                c = session()
                forwards.append((c, pair(c, ECHO_PORT, "0")))
            for i, (c, (_, data)) in enumerate([forwards[0], forwards[-1]]):
                probe = b"spdy-forward-%d-" % i + bytes(range(256)) * 48
                c.send(data, probe)
                self.assertTrue(c.pump_until(lambda: len(c.data[data]) >= len(probe)), c.data)
                self.assertEqual(c.data[data], probe)
            grown = threads.named(pid, "http-handler") - base
            print("SPDY port forwards: handler threads grown by %d for %d quiet sessions" % (grown, SESSIONS),
                  file=sys.stderr)
            self.assertLess(grown, SESSIONS // 4, "handler threads grown by %d for %d SPDY port forwards" % (
                grown, len(sessions)))
            # A closed port beside them: its error, and both streams end.
            c = forwards[0][0]
            error, data = pair(c, ECHO_PORT + 1, "1")
            got_error, got_data = c.read_all(error, data)
            self.assertEqual(got_data, b"")
            self.assertTrue(got_error.startswith(b"error forwarding port %d to pod " % (ECHO_PORT + 1)), got_error)
            # The pair missing its data stream hears of it at its deadline.
            self.assertTrue(lonely.pump_until(lambda: b"timed out waiting for streams" in lonely.data[lonely_error]),
                            lonely.data)
        finally:
            for c in sessions:
                c.peer.sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def spdy(self, path):
        """A SPDY session with its error, input, output and error output
        streams open and accepted: (client, stream ids by kind)."""
        sock, _, rest = streaming.upgrade(self.ctx, self.u.port, path, streaming.spdy_headers())
        c = streaming.SpdyClient(sock, rest)
        return c, {kind: c.open({"streamtype": kind}) for kind in ("error", "stdin", "stdout", "stderr")}

    def until_spdy_output(self, c, sid, want):
        self.assertTrue(c.pump_until(lambda: want in c.data[sid]), c.data)

    def test_quiet_spdy_sessions_hold_no_agent_thread(self):
        """The same over SPDY: the output goes to the client through the
        session's queue on its loop, and the finished session half-closes
        its streams and lingers on a timer."""
        pid = self.u.proc.pid
        base, base_all = threads.named(pid, "http-handler"), threads.named(pid, "")
        sessions = []
        try:
            execs = [self.spdy(EXEC + command("cat") + "&stdin=1&stdout=1&stderr=1") for _ in range(SESSIONS)]
            sessions += execs
            attaches = [self.spdy(ATTACH + "stdin=1&stdout=1&stderr=1") for _ in range(SESSIONS)]
            sessions += attaches
            for i, (c, ids) in enumerate([execs[0], execs[-1]]):
                probe = b"spdy-ping-%d\n" % i
                c.send(ids["stdin"], probe)
                self.until_spdy_output(c, ids["stdout"], probe)
            for i, (c, ids) in enumerate([attaches[0], attaches[-1]]):
                c.send(ids["stdin"], b"s%d\n" % i)
                self.until_spdy_output(c, ids["stdout"], b"tick-s%d" % i)
            grown = threads.named(pid, "http-handler") - base
            print("SPDY: handler threads grown by %d, all threads by %d, for %d quiet sessions" % (
                grown, threads.named(pid, "") - base_all, 2 * SESSIONS), file=sys.stderr)
            self.assertLess(grown, SESSIONS // 4, "handler threads grown by %d for %d SPDY sessions" % (
                grown, 2 * SESSIONS))
            # An exec that ends sends every byte, its status on the error
            # stream and the end of each stream.
            c, ids = self.spdy(EXEC + command("sh", "-c", "head -c 3; echo oops >&2; exit 7")
                               + "&stdin=1&stdout=1&stderr=1")
            sessions.append((c, ids))
            c.send(ids["stdin"], b"abc")
            out, err, status = c.read_all(ids["stdout"], ids["stderr"], ids["error"])
            self.assertEqual((out, err), (b"abc", b"oops\n"))
            self.assertEqual(json.loads(status)["details"]["causes"], [{"reason": "ExitCode", "message": "7"}])
        finally:
            for c, _ in sessions:
                c.peer.sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def file_in_pod(self, path):
        """What the pod's file holds, read by an exec of its own."""
        sock, r = self.open(EXEC + command("cat", path) + "&stdout=1")
        try:
            msgs, _ = r.rest_of_session()
        finally:
            sock.close()
        return b"".join(d for ch, d in msgs if ch == 1)

    def input_only(self, script, spdy):
        """An exec on the agent's port that asks for its input alone (the
        API server always asks for the output too): its one-use URL, then
        the session there. SPDY: the client and its error and input streams;
        WebSocket: the socket."""
        c = http.client.HTTPSConnection("127.0.0.1", self.u.corvlet_port, context=self.agent_ctx, timeout=60)
        try:
            # "output=0" says no output: without it the one-use URL waits for
            # the output streams too.
            c.request("POST", "/exec/default/%s/sh?%s&input=1&output=0" % (POD, command("sh", "-c", script)))
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 302)
            url = urllib.parse.urlsplit(r.getheader("Location"))
        finally:
            c.close()
        path = url.path + "?" + url.query
        if not spdy:
            sock, proto, _ = streaming.ws_upgrade(self.agent_ctx, self.u.corvlet_port, path, BINARY)
            self.assertEqual(proto, BINARY)
            return sock
        sock, _, rest = streaming.upgrade(self.agent_ctx, self.u.corvlet_port, path, streaming.spdy_headers())
        c = streaming.SpdyClient(sock, rest)
        return c, {kind: c.open({"streamtype": kind}) for kind in ("error", "stdin")}

    def test_sessions_with_input_only_hold_no_agent_thread(self):
        """Execs that ask for their input alone, with no output to copy, over
        WebSocket and SPDY: the agent pushes the input into the engine from
        the loops and waits for its end there, so neither a handler nor a
        start pool's thread stays with them. Every byte sent reaches the
        command, and an exec whose input ends reports its command's exit
        status."""
        pid = self.u.proc.pid

        def held():
            return threads.named(pid, "http-handler") + threads.named(pid, "exec-start")
        base = held()
        socks, sessions = [], []
        try:
            for i in range(SESSIONS):
                socks.append(self.input_only("cat > /tmp/ws-in-%d" % i, spdy=False))
                sessions.append(self.input_only("cat > /tmp/spdy-in-%d" % i, spdy=True))
            for i in (0, SESSIONS - 1):
                send(socks[i], 0, b"ws-input-%d\n" % i)
                c, ids = sessions[i]
                c.send(ids["stdin"], b"spdy-input-%d\n" % i)
            grown = held() - base
            print("input only: handler and start threads grown by %d for %d quiet sessions" % (
                grown, 2 * SESSIONS), file=sys.stderr)
            self.assertLess(grown, SESSIONS // 4, "handler and start threads grown by %d for %d sessions with "
                            "input only" % (grown, 2 * SESSIONS))
            for i in (0, SESSIONS - 1):
                until("the WebSocket input in the pod",
                      lambda: self.file_in_pod("/tmp/ws-in-%d" % i) == b"ws-input-%d\n" % i)
                until("the SPDY input in the pod",
                      lambda: self.file_in_pod("/tmp/spdy-in-%d" % i) == b"spdy-input-%d\n" % i)
            # Input that ends ends the session with the command's status.
            c, ids = self.input_only("head -c 3 > /tmp/spdy-last; exit 7", spdy=True)
            sessions.append((c, ids))
            c.send(ids["stdin"], b"xyz", fin=True)
            (status,) = c.read_all(ids["error"])
            self.assertEqual(json.loads(status)["details"]["causes"], [{"reason": "ExitCode", "message": "7"}])
            self.assertEqual(self.file_in_pod("/tmp/spdy-last"), b"xyz")
        finally:
            for sock in socks:
                sock.close()
            for c, _ in sessions:
                c.peer.sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_spdy_sessions_whose_streams_never_come_hold_no_agent_thread(self):
        """Upgrades to SPDY whose client opens none of its streams: the
        agent waits for them on the session's loop, with the creation
        deadline on a timer, and holds no handler meanwhile. Each such
        session still ends at that deadline, and a session whose streams do
        come runs as before."""
        pid = self.u.proc.pid
        base = threads.named(pid, "http-handler")
        waiting = []
        try:
            for _ in range(SESSIONS):
                sock, _, _ = streaming.upgrade(self.ctx, self.u.port, EXEC + command("cat") +
                                               "&stdin=1&stdout=1&stderr=1", streaming.spdy_headers())
                waiting.append(sock)
            grown = threads.named(pid, "http-handler") - base
            print("SPDY without streams: handler threads grown by %d for %d sessions" % (grown, SESSIONS),
                  file=sys.stderr)
            self.assertLess(grown, SESSIONS // 4, "handler threads grown by %d for %d SPDY sessions whose "
                            "streams never came" % (grown, SESSIONS))
            c, ids = self.spdy(EXEC + command("cat") + "&stdin=1&stdout=1&stderr=1")
            c.send(ids["stdin"], b"still-here\n")
            self.until_spdy_output(c, ids["stdout"], b"still-here")
            c.peer.sock.close()
            # The creation deadline ends every one of them: the agent closes
            # the session, so each read ends.
            for sock in waiting:
                sock.settimeout(120)
                while True:
                    try:
                        if not sock.recv(65536):
                            break
                    except OSError:  # reset, or the TLS record cut
                        break
        finally:
            for sock in waiting:
                sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
