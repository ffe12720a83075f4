"""The node test bed through its Python helper: a container of the busybox
image run over the engine's socket, NAT rules inside a namespace, and the
host as it was afterwards."""
import os
import socket
import unittest

from lib import nodebed


class EngineTest(unittest.TestCase):
    def test_runs_busybox_and_leaves_the_host_as_it_was(self):
        before = nodebed.host_snapshot()
        with nodebed.Engine() as engine:
            self.assertEqual(engine.images, {"busybox": "unicorv.local/busybox:1.35",
                                             "pause": "unicorv.local/pause-amd64:3.0"})
            self.assertEqual(engine.run_container(["echo", "hi"]), (0, b"hi\n", b""))
            self.assertEqual(engine.run_container(["sh", "-c", "echo oops >&2; exit 3"]), (3, b"", b"oops\n"))
            # No network: only loopback inside the container.
            code, out, _ = engine.run_container(["ls", "/sys/class/net"])
            self.assertEqual((code, out), (0, b"lo\n"))
            self.assertEqual(engine.request("GET", "/containers/json?all=1"), (200, b"[]\n"))
            d = engine.info["dir"]
        self.assertFalse(os.path.exists(d))
        self.assertEqual(before, nodebed.host_snapshot())

    def test_one_engine_per_suite(self):
        self.assertIs(nodebed.shared_engine(), nodebed.shared_engine())
        self.assertEqual(nodebed.shared_engine().request("GET", "/_ping"), (200, b"OK"))

    def test_an_engine_that_cannot_start_says_why(self):
        with self.assertRaisesRegex(nodebed.BedError, "(?s)did not start.*/nonexistent/dockerd"):
            nodebed.Engine(images=False, dockerd="/nonexistent/dockerd")


class NetNsTest(unittest.TestCase):
    def test_nat_rules_made_inside_stay_inside(self):
        before = nodebed.host_snapshot()
        with nodebed.NetNs() as ns:
            ns.run(["iptables", "-w", "-t", "nat", "-N", "CORV-TEST"])
            ns.run(["iptables", "-w", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "10.200.0.10",
                    "--dport", "80", "-j", "CORV-TEST"])
            ns.run(["iptables", "-w", "-t", "nat", "-A", "CORV-TEST", "-p", "tcp", "-j", "DNAT",
                    "--to-destination", "%s:8080" % ns.veth_address])
            saved = ns.run(["iptables-save", "-t", "nat"]).stdout
            self.assertIn(":CORV-TEST - [0:0]", saved)
            self.assertIn("-A CORV-TEST -p tcp -j DNAT --to-destination 10.200.0.2:8080", saved)
            self.assertEqual(before, nodebed.host_snapshot())
            # The rule works: a connection to the service address reaches a
            # listener on the veth address, all inside the namespace.
            with ns.entered():
                server = socket.socket()
                server.bind((ns.veth_address, 8080))
                server.listen()
                client = socket.create_connection(("10.200.0.10", 80), timeout=30)
            conn, _ = server.accept()
            client.sendall(b"ping")
            self.assertEqual(conn.recv(4), b"ping")
            for s in (conn, client, server):
                s.close()
        self.assertEqual(before, nodebed.host_snapshot())


if __name__ == "__main__":
    unittest.main()
