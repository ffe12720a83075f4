"""What the suites of this folder share: waiting for a condition with a
deadline, reading an object, and waiting for a claim to be bound."""
import time
import unittest

CLAIMS = "/api/v1/namespaces/default/persistentvolumeclaims"


class ApiCase(unittest.TestCase):
    u = None  # the Unicorv of the test

    def eventually(self, what, fn, timeout=90):
        deadline = time.time() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.time(), deadline, "never: " + what)
            time.sleep(0.2)

    def get(self, path):
        s, b = self.u.request("GET", path)
        return b if s == 200 else None

    def bound_claim(self, name):
        def bound():
            got = self.get(CLAIMS + "/" + name)
            return got if got and got["status"].get("phase") == "Bound" else None
        return self.eventually("claim %s bound" % name, bound)
