"""Watches on the store's TLS client port, with the launcher's bounds.
A certificate's 1,024 gRPC watches (grpcio's asyncio client, five
connections) keep the process's threads within 50 of idle (once the
handler threads their start took have gone) while every watch sees every
write to its key, in order. A client that acknowledged the
server's SETTINGS and opens one stream past the 250 they name has that
stream alone refused (RST_STREAM REFUSED_STREAM), no GOAWAY, while the 250
watches on the connection keep receiving and the connection takes new calls
once one of them ended."""
import asyncio
import base64
import json
import os
import ssl
import time
import unittest
import urllib.request

from hoardproc import Store, grpc, pb, pbg
from call_bounds_test import (DATA, END_HEADERS, HEADERS, REFUSED_STREAM, RST_STREAM, SETTINGS, Conn, call_headers,
                              pump_until, threads)
from one_port_test import PREFACE, grpc_frame, h2_frame
from port_hold_test import Port

WATCHES = 1024      # the certificate's share of calls
CONNECTIONS = 5     # grpcio queues streams past a connection's 250
PER_CONN = 250      # the port's streams per connection
WRITES = 3
SLACK = 50          # threads over idle at most
T = 60              # seconds any one wait may take
WINDOW_UPDATE = 0x8


class WatchBoundsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True).start()
        cls.port = Port(cls.store.port, os.path.join(cls.store.state, "certs"))
        ctx = ssl.create_default_context(cafile=cls.port.cert("hoard-ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(cls.port.cert("hoard-client.crt"), cls.port.cert("hoard-client.key"))
        cls.https = ctx

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def put(self, key, value):
        """A write through the JSON gateway over HTTP/1.1: no gRPC call of
        the certificate's."""
        body = json.dumps({"key": base64.b64encode(key).decode(), "value": base64.b64encode(value).decode()})
        req = urllib.request.Request(self.store.client_url + "/v3alpha/kv/put", data=body.encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.https, timeout=T) as r:
            self.assertEqual(r.status, 200)

    def channel(self):
        def read(name):
            with open(self.port.cert(name), "rb") as f:
                return f.read()
        creds = grpc.ssl_channel_credentials(read("hoard-ca.crt"), read("hoard-client.key"), read("hoard-client.crt"))
        # A connection of its own each, not one shared by the channels.
        return grpc.aio.secure_channel(self.store.addr, creds, options=[("grpc.use_local_subchannel_pool", 1)])

    def test_a_certificates_watches_hold_no_threads_and_see_every_write(self):
        pid = self.store.proc.pid
        key = b"/watched"

        async def run():
            channels = [self.channel() for _ in range(CONNECTIONS)]
            try:
                calls = [pbg.WatchStub(channels[i % CONNECTIONS]).Watch() for i in range(WATCHES)]

                async def create(c):
                    await c.write(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=key)))
                    r = await c.read()
                    self.assertTrue(r.created and not r.canceled, r)
                # One watch open first, so what the process starts once for
                # any (gRPC's callback threads) is counted idle.
                await asyncio.wait_for(create(calls[0]), T)
                idle = threads(pid)
                await asyncio.wait_for(asyncio.gather(*(create(c) for c in calls[1:])), T)
                # The burst of calls starting at once runs on the port's
                # handler pool, which lets its extra threads go once idle
                # (10 s); the watches themselves keep none.
                settle = time.monotonic() + T
                while threads(pid) > idle + SLACK and time.monotonic() < settle:
                    await asyncio.sleep(0.5)
                held = threads(pid)

                for i in range(WRITES):
                    self.put(key, b"v%d" % i)  # the watches' answers wait in their connections meanwhile

                async def values(c):
                    got = []
                    while len(got) < WRITES:
                        r = await c.read()
                        got += [ev.kv.value for ev in r.events]
                    return got
                seen = await asyncio.wait_for(asyncio.gather(*(values(c) for c in calls)), T)
                after = threads(pid)
                for c in calls:
                    c.cancel()
                return idle, held, after, seen
            finally:
                for ch in channels:
                    await ch.close()

        # Not asyncio.run: grpcio's tasks left at a loop's close wait there
        # on its own threads.
        idle, held, after, seen = asyncio.new_event_loop().run_until_complete(run())
        want = [b"v%d" % i for i in range(WRITES)]
        self.assertEqual(sum(1 for s in seen if s == want), WATCHES, [s for s in seen if s != want][:3])
        self.assertLessEqual(max(held, after), idle + SLACK,
                             "threads %d idle, %d with %d watches, %d after their events" % (idle, held, WATCHES, after))

    def test_a_stream_past_the_acknowledged_limit_is_refused_alone(self):
        key = b"/limited"
        watch = grpc_frame(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=key)))
        c = Conn(self.port)
        try:
            # Conn acknowledges every SETTINGS it reads; calls open once the
            # one naming the limit was acknowledged.
            c.send(PREFACE + h2_frame(SETTINGS, 0, 0, b"") + h2_frame(WINDOW_UPDATE, 0, 0, (1 << 30).to_bytes(4, "big")))
            self.assertTrue(pump_until([c], lambda: 0x3 in c.settings))
            self.assertEqual(c.settings[0x3], PER_CONN)
            streams = [2 * i + 1 for i in range(PER_CONN)]
            c.send(b"".join(h2_frame(HEADERS, END_HEADERS, s, call_headers(b"/hoardserverpb.Watch/Watch")) +
                            h2_frame(DATA, 0, s, watch) for s in streams))
            # Every watch answered its creation: all 250 are open.
            self.assertTrue(pump_until([c], lambda: all(c.data.get(s) for s in streams)),
                            "%d of %d watches created" % (sum(1 for s in streams if c.data.get(s)), PER_CONN))
            past = 2 * PER_CONN + 1
            c.send(h2_frame(HEADERS, END_HEADERS, past, call_headers(b"/hoardserverpb.Watch/Watch")) +
                   h2_frame(DATA, 0, past, watch))
            self.assertTrue(pump_until([c], lambda: past in c.resets or c.goaway))
            self.assertFalse(c.goaway, "the connection was ended")
            self.assertEqual(c.resets, {past: REFUSED_STREAM})
            # The watches on the connection go on.
            before = {s: c.data[s] for s in streams}
            self.put(key, b"after")
            self.assertTrue(pump_until([c], lambda: all(c.data[s] > before[s] for s in streams)),
                            "%d of %d watches saw the write" % (sum(1 for s in streams if c.data[s] > before[s]),
                                                                PER_CONN))
            # One ended, the connection takes a new call.
            c.send(h2_frame(RST_STREAM, 0, streams[0], (8).to_bytes(4, "big")))
            nxt = past + 2
            c.send(h2_frame(HEADERS, END_HEADERS, nxt, call_headers(b"/hoardserverpb.Watch/Watch")) +
                   h2_frame(DATA, 0, nxt, watch))
            self.assertTrue(pump_until([c], lambda: c.data.get(nxt) or nxt in c.resets or c.goaway))
            self.assertNotIn(nxt, c.resets)
            self.assertFalse(c.goaway)
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main()
