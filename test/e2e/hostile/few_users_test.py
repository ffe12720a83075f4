"""Four ordinary users, each with a bearer token of its own, fill every
share the API server keeps per user at once on the real unicorv binary:

- its read seats (16 here), with gets at a resource version the store has
  not reached, each waiting for it (3 s) on its seat;
- its list turns, with lists at such a version (four made at once, the
  others waiting for a turn);
- its long-running places (8 here) and its part of the answer budget (8 MB
  of 64), with watches of a 9 MB collection it never reads;
- its part of the body budget (32 MiB), with creates of 4 MiB of which it
  sends 3 MiB and then nothing.

Each user meets a bound (429) of the seats, the long-running places and
the bodies. Meanwhile one more ordinary user (a token of its own too) is
answered: its get and list 200, its small create 201 and its watch 200
with the event of a map made after; so are the administrator's and a
component's (the scheduler's own identity) list and create. The users'
waits hold no handler thread: the `api-handler` threads fall below 16."""
import json
import os
import select
import socket
import ssl
import tempfile
import threading
import unittest
import uuid

from lib import bigmaps
from lib import threads
from lib.wait import until

MB = 1 << 20
USERS = ["few-%d" % i for i in range(4)]
FIFTH = "fifth"
SEATS = 16
LONG_RUNNING = 8
NS = "room"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS
SMALL = bigmaps.ViewersTest.SMALL
WAITING_GET = SMALL + "/big-0?resourceVersion=999999999"
WAITING_LIST = SMALL + "?resourceVersion=999999999"
GETTERS, LISTERS = 8, 8
# One more than the long-running places: the last is refused.
WATCHERS = LONG_RUNNING + 1
BODIES, DECLARED, SENT = 12, 4 * MB, 3 * MB
CREATES = "/api/v1/namespaces/small/configmaps"
PACE = 0.05
# Long enough that no unread answer is cut while the test runs.
WRITE_TIMEOUT = 600


def tls(port, ctx, rcvbuf=None):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(60)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname="localhost")


def head(method, path, auth, length=None, expect=False):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost", "Accept: application/json"]
    if auth:
        lines.append("Authorization: Bearer " + auth)
    if length is not None:
        lines += ["Content-Type: application/json", "Content-Length: %d" % length]
    if expect:
        lines.append("Expect: 100-continue")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def status(data):
    return int(data.split(b" ", 2)[1])


class Client:
    """Whom a request is for: a client context and a bearer token (None:
    the context's certificate names the user)."""

    def __init__(self, ctx, token=None):
        self.ctx, self.token = ctx, token

    def get(self, port, path):
        """The status and body of one GET of `path`, read whole."""
        s = tls(port, self.ctx)
        try:
            s.sendall(head("GET", path, self.token)[:-2] + b"Connection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        return status(data), data.partition(b"\r\n\r\n")[2]

    def create(self, port, name, size):
        """A create of a map of `size` bytes whose body goes once the server
        asks for it: the status and the answer's head."""
        body = json.dumps({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name},
                           "data": {"blob": "x" * size}}).encode()
        s = tls(port, self.ctx)
        try:
            s.sendall(head("POST", CREATES, self.token, len(body), expect=True))
            first = bigmaps.read_head(s)
            if not first.startswith(b"HTTP/1.1 100"):
                return status(first), first.decode("latin-1")
            s.sendall(body)
            answer = first.partition(b"\r\n\r\n")[2]
            if b"\r\n\r\n" not in answer:
                answer += bigmaps.read_head(s)
            return status(answer), answer.decode("latin-1")
        finally:
            s.close()


class Load:
    """What one user keeps under way: clients repeating waiting gets and
    lists, watches never read and bodies never finished. `statuses` keeps
    what each kind saw."""

    def __init__(self, port, client):
        self.port, self.client = port, client
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.statuses = {}  # kind -> statuses seen
        self.conns = []
        self.threads = ([threading.Thread(target=self._repeat, args=("get", WAITING_GET), daemon=True)
                         for _ in range(GETTERS)] +
                        [threading.Thread(target=self._repeat, args=("list", WAITING_LIST), daemon=True)
                         for _ in range(LISTERS)])

    def _saw(self, kind, code):
        with self.lock:
            self.statuses.setdefault(kind, []).append(code)

    def _repeat(self, kind, path):
        s = None
        try:
            s = tls(self.port, self.client.ctx)
            while not self.stopping.is_set():
                s.sendall(head("GET", path, self.client.token))
                code = bigmaps.read_answer(s)
                self._saw(kind, code)
                if code == 429:
                    self.stopping.wait(PACE)  # a client's pace between tries, not a wait for the server
        except (OSError, AttributeError, AssertionError):
            pass  # cut at the end
        finally:
            if s:
                s.close()

    def start(self):
        for t in self.threads:
            t.start()
        for _ in range(WATCHERS):
            s = tls(self.port, self.client.ctx, rcvbuf=4096)
            s.sendall(head("GET", WATCH, self.client.token))
            self.conns.append(("watch", s))
        chunk = b" " * SENT
        for _ in range(BODIES):
            s = tls(self.port, self.client.ctx)
            self.conns.append(("body", s))
            try:
                s.sendall(head("POST", CREATES, self.client.token, DECLARED) + chunk)
            except OSError:
                pass  # refused on the way: its answer is read below

    def answered(self):
        """Takes the heads of the watches and bodies answered so far."""
        ready = [s for kind, s in self.conns if (kind, s) not in getattr(self, "_done", set())]
        self._done = getattr(self, "_done", set())
        for s in select.select(ready, [], [], 0)[0] if ready else []:
            kind = next(k for k, c in self.conns if c is s)
            self._done.add((kind, s))
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            self._saw(kind, status(data) if data.startswith(b"HTTP/1.1 ") else 0)

    def saw(self, kind, code):
        with self.lock:
            return code in self.statuses.get(kind, ())

    def stop(self):
        self.stopping.set()
        for _, s in self.conns:
            s.close()
        for t in self.threads:
            t.join(60)


class FewUsersTest(bigmaps.ViewersTest):
    NS, MAPS, MAP_BYTES = NS, 10, 900 * 1024
    USERS = USERS
    VIEWERS = USERS + [FIFTH, "system:corv-scheduler"]
    ANSWER_MB_PER_USER = 8

    @classmethod
    def setUpClass(cls):
        cls.tokens_dir = tempfile.TemporaryDirectory()
        cls.tokens = {u: uuid.uuid4().hex for u in cls.USERS + [FIFTH]}
        path = os.path.join(cls.tokens_dir.name, "tokens.csv")
        with open(path, "w") as f:
            for n, (u, t) in enumerate(cls.tokens.items()):
                f.write("%s,%s,uid-%d\n" % (t, u, n))
        cls.ARGS = ("--extra-config", "apiserver.Authentication.TokenFile.TokenFile=" + path,
                    "--extra-config", "apiserver.GenericServerRunOptions.MaxRequestsInFlight=%d" % SEATS,
                    "--extra-config",
                    "apiserver.GenericServerRunOptions.MaxLongRunningRequestsPerUser=%d" % LONG_RUNNING,
                    "--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMB=64",
                    "--extra-config",
                    "apiserver.GenericServerRunOptions.MaxHeldAnswerMBPerUser=%d" % cls.ANSWER_MB_PER_USER,
                    "--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
        try:
            super().setUpClass()
            bigmaps.bind_view(cls.u, "few-edit", list(cls.VIEWERS), role="edit")
            plain = ssl.create_default_context(cafile=cls.u.cert("ca.crt"))
            plain.maximum_version = ssl.TLSVersion.TLSv1_2
            cls.clients = {u: Client(plain, t) for u, t in cls.tokens.items()}
            until("the edit binding to take",
                  lambda: cls.clients[FIFTH].create(cls.u.port, "probe", 10)[0] == 201, 60)
        except BaseException:
            cls.tokens_dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tokens_dir.cleanup()

    def test_four_users_filling_every_share_leave_one_more_user_answered(self):
        self.fill_and_check_others()

    def fill_and_check_others(self):
        loads = [Load(self.u.port, self.clients[u]) for u in self.USERS]
        try:
            for load in loads:
                load.start()

            def filled():
                for load in loads:
                    load.answered()
                return all(load.saw("get", 429) and load.saw("watch", 429) and load.saw("body", 429)
                           and load.saw("list", 504) for load in loads)
            until("every user to meet its bounds", filled, 180, pause=0.2)
            # The users' loads go on meanwhile, their refusals answered on
            # handler threads that end once idle: under a loaded host the
            # count falls slowly, so the wait is as long as the fill's.
            threads.until_fewer(self.u.proc.pid, "api-handler", 16,
                                "the users' waits to hold no handler thread", timeout=180)
            others = [("one more user", self.clients[FIFTH]),
                      ("the administrator", Client(self.u.context())),
                      ("the scheduler", Client(self.contexts["system:corv-scheduler"]))]
            for n, (who, client) in enumerate(others):
                for path in (SMALL, SMALL + "/big-0"):
                    code, body = client.get(self.u.port, path)
                    self.assertEqual(code, 200, "%s: %s %s" % (who, path, body[:300]))
                code, text = client.create(self.u.port, "small-%d" % n, 100 * 1024)
                self.assertEqual(code, 201, "%s: %s" % (who, text))
            self.assert_watch_gets_event(self.clients[FIFTH])
        finally:
            for load in loads:
                load.stop()

    def assert_watch_gets_event(self, client):
        s = tls(self.u.port, client.ctx)
        try:
            s.sendall(head("GET", SMALL + "?watch=1&resourceVersion=0", client.token))
            data = bigmaps.read_head(s)
            self.assertEqual(status(data), 200, data[:300])
            code, text = self.clients[FIFTH].create(self.u.port, "after", 10)
            self.assertEqual(code, 201, text)
            while b'"name":"after"' not in data:
                chunk = s.recv(1 << 16)
                self.assertTrue(chunk, "the watch ended before the event of the map made after")
                data += chunk
        finally:
            s.close()


class ThirdSharesTest(FewUsersTest):
    """Three users, each of whom may hold a third of the answers users share
    (16 MB of the 48 MB left by the reserve of a 64 MB budget): at their
    parts they fill all of it but the small room, which one more user's
    small answers still find."""
    USERS = USERS[:3]
    VIEWERS = USERS + [FIFTH, "system:corv-scheduler"]
    ANSWER_MB_PER_USER = 16
    test_four_users_filling_every_share_leave_one_more_user_answered = None

    def test_three_users_at_a_third_of_the_answers_leave_one_more_user_answered(self):
        self.fill_and_check_others()


if __name__ == "__main__":
    unittest.main()
