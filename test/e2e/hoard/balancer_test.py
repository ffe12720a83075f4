"""The store's own client over the endpoints of three real members: it pins
one member, goes on through another when the pinned member is killed, and
follows a new endpoint list without reconnecting. What it wrote is checked
through Python's gRPC, from every member."""
import os
import subprocess
import time
import unittest

from hoardcluster import Cluster
from hoardproc import pb

CLIENT = os.environ.get("BALANCED_CLIENT_BIN",
                        os.path.join(os.path.dirname(__file__), "../../../build/test/e2e/hoard/hoard_e2e_balanced_client"))


class BalancedClient:
    def __init__(self, endpoints):
        self.proc = subprocess.Popen([CLIENT] + endpoints, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            raise AssertionError("client did not start: %r" % first)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def put(self, key, value, within=30):
        """Puts, repeating a refused put while the cluster elects a leader;
        answers the revision."""
        deadline = time.time() + within
        while True:
            got = self.ask("put %s %s" % (key, value))
            if got.startswith("ok "):
                return int(got.split()[1])
            if time.time() > deadline:
                raise AssertionError("put %s: %s" % (key, got))
            time.sleep(0.1)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def value_on(m, key):
    got = m.stub("KV").Range(pb.RangeRequest(key=key.encode()), timeout=10)
    return [kv.value.decode() for kv in got.kvs]


class Balancer(unittest.TestCase):
    def test_pinned_member_killed_and_endpoints_replaced(self):
        cluster = Cluster(3).start()
        client = None
        try:
            ms = cluster.members
            client = BalancedClient(["http://" + m.addr for m in ms])
            client.put("bal/first", "1")
            pinned = client.ask("pinned")
            self.assertIn(pinned, [m.addr for m in ms])
            victim = next(m for m in ms if m.addr == pinned)
            victim.kill()

            # The same client goes on through a member still up.
            rev = client.put("bal/after-kill", "2")
            moved = client.ask("pinned")
            self.assertNotEqual(moved, pinned)
            self.assertIn(moved, [m.addr for m in ms if m is not victim])
            self.assertEqual(client.ask("get bal/after-kill"), "ok 2")
            for m in ms:
                if m is not victim:
                    self.assertEqual(value_on(m, "bal/after-kill"), ["2"], "on " + m.name)

            # Re-targeted onto the restarted member alone, the open client
            # sends its calls there.
            victim.start()
            self.assertEqual(client.ask("endpoints http://" + victim.addr), "ok")
            deadline = time.time() + 30
            while client.ask("pinned") != victim.addr:
                self.assertLess(time.time(), deadline, "client never pinned the new endpoint")
                time.sleep(0.05)
            later = client.put("bal/retargeted", "3")
            self.assertGreater(later, rev)
            for m in ms:
                self.assertEqual(value_on(m, "bal/retargeted"), ["3"], "on " + m.name)
            # With its only endpoint gone a put fails (repeated until its
            # 10 s deadline); back up, the client goes on.
            victim.kill()
            got = client.ask("put bal/alone 4")
            self.assertTrue(got.startswith("err "), got)
            victim.start()
            client.put("bal/alone", "5")
            self.assertEqual(value_on(ms[0], "bal/alone"), ["5"])
        finally:
            if client is not None:
                client.close()
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
