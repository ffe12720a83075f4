"""gRPC and JSON on one client port: over TLS every request is split on its
own (unless the hand-over is set: then a connection that opens with a gRPC
call is the gRPC server's), in the clear a connection that opens with a gRPC
call is the gRPC server's and any other is split. curl sends a JSON gateway
request and a raw gRPC call over one HTTP/2 connection, in the clear (prior
knowledge) and over TLS, raw HTTP/2 connections open either way, and
grpcio's unary and streaming calls work on the same port."""
import base64
import os
import re
import socket
import ssl
import struct
import subprocess
import threading
import unittest

from hoardproc import Store, grpc, pb, pbg

T = 10  # seconds per call


def grpc_frame(msg):
    body = msg.SerializeToString()
    return struct.pack(">BI", 0, len(body)) + body


class OnePort:
    tls = False
    # Whether a connection that opens with a gRPC call is the gRPC server's
    # for its whole life.
    whole = True
    extra = ()

    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=cls.tls, extra=cls.extra).start()
        cls.kv = cls.store.stub("KV")
        cls.tmp = cls.store.state

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def curl_args(self):
        if not self.tls:
            return ["--http2-prior-knowledge"]
        certs = os.path.join(self.store.state, "certs")
        return ["--http2", "--cacert", os.path.join(certs, "hoard-ca.crt"), "--cert",
                os.path.join(certs, "hoard-client.crt"), "--key", os.path.join(certs, "hoard-client.key")]

    def curl(self, *args):
        r = subprocess.run(["curl", "-sS", "-v", *args], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stderr.decode(errors="replace")

    def curl_put(self, key, value):
        put = '{"key":"%s","value":"%s"}' % (base64.b64encode(key).decode(), base64.b64encode(value).decode())
        return [*self.curl_args(), "-o", os.path.join(self.tmp, "put.json"), "-H", "Content-Type: application/json",
                "--data-binary", put, self.store.client_url + "/v3alpha/kv/put"]

    def curl_range(self, key):
        req = os.path.join(self.tmp, "range.bin")
        with open(req, "wb") as f:
            f.write(grpc_frame(pb.RangeRequest(key=key)))
        return [*self.curl_args(), "-o", os.path.join(self.tmp, "range.out"), "-H",
                "Content-Type: application/grpc+proto", "-H", "TE: trailers", "--data-binary", "@" + req,
                self.store.client_url + "/hoardserverpb.KV/Range"]

    def check_put_and_range(self, log, key, value):
        with open(os.path.join(self.tmp, "put.json")) as f:
            self.assertTrue(f.read().startswith('{"header":{"cluster_id":"'))
        # The gRPC answer: its status in the trailers, one framed message.
        self.assertRegex(log, r"< grpc-status: 0")
        with open(os.path.join(self.tmp, "range.out"), "rb") as f:
            body = f.read()
        flag, n = struct.unpack(">BI", body[:5])
        self.assertEqual((flag, n), (0, len(body) - 5))
        got = pb.RangeResponse.FromString(body[5:])
        self.assertEqual([(kv.key, kv.value) for kv in got.kvs], [(key, value)])

    def connect(self):
        """A raw HTTP/2 connection: by prior knowledge in the clear, by ALPN
        over TLS with the launcher's client certificate."""
        c = socket.create_connection(("127.0.0.1", self.store.port), timeout=T)
        if not self.tls:
            return c
        certs = os.path.join(self.store.state, "certs")
        ctx = ssl.create_default_context(cafile=os.path.join(certs, "hoard-ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(os.path.join(certs, "hoard-client.crt"), os.path.join(certs, "hoard-client.key"))
        ctx.set_alpn_protocols(["h2"])
        c = ctx.wrap_socket(c)
        self.assertEqual(c.selected_alpn_protocol(), "h2")
        return c

    def requests(self, key):
        """A JSON GET of /version and a gRPC Range of `key`, as header blocks."""
        common = (b"\x87" if self.tls else b"\x86") + hpack_literal(b":authority", b"127.0.0.1")  # :scheme
        json_get = b"\x82" + hpack_literal(b":path", b"/version") + common  # :method GET
        grpc_post = (b"\x83" + hpack_literal(b":path", b"/hoardserverpb.KV/Range") + common +
                     hpack_literal(b"content-type", b"application/grpc") + hpack_literal(b"te", b"trailers"))
        return json_get, grpc_post

    def test_one_connection_is_split_request_by_request_or_the_grpc_servers(self):
        key = b"/one-port/raw/%d" % self.tls
        self.kv.Put(pb.PutRequest(key=key, value=b"%d" % self.tls), timeout=T)
        json_get, grpc_post = self.requests(key)
        call = grpc_frame(pb.RangeRequest(key=key))
        with self.connect() as c:
            # Opened with a JSON request: both are answered, the call relayed.
            c.sendall(PREFACE + h2_frame(0x4, 0, 0, b"") + h2_frame(0x1, 0x5, 1, json_get) +
                      h2_frame(0x1, 0x4, 3, grpc_post) + h2_frame(0x0, 0x1, 3, call))
            frames = self.read_frames(c, lambda frames, ended: ended >= {1, 3})
        body = {s: b"".join(p for k, _, st, p in frames if k == 0x0 and st == s) for s in (1, 3)}
        self.assertIn(b'"hoardserver":"3.1.5"', body[1])
        self.check_range_answer(frames, body[3], key)
        with self.connect() as c:
            # Opened with a gRPC call: the gRPC server's, which serves no
            # JSON, or still split.
            c.sendall(PREFACE + h2_frame(0x4, 0, 0, b"") + h2_frame(0x1, 0x4, 1, grpc_post) +
                      h2_frame(0x0, 0x1, 1, call))
            frames = self.read_frames(c, lambda frames, ended: 1 in ended)
            c.sendall(h2_frame(0x1, 0x5, 3, json_get))
            frames += self.read_frames(c, lambda frames, ended: 3 in ended, resets=self.whole)
        body = {s: b"".join(p for k, _, st, p in frames if k == 0x0 and st == s) for s in (1, 3)}
        self.check_range_answer(frames, body[1], key, stream=1)
        if self.whole:
            self.assertNotIn(b"hoardserver", body[3])
        else:
            self.assertIn(b'"hoardserver":"3.1.5"', body[3])

    def read_frames(self, c, done, resets=False):
        """The frames the server sends on `c` until done(frames, streams
        ended); a stream reset counts as its end only with `resets`."""
        frames, buf, ended = [], b"", set()
        while not done(frames, ended):
            data = c.recv(65536)
            self.assertTrue(data, frames)
            buf += data
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                n = int.from_bytes(buf[:3], "big")
                kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff
                frames.append((kind, flags, stream, buf[9:9 + n]))
                if stream and (flags & 0x1 and kind in (0x0, 0x1) or kind == 0x3):
                    ended.add(stream)
                if not resets:
                    self.assertNotEqual(kind, 0x3, frames)
                buf = buf[9 + n:]
        return frames

    def check_range_answer(self, frames, body, key, stream=3):
        flag, n = struct.unpack(">BI", body[:5])
        self.assertEqual((flag, n), (0, len(body) - 5))
        got = pb.RangeResponse.FromString(body[5:])
        self.assertEqual([(kv.key, kv.value) for kv in got.kvs], [(key, key.rsplit(b"/", 1)[1])])
        # The gRPC answer ends with its trailers: a header block after the data.
        kinds = [(k, f & 0x1) for k, f, st, _ in frames if st == stream]
        self.assertEqual(kinds[0][0], 0x1)
        self.assertEqual(kinds[-1], (0x1, 0x1), kinds)

    def test_a_client_that_waits_for_the_servers_settings_is_answered(self):
        # As the RPC library's clients do: nothing after the preface until
        # the server's settings come. Then a JSON request, which is the HTTP
        # server's (the ACK of those settings in front of it), and a call.
        key = b"/one-port/settings-first/%d" % self.tls
        self.kv.Put(pb.PutRequest(key=key, value=b"%d" % self.tls), timeout=T)
        json_get, grpc_post = self.requests(key)
        with self.connect() as c:
            c.sendall(PREFACE + h2_frame(0x4, 0, 0, b""))
            frames = self.read_frames(c, lambda frames, ended: any(k == 0x4 and not f & 0x1 for k, f, _, _ in frames))
            acks = b"".join(h2_frame(0x4, 0x1, 0, b"") for k, f, _, _ in frames if k == 0x4 and not f & 0x1)
            c.sendall(acks + h2_frame(0x1, 0x5, 1, json_get) + h2_frame(0x1, 0x4, 3, grpc_post) +
                      h2_frame(0x0, 0x1, 3, grpc_frame(pb.RangeRequest(key=key))))
            frames = self.read_frames(c, lambda frames, ended: ended >= {1, 3})
        body = {s: b"".join(p for k, _, st, p in frames if k == 0x0 and st == s) for s in (1, 3)}
        self.assertIn(b'"hoardserver":"3.1.5"', body[1])
        self.check_range_answer(frames, body[3], key)

    def test_a_call_whose_message_comes_after_its_headers_is_relayed(self):
        # The relay is handed the call at its headers; the message, sent only
        # once the server has answered a ping behind them, comes while the
        # call is already on its way.
        key = b"/one-port/late/%d" % self.tls
        self.kv.Put(pb.PutRequest(key=key, value=b"%d" % self.tls), timeout=T)
        json_get, grpc_post = self.requests(key)
        ping = b"relay-01"
        with self.connect() as c:
            c.sendall(PREFACE + h2_frame(0x4, 0, 0, b"") +
                      h2_frame(0x1, 0x5, 1, json_get) + h2_frame(0x1, 0x4, 3, grpc_post) +
                      h2_frame(0x6, 0, 0, ping))
            frames = self.read_frames(c, lambda frames, ended: any(
                k == 0x6 and f & 0x1 and p == ping for k, f, _, p in frames))
            # The message split over two frames, its header cut in two.
            msg = grpc_frame(pb.RangeRequest(key=key))
            c.sendall(h2_frame(0x0, 0, 3, msg[:3]))
            c.sendall(h2_frame(0x0, 0x1, 3, msg[3:]))
            frames += self.read_frames(c, lambda frames, ended: 3 in ended)
        body = b"".join(p for k, _, st, p in frames if k == 0x0 and st == 3)
        self.check_range_answer(frames, body, key)

    def test_json_and_grpc_with_curl(self):
        key = b"/one-port/curl/%d" % self.tls
        if self.tls:
            # Over TLS both go over one HTTP/2 connection, split request by
            # request.
            log = self.curl(*self.curl_put(key, b"v"), "--next", "-sS", *self.curl_range(key))
            self.assertIn("Re-using existing connection", log)
            self.assertEqual(len(re.findall(r"< HTTP/2 200", log)), 2, log)
        else:
            # This curl cannot reuse an HTTP/2 connection in the clear: one
            # connection each (the one-connection split in the clear is the
            # next test's).
            log = self.curl(*self.curl_put(key, b"v"))
            self.assertIn("< HTTP/2 200", log)
            log = self.curl(*self.curl_range(key))
        self.check_put_and_range(log, key, b"v")

    def test_grpc_errors_and_unknown_methods_carry_their_status(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Range(pb.RangeRequest(key=b""), timeout=T)
        self.assertEqual((e.exception.code(), e.exception.details()),
                         (grpc.StatusCode.INVALID_ARGUMENT, "hoardserver: key is not provided"))
        unknown = self.store.channel.unary_unary("/hoardserverpb.KV/NoSuch")
        with self.assertRaises(grpc.RpcError) as e:
            unknown(b"", timeout=T)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_streams_go_both_ways_and_end_at_their_deadline(self):
        watch = self.store.stub("Watch")
        key = b"/one-port/watch/%d" % self.tls
        got = []

        def requests():
            yield pb.WatchRequest(create_request=pb.WatchCreateRequest(key=key))
            # The watch is made before the put below: wait for its answer.
            created.wait(T)
            self.kv.Put(pb.PutRequest(key=key, value=b"1"), timeout=T)
            done.wait(T)

        created, done = threading.Event(), threading.Event()
        stream = watch.Watch(requests(), timeout=3)
        with self.assertRaises(grpc.RpcError) as e:
            for resp in stream:
                if resp.created:
                    created.set()
                got.extend((ev.kv.key, ev.kv.value) for ev in resp.events)
                if got:
                    done.set()
        # The client's deadline reached the server through the split.
        self.assertEqual(e.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertEqual(got, [(key, b"1")])

        lease = self.store.stub("Lease")
        g = lease.LeaseGrant(pb.LeaseGrantRequest(TTL=60), timeout=T)
        answers = list(lease.LeaseKeepAlive(iter([pb.LeaseKeepAliveRequest(ID=g.ID)] * 3), timeout=T))
        self.assertEqual([(a.ID, a.TTL) for a in answers], [(g.ID, 60)] * 3)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, with a literal name."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class PlainOnePortTest(OnePort, unittest.TestCase):
    tls = False


class TLSOnePortTest(OnePort, unittest.TestCase):
    tls = True
    whole = False

    def test_requests_the_relay_cannot_pass_on_get_a_grpc_status(self):
        ok = grpc_frame(pb.RangeRequest(key=b"k"))
        # A call refused for its headers alone is answered before its body
        # is read, and curl 7.88 stalls when the answer's headers and its
        # end come in one read before it has sent its body: those calls
        # send none.
        cases = [
            ("compressed message", [], b"\x01" + ok[1:], 12),
            ("compressed by the call", ["grpc-encoding: gzip"], b"", 12),
            ("ends inside a message", [], ok[:-1], 13),
            ("message past the limit", [], b"\x00\xff\xff\xff\xff", 8),
            ("bad time-out", ["grpc-timeout: soon"], b"", 13),
            ("fine", ["grpc-timeout: 5S"], ok, 0),
        ]
        for name, headers, body, want in cases:
            with self.subTest(name):
                req = os.path.join(self.tmp, "raw.bin")
                with open(req, "wb") as f:
                    f.write(body)
                extra = [a for h in headers for a in ("-H", h)]
                # A JSON request first, so that the call goes over the relay.
                log = self.curl(*self.curl_args(), "-o", "/dev/null", self.store.client_url + "/version", "--next",
                                "-sS", *self.curl_args(), "-o", "/dev/null", "-H", "Content-Type: application/grpc",
                                "-H", "TE: trailers", *extra, "--data-binary", "@" + req,
                                self.store.client_url + "/hoardserverpb.KV/Range")
                self.assertIn("Re-using existing connection", log)
                self.assertRegex(log, r"< grpc-status: %d\r?\n" % want)

    def test_clients_without_the_client_certificate_are_refused(self):
        certs = os.path.join(self.store.state, "certs")
        with open(os.path.join(certs, "hoard-ca.crt"), "rb") as f:
            ca = f.read()
        with grpc.secure_channel(self.store.addr, grpc.ssl_channel_credentials(ca)) as ch:
            kv = pbg.KVStub(ch)
            with self.assertRaises(grpc.RpcError) as e:
                kv.Range(pb.RangeRequest(key=b"k"), timeout=T)
            self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        for path in ("/version", "/v3alpha/kv/range"):
            with self.subTest(path):
                r = subprocess.run(["curl", "-sS", "--http2", "--cacert", os.path.join(certs, "hoard-ca.crt"),
                                    "-d", "{}", self.store.client_url + path], capture_output=True, timeout=30)
                self.assertNotEqual(r.returncode, 0, r.stdout)


class TLSHandoverOnePortTest(OnePort, unittest.TestCase):
    tls = True
    extra = ("hoard.ClientGRPCHandover=true",)


if __name__ == "__main__":
    unittest.main()
