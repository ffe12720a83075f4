"""Four addresses without credentials open as many idle TLS connections to
the API server as it lets them, on the real unicorv binary at 4,096
descriptors: together they could take every descriptor of the process.
Meanwhile an administrator's new connection, the scheduler's identity's and
a fifth address's are each served: the API server holds at most half its
descriptors in connections, at most half of those of one address, and
keeps the last part of them for an address holding little. The process is left with
descriptors for its own work (it answers on its other ports too)."""
import os
import socket
import ssl
import unittest

from lib import bigmaps

OPEN_FILES = 4096
ATTACKERS = ["127.0.0.%d" % i for i in range(2, 6)]
FIFTH = "127.0.0.6"
SMALL = bigmaps.ViewersTest.SMALL


def connect(port, ctx, source):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    try:
        return ctx.wrap_socket(raw, server_hostname="localhost")
    except BaseException:
        raw.close()
        raise


class ConnsByAddressTest(bigmaps.ViewersTest):
    VIEWERS = ["fifth", "system:corv-scheduler"]
    WRAP = ("prlimit", "--nofile=%d:%d" % (OPEN_FILES, OPEN_FILES), "--")

    def test_four_addresses_holding_connections_leave_others_theirs(self):
        pid = self.u.proc.pid
        anonymous = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        held = {a: [] for a in ATTACKERS}
        try:
            for a in ATTACKERS:
                # Until the server closes one at once, or they would hold
                # every descriptor.
                for _ in range(OPEN_FILES):
                    try:
                        held[a].append(connect(self.u.port, anonymous, a))
                    except (OSError, ssl.SSLError):
                        break
            fds = len(os.listdir("/proc/%d/fd" % pid))
            self.assertLess(fds, OPEN_FILES * 3 // 4, "descriptors of the process: %r" %
                            {a: len(c) for a, c in held.items()})
            for a, conns in held.items():
                self.assertLessEqual(len(conns), OPEN_FILES // 4, a)
            for who, ctx, source in (("the administrator", self.u.context(), "127.0.0.1"),
                                     ("the scheduler", self.contexts["system:corv-scheduler"], "127.0.0.1"),
                                     ("a fifth address", self.contexts["fifth"], FIFTH)):
                self.assertEqual(bigmaps.answer(self.u.port, ctx, SMALL, source)[0], 200, who)
        finally:
            for conns in held.values():
                for s in conns:
                    s.close()


if __name__ == "__main__":
    unittest.main()
