"""Ten holders of client certificates of the store's own authority (each
its own name, made by the test with openssl from the state directory's
store authority) open as many TLS connections to the store's client port as
it lets them, on the real unicorv binary, each answering one /health and
then kept open. The port holds at most 1,000 connections in all; a name
holds at most its share of them, a part is kept for the API server's own
identity and the launcher's, and the last part of the rest is for a name
holding little. So the API server's identity and an eleventh name still get
their /health answered, and the API server still answers its
administrator's list. Before, a certificate's share was a quarter of the
port: four names took all 1,000 and every other connection was closed at
once."""
import socket
import ssl
import unittest

from store_port import StorePortCase

HOLDERS = 10
# What one name may try: more than a quarter of the port, which was one's share.
TRIES = 300


def health(port, ctx):
    """A new connection that got /health answered 200 (kept open), or None
    when the port closed it or refused."""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    except OSError:
        return None
    s = raw
    try:
        s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        s.sendall(b"GET /health HTTP/1.1\r\nHost: store\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("closed")
            got += chunk
        if not got.startswith(b"HTTP/1.1 200"):
            raise OSError(got[:80])
        return s
    except (OSError, ssl.SSLError):
        s.close()
        return None


class StoreCertSharesTest(StorePortCase):
    DESCRIPTORS = HOLDERS * TRIES + 1024

    def test_ten_names_holding_connections_leave_the_api_server_and_one_more_theirs(self):
        names = ["holder-%d" % i for i in range(HOLDERS + 1)]
        contexts = {n: self.minted(n) for n in names}
        held = {n: [] for n in names[:HOLDERS]}
        try:
            for n in held:
                for _ in range(TRIES):
                    s = health(self.port, contexts[n])
                    if s is None:
                        break
                    held[n].append(s)
            counts = {n: len(c) for n, c in held.items()}
            print("connections held by name:", counts, "in all", sum(counts.values()))
            for who, ctx in (("the API server's identity", self.apiserver()), ("an eleventh name", contexts[names[-1]])):
                s = health(self.port, ctx)
                print(who, "answered" if s else "refused")
                self.assertIsNotNone(s, "%s's connection was refused (%r)" % (who, counts))
                s.close()
            s, b = self.u.request("GET", "/api/v1/namespaces/default/configmaps")
            self.assertEqual(s, 200, b)
            for n, c in counts.items():
                self.assertLess(c, TRIES // 4, "%s holds more than a name's share" % n)
        finally:
            for conns in held.values():
                for s in conns:
                    s.close()


if __name__ == "__main__":
    unittest.main()
