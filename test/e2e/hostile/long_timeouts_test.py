"""Writes with the longest time-outs a request may name, on the real unicorv
binary: `?timeout=` of the largest durations there are (a nanosecond short
of 2^63, written in nanoseconds and in hours, minutes and seconds). Each
create, update, patch, delete and collection delete is answered with what
it did, and the process goes on serving. Before, the write's deadline was
the clock's now plus the time-out, past what the clock's durations hold:
the sum overflowed (the sanitized binary ended at the first such create;
a plain one would have had a deadline in the past)."""
import http.client
import json
import unittest

from lib.apiproc import ServerCase

NS = "long-timeouts"
MAPS = "/api/v1/namespaces/%s/configmaps" % NS
# The largest durations a time-out can be written as, and one just short.
TIMEOUTS = ["9223372036854775807ns", "2562047h47m16.854775807s", "2562047h"]


def config_map(name, value):
    return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name}, "data": {"a": value}}


class LongTimeoutsTest(ServerCase):
    @classmethod
    def prepare(cls, u):
        u.namespace(NS)

    def send(self, method, path, body, ctype="application/json"):
        c = self.u.conn()
        try:
            c.request(method, path, json.dumps(body) if body is not None else None,
                      {"Content-Type": ctype, "Accept": "application/json"})
            r = c.getresponse()
            return r.status, r.read()[:300]
        except (OSError, http.client.HTTPException) as e:
            return None, "%r; the process %s" % (e, "ended" if self.u.proc.poll() is not None else "runs")
        finally:
            c.close()

    def test_writes_with_the_longest_time_outs_are_answered(self):
        for n, timeout in enumerate(TIMEOUTS):
            name = "m%d" % n
            one = "%s/%s?timeout=%s" % (MAPS, name, timeout)
            cases = [
                ("create", "POST", "%s?timeout=%s" % (MAPS, timeout), config_map(name, "1"), "application/json", 201),
                ("update", "PUT", one, config_map(name, "2"), "application/json", 200),
                ("patch", "PATCH", one, {"data": {"a": "3"}}, "application/merge-patch+json", 200),
                ("delete", "DELETE", one, None, "application/json", 200),
                ("collection delete", "DELETE", "%s?timeout=%s" % (MAPS, timeout), None, "application/json", 200),
            ]
            for what, method, path, body, ctype, want in cases:
                with self.subTest(timeout=timeout, write=what):
                    status, answer = self.send(method, path, body, ctype)
                    self.assertEqual(status, want, answer)
        s, b = self.u.request("GET", "/version")
        self.assertEqual(s, 200, b)


if __name__ == "__main__":
    unittest.main()
