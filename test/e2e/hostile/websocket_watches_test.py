"""Watches on the real unicorv binary hold no thread each.

WebSocket watches of the watch cache: four
users with the view role open 120 watches of config maps over WebSocket
(TLS, a client over Python's socket and ssl modules), and

- each gets the event of a config map made after they opened, one message
  each;
- the process has about as many threads with them open as before (fewer
  than 30 more); before, each held two (one writing, one reading);
- a client that closes its side gets the server's close, and then the
  connection's end."""
import json
import os
import struct
import unittest

from lib import bigmaps
from lib.wait import until
from lib.websocket import Socket

USERS = ["ws-watcher-%d" % i for i in range(4)]
PER_USER = 30
NS = "wswatch"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class WebSocketWatchesTest(bigmaps.ViewersTest):
    NS = NS
    VIEWERS = USERS

    def test_websocket_watches_hold_no_thread_each(self):
        pid = self.u.proc.pid
        # One first, so the pieces every watch shares exist.
        first = Socket(self.u.port, self.contexts[USERS[0]], WATCH)
        self.assertEqual(first.status, 101)
        before = threads(pid)
        socks = []
        try:
            for u in USERS:
                for _ in range(PER_USER):
                    socks.append(Socket(self.u.port, self.contexts[u], WATCH))
            self.assertEqual([s.status for s in socks], [101] * len(socks))
            s, b = self.u.request("POST", "/api/v1/namespaces/%s/configmaps" % NS,
                                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "seen"}})
            self.assertEqual(s, 201, b)
            for ws in socks:
                op, data = ws.message()
                self.assertEqual(op, 1, data[:200])
                ev = json.loads(data)
                self.assertEqual((ev["type"], ev["object"]["metadata"]["name"]), ("ADDED", "seen"))
            after = threads(pid)
            self.assertLess(after, before + 30, "threads: %d before, %d with %d more WebSocket watches" %
                            (before, after, len(socks)))

            first.close()
            op, data = first.message()
            if op == 1:  # its own event of the map, sent before
                op, data = first.message()
            self.assertEqual((op, struct.unpack("!H", data[:2])[0]), (8, 1000))
            with self.assertRaises(EOFError, msg="the connection goes on after the close"):
                first.exact(1)
        finally:
            for ws in socks + [first]:
                ws.s.close()

    def test_watches_the_store_serves_hold_no_thread_each(self):
        """Events have no watch cache: their watches come straight from the
        store. 60 over HTTP/1.1 never read (4 KB receive buffers) and 60
        over WebSocket never read, while 300 events of 2 KB are made: the
        process holds fewer than 30 threads more than with one such watch.
        Before, each held a handler thread for its life, and each whose
        client fell behind one more waiting for room in its queue."""
        pid = self.u.proc.pid
        events = "/api/v1/namespaces/%s/events" % NS
        first = Socket(self.u.port, self.contexts[USERS[0]], events + "?watch=1")
        self.assertEqual(first.status, 101)
        before = threads(pid)
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, 15, events + "?watch=1")
        socks = []
        try:
            until("every HTTP watch to begin", lambda: began()[0], 60)
            for u in USERS:
                for _ in range(15):
                    socks.append(Socket(self.u.port, self.contexts[u], events + "?watch=1"))
            self.assertEqual([s.status for s in socks], [101] * len(socks))
            for i in range(300):
                s, b = self.u.request("POST", events, {
                    "apiVersion": "v1", "kind": "Event", "metadata": {"name": "e-%d" % i},
                    "involvedObject": {"kind": "ConfigMap", "namespace": NS, "name": "x"},
                    "reason": "Test", "message": "m" * 2048})
                self.assertEqual(s, 201, b)
            after = threads(pid)
            self.assertLess(after, before + 30, "threads: %d before, %d with %d more watches of events" %
                            (before, after, len(conns) + len(socks)))
            # The first, read, is whole and in order.
            names = []
            while len(names) < 300:
                op, data = first.message()
                self.assertEqual(op, 1, data[:200])
                names.append(json.loads(data)["object"]["metadata"]["name"])
            self.assertEqual(names, ["e-%d" % i for i in range(300)])
        finally:
            for c in conns + [ws.s for ws in socks + [first]]:
                c.close()


if __name__ == "__main__":
    unittest.main()
