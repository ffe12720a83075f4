"""End-to-end tests of the launcher: the real unicorv binary on a temporary state directory."""
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("UNICORV_BIN", os.path.join(os.path.dirname(__file__), "../../../build/unicorv"))
from lib.ports import corvlet_args, reserve_port

# The supervised components, in the order the launcher registers and starts them.
COMPONENTS = ["apiserver", "controller-manager", "scheduler", "corvlet", "proxy", "storage-provisioner"]


def run(*args, timeout=60):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout)


def x509(path, *fields):
    out = subprocess.run(["openssl", "x509", "-noout", "-in", path, *fields],
                         capture_output=True, text=True, check=True)
    return out.stdout


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="unicorv-e2e-")
        # The store's ports, kept across restarts on the same directory.
        self.client = "https://127.0.0.1:%d" % reserve_port()
        self.peer = "http://127.0.0.1:%d" % reserve_port()
        self.api_port = reserve_port()
        self.cm_port = reserve_port()
        self.scheduler_port = reserve_port()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.state])

    def start(self, *args):
        """Starts unicorv with its store on ports of this test; returns the process."""
        return subprocess.Popen(self.start_args(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def start_args(self, *args):
        store = []
        for kv in ["LCUrls=" + self.client, "ACUrls=" + self.client, "LPUrls=" + self.peer,
                   "APUrls=" + self.peer, "InitialCluster=default=" + self.peer]:
            store += ["--extra-config", "hoard." + kv]
        # The API server on a port of this test too.
        store += ["--apiserver-port", str(self.api_port)]
        store += ["--extra-config", "controller-manager.Port=%d" % self.cm_port]
        store += ["--extra-config", "scheduler.Port=%d" % self.scheduler_port, *corvlet_args()]
        return [BIN, "--unicorv-directory", self.state, *store, *args]

    def test_version_wins_and_creates_nothing(self):
        r = run("--show-version", "--host-ip", "--unicorv-directory", self.state)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "unicorv version: v0.22.0\n")
        self.assertEqual(os.listdir(self.state), [])

    def test_version_flag_prints_the_version_and_quits(self):
        for args in (["--version"], ["--version=true"], ["--version=raw"], ["--version", "--host-ip"]):
            with self.subTest(args=args):
                r = run(*args, "--unicorv-directory", self.state)
                self.assertEqual((r.returncode, r.stdout), (0, "unicorv version: v0.22.0\n"), r.stderr)
                self.assertEqual(os.listdir(self.state), [])
        r = run("--version=false", "--host-ip", "--unicorv-directory", self.state)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("unicorv host ip:  "), r.stdout)
        r = run("--version=maybe")
        self.assertEqual(r.returncode, 2)
        self.assertIn('parsing "maybe": invalid syntax', r.stderr)
        # The help names the flag as it is typed.
        usage = run("--help")
        self.assertEqual(usage.returncode, 0)
        self.assertRegex(usage.stdout, r"\n  --version version +Print version information and quit\n")

    def test_admission_plugin_options_are_part_of_the_command_line(self):
        r = run("--default-not-ready-toleration-seconds", "60", "--default-unreachable-toleration-seconds=120",
                "--ir-data-source", "influxdb", "--ir-percentile", "99", "--ir-namespace-only",
                "--ir-influxdb-host", "localhost:8086", "--ir-user", "u", "--ir-password", "p", "--ir-dbname", "db",
                "--ir-hawkular", "http://localhost:1", "--show-version")
        self.assertEqual((r.returncode, r.stdout), (0, "unicorv version: v0.22.0\n"), r.stderr)
        r = run("--default-not-ready-toleration-seconds", "soon")
        self.assertEqual(r.returncode, 2)
        self.assertIn("soon", r.stderr)

    def test_host_ip_line(self):
        r = run("--host-ip", "--unicorv-directory", self.state)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("unicorv host ip:  "), r.stdout)
        self.assertEqual(os.listdir(self.state), [])

    def test_flag_errors_exit_2(self):
        cases = [
            (["--extra-config", "apiserver=1"],
             "Invalid value for ExtraOption flag. Value must contain at least one period: apiserver=1"),
            (["--extra-config", "apiserver.x"],
             "Invalid value for ExtraOption flag. Value must contain one equal sign: apiserver.x"),
            (["--no-such-flag"], "no-such-flag"),
            (["--apiserver-port", "eighty"], "eighty"),
            (["--dns-ip", "10.0.0"], "10.0.0"),
            # The load-balancer source ranges are one list, given once.
            (["--cloud-provider-gce-lb-src-cidrs", "10.0.0.0/8", "--cloud-provider-gce-lb-src-cidrs", "10.1.0.0/16"],
             "GCE LB CIDRS have already been set"),
            (["--cloud-provider-gce-lb-src-cidrs", "10.0.0.0/8,10.1.0.0"], "10.1.0.0"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(text, r.stderr)

    def test_image_credential_options_are_accepted_and_the_key_file_one_is_hidden(self):
        r = run("--google-json-key", os.path.join(self.state, "sa.json"),
                "--azure-container-registry-config", os.path.join(self.state, "azure.json"), "--show-version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "unicorv version: v0.22.0\n")
        usage = run("--help")
        self.assertEqual(usage.returncode, 0)
        self.assertIn("--azure-container-registry-config", usage.stdout)
        self.assertNotIn("google-json-key", usage.stdout)

    def test_bad_address_in_extra_config_is_refused_and_the_api_server_still_starts(self):
        """An entry that names an address member with a value that is no
        address is a warning; the API server keeps the launcher's setting
        and becomes ready instead of failing at every restart."""
        log_path = os.path.join(self.state, "stderr.log")
        log = open(log_path, "w")
        self.addCleanup(log.close)
        p = subprocess.Popen(self.start_args("--extra-config", "apiserver.SecureServing.BindAddress=300.1.2.3"),
                             stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            out = self.wait_for(p, "apiserver is ready!\n", timeout=120)
            self.assertNotIn("apiserver: Exit with error: ", out)
        finally:
            p.send_signal(signal.SIGINT)
            rest, _ = p.communicate(timeout=90)
        self.assertIn("Shutting down...\n", rest)
        with open(log_path) as f:
            self.assertIn("Unable to set SecureServing.BindAddress to 300.1.2.3. Error: "
                          "Error converting input 300.1.2.3 to an IP.", f.read())

    def test_a_taken_health_port_ends_the_launcher_with_its_address(self):
        """The controller manager's and the scheduler's health port held by
        another program: the component is never reported ready, and the
        launcher ends by itself, non-zero, its last line naming the
        address."""
        for component, attr in [("controller-manager", "cm_port"), ("scheduler", "scheduler_port")]:
            with self.subTest(component=component):
                taken = socket.socket()
                taken.bind(("127.0.0.1", 0))
                taken.listen(16)
                self.addCleanup(taken.close)
                setattr(self, attr, taken.getsockname()[1])
                p = subprocess.Popen(self.start_args(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                try:
                    out, _ = p.communicate(timeout=180)
                except subprocess.TimeoutExpired:
                    p.kill()
                    out, _ = p.communicate()
                    self.fail("unicorv went on with its port taken: %r" % out[-4000:])
                self.assertGreater(p.returncode, 0, out[-4000:])
                self.assertIn("Starting %s...\n" % component, out)
                self.assertNotIn("%s is ready!" % component, out)
                self.assertIn("127.0.0.1:%d" % getattr(self, attr), out.rstrip("\n").split("\n")[-1], out[-4000:])
                setattr(self, attr, reserve_port())

    def test_help_lists_the_load_balancer_source_ranges_with_their_defaults(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        at = r.stdout.find("--cloud-provider-gce-lb-src-cidrs")
        self.assertGreaterEqual(at, 0, r.stdout)
        entry = r.stdout[at:at + 400]
        self.assertIn("130.211.0.0/22,209.85.152.0/22,209.85.204.0/22,35.191.0.0/16", entry)
        self.assertIn("CIDRS opened in GCE firewall for LB traffic proxy & health checks", " ".join(entry.split()))
        r = run("--cloud-provider-gce-lb-src-cidrs", "10.0.0.1/8", "--show-version")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_help_names_the_defaults_that_are_on(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        entries = {}
        for flag in ("--generate-certs", "--runtime-config"):
            at = r.stdout.find("  %s " % flag)
            self.assertGreaterEqual(at, 0, r.stdout)
            end = r.stdout.find("\n  -", at + 1)
            entries[flag] = " ".join(r.stdout[at:end].split())
        self.assertIn("certificates (default true)", entries["--generate-certs"])
        self.assertIn("--runtime-config TEXT=api/all=true", entries["--runtime-config"])

    def test_certificates_then_reuse_then_shutdown(self):
        p = self.start()
        out = self.wait_for(p, "unicorv host ip address: ")
        certs = os.path.join(self.state, "certs")
        modes = {f: stat.S_IMODE(os.stat(os.path.join(certs, f)).st_mode) for f in os.listdir(certs)}
        pairs = ["ca", "apiserver", "corvlet", "hoard-ca", "hoard-server", "hoard-apiserver-client", "hoard-client",
                 "hoard-peer-ca", "hoard-peer"]
        self.assertEqual(modes, {**{p + ".crt": 0o644 for p in pairs}, **{p + ".key": 0o600 for p in pairs}})
        ca, srv = os.path.join(certs, "ca.crt"), os.path.join(certs, "apiserver.crt")
        self.assertIn("serial=01", x509(ca, "-serial"))
        self.assertIn("serial=02", x509(srv, "-serial"))
        self.assertIn("CN = tinycorvCA", x509(ca, "-subject"))
        self.assertIn("O = system:masters, CN = tinycorv", x509(srv, "-subject"))
        san = x509(srv, "-ext", "subjectAltName")
        for name in ["DNS:corvane.default.svc.cluster.local", "DNS:corvane.default.svc", "DNS:corvane.default",
                     "DNS:corvane", "DNS:localhost", "IP Address:10.0.0.1", "IP Address:127.0.0.1"]:
            self.assertIn(name, san)
        verify = subprocess.run(["openssl", "verify", "-CAfile", ca, srv], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Creating CA cert", out)
        self.interrupt(p)

        before = open(srv).read()
        p = self.start()
        out = self.wait_for(p, "unicorv host ip address: ")
        self.assertIn("Using these existing CA certs:  ", out)
        self.assertIn("Using these existing certs:  ", out)
        self.assertEqual(open(srv).read(), before)
        self.interrupt(p)

    def test_unknown_feature_gate_is_reported_and_start_up_goes_on(self):
        p = self.start("--feature-gates", "NoSuchGate=true")
        out = self.wait_for(p, "unicorv host ip address: ")
        self.interrupt(p)
        # No line end after the error: the host address line follows on the same line.
        self.assertRegex(out, r"Error setting feature gates: [^\n]*NoSuchGate[^\n]*unicorv host ip address: ")

    def test_expired_serving_certificate_is_remade(self):
        certs = os.path.join(self.state, "certs")
        os.makedirs(certs)
        ca_key, ca = os.path.join(certs, "ca.key"), os.path.join(certs, "ca.crt")
        key, crt = os.path.join(certs, "apiserver.key"), os.path.join(certs, "apiserver.crt")
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", ca_key, "2048"], check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-key", ca_key, "-out", ca, "-subj", "/CN=tinycorvCA",
                        "-days", "30"], check=True, capture_output=True)
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", key, "2048"], check=True, capture_output=True)
        # Signed by the authority, but already expired.
        subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=tinycorv", "-out", crt + ".csr"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", crt + ".csr", "-CA", ca, "-CAkey", ca_key,
                        "-set_serial", "2", "-days", "-1", "-out", crt], check=True, capture_output=True)
        p = self.start()
        out = self.wait_for(p, "unicorv host ip address: ")
        self.interrupt(p)
        self.assertIn("Using these existing CA certs:  ", out)
        self.assertIn("Regenerating certs because there was an error loading the certificate:  "
                      "the certificate has expired", out)
        end = subprocess.run(["openssl", "x509", "-noout", "-checkend", "86400", "-in", crt])
        self.assertEqual(end.returncode, 0)

    def test_any_token_authentication_is_refused_not_ignored(self):
        """Taking every bearer token for the user it names is not offered: asked
        for, the API server stops with the reason instead of serving."""
        log = open(os.path.join(self.state, "stderr.log"), "w")
        self.addCleanup(log.close)
        p = subprocess.Popen(self.start_args("--extra-config", "apiserver.Authentication.AnyToken.Allow=true"),
                             stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            out = self.wait_for(p, "any-token authentication is not offered", timeout=120)
            self.assertIn("apiserver: Exit with error: ", out)
            self.assertNotIn("apiserver is ready!", out)
        finally:
            p.send_signal(signal.SIGINT)
            rest, _ = p.communicate(timeout=90)
        self.assertIn("Shutting down...\n", rest)

    def test_host_without_default_route_is_told_how_and_restarts_back_off(self):
        """In a network namespace of its own with only loopback up, the API
        server finds no address to advertise: the launcher says once how to
        give one, and restarts the API server ever more slowly instead of five
        times a second."""
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
            self.skipTest("needs root, unshare and ip for a network namespace")
        log = open(os.path.join(self.state, "stderr.log"), "w")
        self.addCleanup(log.close)
        p = subprocess.Popen(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              *self.start_args()], stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            hint = ("apiserver: no address to advertise: this host has no default route (or none with a usable "
                    "address). Give the API server one with "
                    "--extra-config=apiserver.GenericServerRunOptions.AdvertiseAddress=<an IP address of this host>")
            # The API server's first run may say it before the launcher
            # says it waits for the API server: both are read in one go.
            out = self.wait_for(p, "Waiting for apiserver to be healthy...\n")
            if hint + "\n" not in out:
                out += self.wait_for(p, hint + "\n")
            # A window of 15 s: at a fixed 200 ms that would be some 75 restarts.
            deadline = time.time() + 15
            while time.time() < deadline:
                line = p.stdout.readline()
                if not line:
                    self.fail("unicorv ended early: %r" % out)
                out += line
            restarts = out.count("apiserver: Exit with error: ")
            self.assertGreaterEqual(restarts, 3, out)
            self.assertLess(restarts, 25, out)
            self.assertEqual(out.count(hint), 1, out)
            self.assertIn("Unable to select an IP.", out)
            self.assertNotIn("apiserver is ready!", out)
        finally:
            p.send_signal(signal.SIGINT)
            rest, _ = p.communicate(timeout=90)
        self.assertIn("Shutting down...\n", rest)

    def wait_for(self, p, text, timeout=60):
        out = ""
        deadline = time.time() + timeout
        while text not in out:
            self.assertLess(time.time(), deadline, "unicorv did not print %r; got %r" % (text, out))
            line = p.stdout.readline()
            if not line:
                self.fail("unicorv ended early: %r %r" % (out, p.stderr.read() if p.stderr else ""))
            out += line
        self.pending = out
        return out

    def interrupt(self, p):
        p.send_signal(signal.SIGINT)
        # Longer than the launcher's own grace for its components (30 s), so
        # that one which does not stop is named below instead of timing out.
        rest, err = p.communicate(timeout=90)
        # The log's end says why a stop went wrong.
        self.assertEqual(p.returncode, 0, err[-4000:])
        self.assertIn("Shutting down...\n", rest)
        self.assertNotIn("did not stop in time", rest, err[-4000:])
        # Every registered component is told to stop, the last started first;
        # exit lines of the restart loops may fall between these lines.
        at = rest.index("Shutting down...\n")
        # Those that started before the interrupt did so in registration order.
        started = re.findall(r"^Starting (\S+)\.\.\.$", rest[:at], re.M)
        self.assertEqual(started, COMPONENTS[:len(started)], rest[:at])
        for name in reversed(COMPONENTS):
            line = "Stopping %s...\n" % name
            found = rest.find(line, at)
            self.assertNotEqual(found, -1, "%r missing or out of order in:\n%s" % (line, rest))
            at = found + len(line)
        return rest


if __name__ == "__main__":
    unittest.main()
