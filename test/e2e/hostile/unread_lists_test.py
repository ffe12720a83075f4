"""Ten users with the view role each hold four lists of a 3.6 MB collection
unread over HTTP/1.1 (4 KB receive buffers, nothing read) on the real
unicorv binary, within the default answer budget and with a write time-out
longer than the test, so none is refused or cut. The API server has 32
handler threads for everyone; these forty answers must hold none of them:

- every list's answer begins (none waits in the queue for a thread);
- the process's handler threads ("api-handler") fall back to fewer than
  half the pool while the answers stay unread;
- meanwhile the administrator's GET of /metrics and create of a config map,
  and an eleventh view user's small list, are answered;
- once the clients close, the held bytes go back."""
import json
import unittest

from lib import bigmaps, threads
from lib.wait import until

MB = 1 << 20
MAPS = 4
MAP_BYTES = 900 * 1024  # a list of all of them is about 3.6 MB
USERS = ["lister-%d" % i for i in range(10)]
LISTS_PER_USER = 4  # the lists one user may have made at once
HANDLER_THREADS = 32  # the API server's handler pool
# Long enough that nothing held is cut while the test runs.
WRITE_TIMEOUT = 600
NS = "unread"
LIST = "/api/v1/namespaces/%s/configmaps" % NS


def handler_threads(pid):
    return threads.named(pid, "api-handler")


class UnreadListsTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
    NS, MAPS, MAP_BYTES = NS, MAPS, MAP_BYTES
    VIEWERS = USERS + ["eleventh"]

    def test_unread_lists_of_ten_users_hold_no_handler_thread(self):
        conns = []
        try:
            conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, LISTS_PER_USER, LIST)
            try:
                until("every list's answer to begin", lambda: began()[0], 120, pause=0.5)
            except AssertionError:
                raise AssertionError("%d of %d lists began; the process has %d handler threads" %
                                     (began()[1], len(conns), handler_threads(self.u.proc.pid))) from None
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the lists stay unread", 60)
            self.assertGreater(self.held(), 10 * MB, "the lists were not held unread")

            s, text = self.u.request("GET", "/metrics")
            self.assertEqual(s, 200, text)
            s, b = self.u.request("POST", "/api/v1/namespaces/small/configmaps",
                                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "made"}})
            self.assertEqual(s, 201, b)
            status, head, body = bigmaps.answer(self.u.port, self.contexts["eleventh"], self.SMALL)
            self.assertEqual(status, 200, head)
            self.assertEqual(len(json.loads(body)["items"]), 2)
        except BaseException:
            for s in conns:
                s.close()
            raise
        self.closed_and_given_back(conns)


if __name__ == "__main__":
    unittest.main()
