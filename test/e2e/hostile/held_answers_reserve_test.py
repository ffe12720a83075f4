"""Five users with the view role fill what the real unicorv binary holds for
clients that never read their answers, with the API server's default
budget (512 MB, 128 MB per user): each opens 40 HTTP/1.1 connections that
ask for a 36 MB list and read nothing. Their answers together stay within
the three quarters of the budget not kept for administrators and the
cluster's own components (the server's count of held bytes,
apiserver_held_answer_bytes on /metrics), and meanwhile the
administrator's own list of the collection is answered whole within 5 s."""
import json
import re
import select
import socket
import ssl
import time
import unittest

from lib import bigmaps
from lib.wait import until

MB = 1 << 20
TOTAL = 512 * MB
USERS_PART = TOTAL - TOTAL // 4
MAPS = 40
MAP_BYTES = 900 * 1024  # a list of all of them is about 36 MB
LIST_BYTES = MAPS * MAP_BYTES
USERS = ["viewer-%d" % i for i in range(5)]
CONNS_PER_USER = 40
# Long enough that nothing held is cut while the test runs.
WRITE_TIMEOUT = 900
NS = "reserve"
LIST = "/api/v1/namespaces/%s/configmaps" % NS
# Room for small answers (the metrics page, the components' watch events).
SLACK = 4 * MB


class HeldAnswersReserveTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
    NS, MAPS, MAP_BYTES = NS, MAPS, MAP_BYTES
    VIEWERS = USERS

    def silent(self, ctx):
        """A TLS connection with a small receive window that is never read."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(60)
        raw.connect(("127.0.0.1", self.u.port))
        return ctx.wrap_socket(raw, server_hostname="localhost")

    def admin_list(self, deadline):
        """The administrator's list, read whole by `deadline` (monotonic):
        its status and body, or None when the deadline passed first."""
        c = socket.create_connection(("127.0.0.1", self.u.port), timeout=max(0.1, deadline - time.monotonic()))
        s = self.u.context().wrap_socket(c, server_hostname="localhost")
        try:
            s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                       "Connection: close\r\n\r\n" % LIST).encode())
            data = bytearray()
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ssl.SSLError):
            return None
        finally:
            s.close()
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        return int(head.split(b" ", 2)[1]), head, body

    def test_view_users_leave_the_reserve_to_the_administrators_list(self):
        conns = []
        samples = []
        try:
            for u in USERS:
                for _ in range(CONNS_PER_USER):
                    s = self.silent(self.contexts[u])
                    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                               "Connection: close\r\n\r\n" % LIST).encode())
                    conns.append(s)
            answered = set()
            poll = select.poll()
            by_fd = {s.fileno(): s for s in conns}
            for fd in by_fd:
                poll.register(fd, select.POLLIN)

            def all_answered():
                # Readable: the answer began (held, or refused with 429).
                for fd, _ in poll.poll(0):
                    answered.add(fd)
                    poll.unregister(fd)
                samples.append(self.held())
                return len(answered) == len(conns)
            until("every list answered or refused", all_answered, 600)
            samples.append(self.held())
            # The users filled their part: when the last of theirs was
            # refused, no list fitted in what was left of it. What is held
            # falls afterwards as the kernel takes bytes into each socket's
            # send buffer, so the peak is what shows it.
            self.assertGreater(max(samples), USERS_PART - 2 * LIST_BYTES, samples[-10:])
            deadline = time.monotonic() + 5
            tries = []
            while True:
                got = self.admin_list(deadline)
                tries.append(got[0] if got else "no whole answer")
                if got and got[0] == 200:
                    break
                self.assertLess(time.monotonic() + 0.2, deadline, "the administrator's list within 5 s: %r" % tries)
                time.sleep(0.2)  # between tries, as a client heeding Retry-After a little
            status, head, body = got
            length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
            self.assertEqual(len(body), length)
            self.assertEqual(len(json.loads(body)["items"]), MAPS)
            samples.append(self.held())
            self.assertLessEqual(max(samples), USERS_PART + SLACK, samples)
        finally:
            for s in conns:
                s.close()
        until("the held bytes to go back", lambda: self.held() < MB, 120)


if __name__ == "__main__":
    unittest.main()
