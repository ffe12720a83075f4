"""Acknowledged writes survive SIGKILL of the real store.

Each round starts the store on the same directory, lets many concurrent
clients write, kills the process at a random moment, restarts it and reads
back every write acknowledged before the kill, with its value and revision.
No revision may ever be answered for two different writes: a store that lost
acknowledged entries would hand their revisions out again.

ROUNDS (default 20) sets the number of rounds; SEED makes a run repeatable.
"""
import os
import random
import signal
import threading
import time
import unittest

from hoardproc import Store, grpc, pb, pbg

ROUNDS = int(os.environ.get("ROUNDS", "20"))
SEED = int(os.environ.get("SEED", str(time.time_ns() % 1000000)))
CHANNELS = 4
WRITERS_PER_CHANNEL = 8
SHARED_KEYS = 8  # keys every writer overwrites, so revisions are checked on history too


class CrashTest(unittest.TestCase):
    def test_acknowledged_writes_survive_sigkill(self):
        rng = random.Random(SEED)
        print("crash test: seed %d, %d rounds" % (SEED, ROUNDS), flush=True)
        store = Store(tls=True)
        by_rev = {}      # revision -> (key, value) of every acknowledged write
        acked = []       # (key, value, revision), all rounds
        round_acked = []
        try:
            for rnd in range(ROUNDS):
                store.start()
                if rnd > 0:
                    self.verify(store, acked, round_acked, rnd, rng)
                round_acked = self.write_until_killed(store, rnd, rng.uniform(0.0, 0.6), rng)
                for key, value, rev in round_acked:
                    prev = by_rev.setdefault(rev, (key, value))
                    self.assertEqual(prev, (key, value),
                                     "round %d: revision %d answered for two writes (seed %d)" % (rnd, rev, SEED))
                acked += round_acked
            store.start()
            self.verify(store, acked, round_acked, ROUNDS, rng)
            print("crash test: %d acknowledged writes checked" % len(acked), flush=True)
            self.assertGreater(len(acked), ROUNDS)  # the rounds did write
            self.assertEqual(store.stop(), 0)
        finally:
            store.kill()
            store.remove()

    def write_until_killed(self, store, rnd, delay, rng):
        acked = []
        lock = threading.Lock()
        stop = threading.Event()
        channels = [store.new_channel() for _ in range(CHANNELS)]
        seeds = [rng.random() for _ in range(CHANNELS * WRITERS_PER_CHANNEL)]

        def writer(w):
            stub = pbg.KVStub(channels[w % CHANNELS])
            r = random.Random(seeds[w])
            seq = 0
            while not stop.is_set():
                if r.random() < 0.2:
                    key = b"/crash/shared/%d" % r.randrange(SHARED_KEYS)
                else:
                    key = b"/crash/r%d/w%d/%d" % (rnd, w, seq)
                value = b"r%d-w%d-s%d" % (rnd, w, seq)
                seq += 1
                try:
                    resp = stub.Put(pb.PutRequest(key=key, value=value), timeout=5)
                except grpc.RpcError:
                    if stop.is_set():
                        return
                    continue
                with lock:
                    acked.append((key, value, resp.header.revision))

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(CHANNELS * WRITERS_PER_CHANNEL)]
        for t in threads:
            t.start()
        time.sleep(delay)
        store.proc.send_signal(signal.SIGKILL)
        stop.set()
        with lock:
            snapshot = list(acked)  # only what was acknowledged before the kill
        for t in threads:
            t.join()
        for c in channels:
            c.close()
        store.kill()  # reaps the process
        return snapshot

    def verify(self, store, acked, last_round, rnd, rng):
        kv = store.stub("KV")
        msg = "after kill %d (seed %d)" % (rnd, SEED)
        latest = {}
        for key, value, rev in acked:
            if rev > latest.get(key, (0, b""))[0]:
                latest[key] = (rev, value)
        # One range over everything written answers the newest record of each key.
        got = kv.Range(pb.RangeRequest(key=b"/crash/", range_end=b"/crash0"), timeout=30)
        have = {x.key: (x.mod_revision, x.value) for x in got.kvs}
        for key, (rev, value) in latest.items():
            self.assertIn(key, have, msg)
            hrev, hval = have[key]
            if key.startswith(b"/crash/shared/"):
                # An unacknowledged later write may have landed; never an older one.
                self.assertGreaterEqual(hrev, rev, msg + " key %r" % key)
            else:
                self.assertEqual((hrev, hval), (rev, value), msg + " key %r" % key)
        # Overwritten keys: each acknowledged version is in the history at its
        # revision (every one of the last round, a sample of the older ones).
        older = acked[:len(acked) - len(last_round)]
        for key, value, rev in last_round + rng.sample(older, min(len(older), 50)):
            if key.startswith(b"/crash/shared/"):
                r = kv.Range(pb.RangeRequest(key=key, revision=rev), timeout=10)
                self.assertEqual([(x.mod_revision, x.value) for x in r.kvs], [(rev, value)], msg + " key %r" % key)


if __name__ == "__main__":
    unittest.main()
