"""The real unicorv binary under 64 clients creating objects with generated
names (Python's standard library, one kept-alive HTTPS connection each):
no create answers a 500 other than the ServerTimeout a generated-name
collision may give (retry after 0), and a SIGINT right after the load
stops every component within the launcher's stop time, with exit status 0."""
import http.client
import json
import os
import threading
import unittest

from lib.apiproc import Unicorv

CLIENTS = 64
CREATES = 40  # each


class LoadThenStop(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        self.addCleanup(self.u.close)
        self.u.start()

    def creates(self, outcomes, lock):
        c = self.u.conn(timeout=60)
        try:
            for i in range(CREATES):
                body = json.dumps({"metadata": {"generateName": "load-"}, "data": {"n": str(i)}})
                c.request("POST", "/api/v1/namespaces/default/configmaps", body=body,
                          headers={"Content-Type": "application/json", "Accept": "application/json"})
                r = c.getresponse()
                text = r.read().decode()
                with lock:
                    outcomes.append((r.status, text))
        finally:
            c.close()

    def test_generated_names_under_load_then_a_clean_sigint(self):
        outcomes, lock = [], threading.Lock()
        clients = [threading.Thread(target=self.creates, args=(outcomes, lock)) for _ in range(CLIENTS)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        self.assertEqual(len(outcomes), CLIENTS * CREATES)
        for status, text in outcomes:
            if status == 201:
                continue
            # The one 500 a create may answer: the collision's ServerTimeout.
            self.assertEqual(status, 500, text)
            s = json.loads(text)
            self.assertEqual((s.get("reason"), s.get("details", {}).get("retryAfterSeconds", 0)),
                             ("ServerTimeout", 0), text)
        names = [json.loads(t)["metadata"]["name"] for s, t in outcomes if s == 201]
        self.assertEqual(len(names), len(set(names)), "a generated name was given twice")
        # Right after the load, every component stops in time.
        self.u.interrupt()
        with open(os.path.join(self.u.state, "stderr.log")) as f:
            log = f.read()
        self.assertNotIn("did not stop in time", log)
        self.assertEqual(self.u.proc.returncode, 0, log[-3000:])


if __name__ == "__main__":
    unittest.main()
