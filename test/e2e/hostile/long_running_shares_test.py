"""Ten users with the view role each open as many watches as they may (8 a
user here) on the real unicorv binary. Users together hold at most eight
times one user's limit (64), a quarter of it kept for administrators and
the cluster's components, and the last part of what users share for a user
holding few: past that the watches are refused with 429 "on the server"
and Retry-After. Meanwhile the administrator's, the scheduler's identity's
and an eleventh user's watches are each answered 200 and get the event of a
config map made after. Before, the limit was one user's alone, with no
total: the ten users' 80 watches were all let in, and as many users as
came could hold as many streams as their limits added up to."""
import json
import socket
import unittest

from lib import bigmaps

PER_USER = 8
USERS = ["watcher-%d" % i for i in range(10)]
WATCH = bigmaps.ViewersTest.SMALL + "?watch=1"


class Watches:
    def watch(self, ctx):
        """A watch opened on its own connection: (status, head and what came
        after it, the socket)."""
        raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=60)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n" % WATCH).encode())
        data = bigmaps.read_head(s)
        return int(data.split(b" ", 2)[1]), data, s

    def event_named(self, s, rest, name):
        """Reads `s` until the event of the config map `name` came."""
        got = rest
        while ('"name":"%s"' % name).encode() not in got:
            chunk = s.recv(1 << 16)
            self.assertTrue(chunk, "the watch ended before the event of %s: %r" % (name, got[-300:]))
            got += chunk


class LongRunningSharesTest(Watches, bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.MaxLongRunningRequestsPerUser=%d" % PER_USER)
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_users_together_leave_the_others_their_watches(self):
        socks = []
        try:
            admitted, refusals = {}, []
            for u in USERS:
                admitted[u] = 0
                for _ in range(PER_USER):
                    status, data, s = self.watch(self.contexts[u])
                    if status == 200:
                        admitted[u] += 1
                        socks.append((s, data.partition(b"\r\n\r\n")[2]))
                        continue
                    self.assertEqual(status, 429, data[:300])
                    self.assertRegex(data.decode("latin-1"), r"(?i)\r\nRetry-After: 1\r\n")
                    refusals.append(data)
                    s.close()
            self.assertLessEqual(sum(admitted.values()), 48, admitted)
            self.assertTrue(any(b"on the server" in r for r in refusals), refusals[:1])
            self.assertTrue(all(n > 0 for n in admitted.values()), admitted)
            others = []
            for who, ctx in self.others():
                status, data, s = self.watch(ctx)
                socks.append((s, b""))
                self.assertEqual(status, 200, (who, data[:300]))
                others.append((who, s, data.partition(b"\r\n\r\n")[2]))
            s, b = self.u.request("POST", "/api/v1/namespaces/small/configmaps",
                                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "after"}})
            self.assertEqual(s, 201, json.dumps(b))
            for who, s, rest in others:
                self.event_named(s, rest, "after")
            self.event_named(socks[0][0], socks[0][1], "after")
        finally:
            for s, _ in socks:
                s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


class LongRunningBesideComponentsTest(Watches, bigmaps.ViewersTest):
    """The users fill what they share; then the scheduler's identity opens
    twelve watches of the sixteen kept for the cluster's own: those take no
    room of the users', and an eleventh user's one watch still finds the
    last part of theirs. Before, every holding counted against the users'
    part alike and that watch got 429."""
    ARGS = LongRunningSharesTest.ARGS
    VIEWERS = USERS + ["eleventh", "system:corv-scheduler"]

    def test_with_components_at_work_within_their_part_an_eleventh_still_gets_its_watch(self):
        socks = []
        try:
            for u in USERS:
                for _ in range(PER_USER):
                    status, data, s = self.watch(self.contexts[u])
                    socks.append(s)
                    if status != 200:
                        self.assertEqual(status, 429, data[:300])
                        break
            for i in range(12):
                status, data, s = self.watch(self.contexts["system:corv-scheduler"])
                socks.append(s)
                self.assertEqual(status, 200, ("the scheduler's watch", i, data[:300]))
            status, data, s = self.watch(self.contexts["eleventh"])
            socks.append(s)
            self.assertEqual(status, 200, ("an eleventh user's watch", data[:300]))
        finally:
            for s in socks:
                s.close()


if __name__ == "__main__":
    unittest.main()
