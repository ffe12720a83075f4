"""Four addresses without credentials each begin 1,250 TLS handshakes with
the API server on the real unicorv binary (at 20,000 descriptors, within
what the server lets an address hold) and stop after their hello, which costs the server
some 55 KB each. Within the server's handshake time-out (10 s) the process
holds at most 4,096 of them, whatever its descriptors: those waiting longest
are closed as newer ones come, and an administrator's request on a new
connection is answered meanwhile."""
import os
import resource
import socket
import ssl
import time
import unittest

from lib.apiproc import Unicorv

OPEN_FILES = 20000
ATTACKERS = ["127.0.0.%d" % i for i in range(2, 6)]
PER_ADDRESS = 1250
HANDSHAKES = 4096
# What the process opens beside them meanwhile: its components still
# connecting after the start (more of them on a loaded machine). Without the
# bound all 5,000 stay, past 4,096 and this.
OTHERS = 512
# Under the server's handshake time-out: the stalled ones are still there
# unless the bound ended them.
WITHIN = 8


def hello():
    """The first flight of a TLS client, as bytes."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class StalledHandshakesTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = len(ATTACKERS) * PER_ADDRESS + 256
        if hard < OPEN_FILES or (soft < need and hard < need):
            self.skipTest("needs %d descriptors here and %d for the server" % (need, OPEN_FILES))
        if soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.u = Unicorv()
        self.u.wrap = ["prlimit", "--nofile=%d:%d" % (OPEN_FILES, OPEN_FILES), "--"]
        self.addCleanup(self.u.close)
        self.u.start()

    def test_stalled_handshakes_are_held_to_their_bound(self):
        pid = self.u.proc.pid
        before = len(os.listdir("/proc/%d/fd" % pid))
        first = hello()
        held = []
        try:
            start = time.monotonic()
            for a in ATTACKERS:
                for _ in range(PER_ADDRESS):
                    s = socket.create_connection(("127.0.0.1", self.u.port), timeout=10, source_address=(a, 0))
                    held.append(s)
                    try:
                        s.sendall(first)
                    except OSError:
                        pass  # ended already for a newer one
            status, _ = self.u.request("GET", "/api/v1/namespaces/default")
            fds = len(os.listdir("/proc/%d/fd" % pid))
            if time.monotonic() - start > WITHIN:
                self.skipTest("too slow to open them within the handshake time-out")
            self.assertEqual(status, 200)
            self.assertLessEqual(fds - before, HANDSHAKES + OTHERS,
                                 "descriptors over the %d before, for %d stalled handshakes" % (before, len(held)))
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
