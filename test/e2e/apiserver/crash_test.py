"""SIGKILL at random moments while 16 clients create config maps: every
create answered 201 before the kill is there after the restart.
ROUNDS (default 3) sets the number of kills."""
import os
import random
import threading
import time
import unittest

from lib.apiproc import Unicorv

CLIENTS = 16


class CrashTest(unittest.TestCase):
    def test_acknowledged_creates_survive_kills(self):
        rounds = int(os.environ.get("ROUNDS", "3"))
        u = Unicorv()
        self.addCleanup(u.close)
        acked = []
        lock = threading.Lock()
        for r in range(rounds):
            u.start()
            stop = threading.Event()

            def client(n):
                i = 0
                while not stop.is_set():
                    name = "r%d-c%d-%d" % (r, n, i)
                    i += 1
                    try:
                        s, _ = u.request("POST", "/api/v1/namespaces/default/configmaps",
                                         {"metadata": {"name": name}, "data": {"n": name}})
                    except OSError:
                        return  # the process is gone
                    if s == 201:
                        with lock:
                            acked.append(name)

            u.wait_for("/api/v1/namespaces/default")
            threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
            for t in threads:
                t.start()
            # Kill once some creates are in, at a random moment after that.
            deadline = time.time() + 60
            while len(acked) < (r + 1) * 5 and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(random.uniform(0, 1.5))
            u.kill()
            stop.set()
            for t in threads:
                t.join(60)
        u.start()
        status, body = u.request("GET", "/api/v1/namespaces/default/configmaps")
        self.assertEqual(status, 200)
        stored = {i["metadata"]["name"] for i in body["items"]}
        missing = [n for n in acked if n not in stored]
        self.assertEqual(missing, [], "%d of %d acknowledged creates lost" % (len(missing), len(acked)))
        self.assertGreater(len(acked), 0)
        u.interrupt()


if __name__ == "__main__":
    unittest.main()
