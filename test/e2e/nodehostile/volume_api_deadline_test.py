"""Pods whose StorageOS volumes' secrets name an API address that takes the
connection, reads the request and never answers, on the real unicorv
binary (its pods on the test bed's private engine): a loopback TCP address,
and a local socket in the test's temporary directory. The agent's request
ends at its deadline (30 s), the connection closed, and the volume's
operation is tried again later on a new connection. Before, the request
waited for as long as the service kept silent, holding the operation's
thread: the connection stayed open and nothing was asked again."""
import base64
import os
import socket
import threading
import time
import unittest

from lib import node
from lib.node import BUSYBOX
from lib.wait import until

# The request's deadline, and what the wait for its end allows beside it.
DEADLINE = 30
MARGIN = 60


class Silent:
    """Takes each connection, reads what comes and never answers; keeps
    when each connection came and when its client closed it."""

    def __init__(self, path=None):
        if path is None:
            self.sock = socket.create_server(("127.0.0.1", 0), backlog=16)
            self.address = "tcp://127.0.0.1:%d" % self.sock.getsockname()[1]
        else:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.bind(path)
            self.sock.listen(16)
            self.address = "unix://" + path
        self.lock = threading.Lock()
        self.opened, self.closed = [], []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.opened.append(time.monotonic())
            threading.Thread(target=self._read, args=(c,), daemon=True).start()

    def _read(self, c):
        with c:
            try:
                while c.recv(4096):
                    pass
            except OSError:
                pass
        with self.lock:
            self.closed.append(time.monotonic())

    def counts(self):
        with self.lock:
            return len(self.opened), len(self.closed)

    def first(self):
        with self.lock:
            return self.opened[0], (self.closed[0] if self.closed else None)

    def close(self):
        self.sock.close()


class VolumeAPIDeadlineTest(node.BedCase, node.PodCase):
    @classmethod
    def prepare(cls):
        cls.silent = {"tcp": Silent(), "unix": Silent(os.path.join(cls.work.name, "api.sock"))}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for s in getattr(cls, "silent", {}).values():
            s.close()

    def test_a_silent_api_address_is_let_go_at_the_deadline_and_asked_again(self):
        for form, silent in self.silent.items():
            s, b = self.u.request("POST", "/api/v1/namespaces/default/secrets", {
                "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "storage-api-" + form},
                "data": {"apiaddress": base64.b64encode(silent.address.encode()).decode()}})
            self.assertEqual(s, 201, b)
            pod = node.pod_body("volume-" + form,
                                [{"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never",
                                  "command": ["sleep", "3600"],
                                  "volumeMounts": [{"name": "v", "mountPath": "/data"}]}],
                                volumes=[{"name": "v", "storageos": {
                                    "volumeName": "vol-" + form, "secretRef": {"name": "storage-api-" + form}}}])
            node.post(self.u, "/api/v1/namespaces/default/pods", pod)
        for form, silent in self.silent.items():
            with self.subTest(form=form):
                until("the agent's request to the silent address", lambda: silent.counts()[0] >= 1, 120)
                until("the first request let go", lambda: silent.counts()[1] >= 1, DEADLINE + MARGIN)
                opened, closed = silent.first()
                self.assertGreaterEqual(closed - opened, DEADLINE - 1, "let go before its deadline")
                until("the operation asked again", lambda: silent.counts()[0] >= 2, 120)


if __name__ == "__main__":
    unittest.main()
