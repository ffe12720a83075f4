"""Pods on an engine set up otherwise than the launcher's defaults: a log
driver that writes no files the node agent reads (the "local" driver), so
logs are read through the engine (whole, the last lines, with time stamps,
followed); and commands in containers run through the host's nsenter."""
import json
import re
import subprocess
import unittest

from lib import realnode
from lib.realnode import container, pod_body
from lib.wait import until

NS = "/api/v1/namespaces/default/"


class EngineOptions(realnode.ClusterCase, unittest.TestCase):
    LOG_DRIVER = "local"
    EXTRA_CONFIG = ["corvlet.DockerExecHandlerName=nsenter"]

    def test_logs_are_read_from_the_engine(self):
        status, body = self.c.bed.request("GET", "/info")
        self.assertEqual((status, json.loads(body)["LoggingDriver"]), (200, "local"))
        # The engine orders lines of its two streams as it likes: the error
        # line comes before the others are written.
        self.create_pod(pod_body("teller", [container(
            "app", "echo zero >&2; until [ -f /tmp/more ]; do sleep 0.1; done; echo one; echo two; "
                   "until [ -f /tmp/go ]; do sleep 0.1; done; echo three; exec sleep 3600")]))
        self.running("teller")
        until("the error line in the log", lambda: self.logs("teller") == "zero\n")
        self.sh("teller", "touch /tmp/more")
        until("the three lines in the log", lambda: self.logs("teller") == "zero\none\ntwo\n")
        self.assertEqual(self.logs("teller", extra="&tailLines=1"), "two\n")
        stamped = self.logs("teller", extra="&timestamps=true").splitlines()
        self.assertEqual(len(stamped), 3, stamped)
        for line, text in zip(stamped, ["zero", "one", "two"]):
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z " + re.escape(text) + "$")

        follow = subprocess.Popen(
            ["curl", "-sSN", "--max-time", "120", "--cacert", self.c.cert("ca.crt"),
             "--cert", self.c.cert("apiserver.crt"), "--key", self.c.cert("apiserver.key"),
             "https://localhost:%d%spods/teller/log?follow=true&tailLines=1" % (realnode.API_PORT, NS)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(follow.stdout.readline(), "two\n", follow.stderr.read() if follow.poll() else "")
            self.sh("teller", "touch /tmp/go")
            self.assertEqual(follow.stdout.readline(), "three\n")
        finally:
            follow.kill()
            follow.communicate()

    def test_exec_through_nsenter(self):
        self.create_pod(pod_body("entered", [dict(container(
            "app", "echo inside > /tmp/marker; exec sleep 3600"), env=[{"name": "GREETING", "value": "hi there"}])]))
        self.running("entered")
        until("the marker", lambda: self.exec_ws("entered", "app", ["cat", "/tmp/marker"])[0] == b"inside\n")
        # The container's file system, host name and configured environment,
        # with the node agent's capabilities (those of this test's user), not
        # the container's.
        out, err, status = self.exec_ws("entered", "app", ["sh", "-c", 'echo "$(hostname)/$GREETING"'])
        self.assertEqual((out, (status or {}).get("status")), (b"entered/hi there\n", "Success"), err)
        caps = lambda text: [l for l in text.splitlines() if l.startswith("CapEff:")]  # noqa: E731
        with open("/proc/self/status") as f:
            own = caps(f.read())
        self.assertEqual(caps(self.sh("entered", "cat /proc/self/status")), own)
        out, status = self.exec_spdy("entered", "app", ["sh", "-c", "cat; echo end; exit 7"], stdin=b"in ")
        self.assertEqual(out, b"in end\n")
        self.assertEqual(status["details"]["causes"], [{"reason": "ExitCode", "message": "7"}])


if __name__ == "__main__":
    unittest.main()
