"""The node as `make run` runs it, inside a test bed of its own: the real
binary with the launcher's defaults (API server on 8443, the agent on 10250,
the service proxy and the agent's chains in real iptables, the built-in
corvnet bridge for pod addresses) on Debian's engine, all inside the bed's
network and mount namespaces, so the host keeps its rules, interfaces and
mounts. The only settings given point what would land on the host's own
paths (the agent's directories, the runtime socket, the cgroup root, the
engine's socket) into the bed.

    c = realnode.Cluster()            # bed, binary, Node Ready; this thread (and
                                      # threads it starts) in the bed's namespace
    s, body = c.request("GET", "/api/v1/pods")
    c.close()                         # binary, bed; then compare c.before with the host

The suite's main thread enters the namespace for its whole life: the
binary's loopback is then this process's loopback, subprocesses (curl,
iptables) run there too, and node_address() is the Node's InternalIP.
"""
import atexit
import ctypes
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

from lib import nodebed, ports, streaming
from lib.apiproc import BIN, retried_while_token_pending
from lib.wait import until

BUSYBOX = nodebed.node_images.BUSYBOX_IMAGE
# The same image under a second tag, for rolling updates.
BUSYBOX_NEXT = "unicorv.local/busybox:1.36"
POD_CIDR = "10.180.1.0/24"  # the launcher's range for corvnet
API_PORT = 8443
AGENT_PORT = 10250
LAST_READY = "storage-provisioner is ready!\n"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class Cluster:
    """One bed (private engine, namespaces) and the binary in it. The
    calling thread enters the bed's network namespace until close()."""

    def __init__(self, cpus=None, start=True, log_driver=None, extra_config=(), network_plugin="corvnet",
                 engine_network=False, extra_args=()):
        """`cpus`: a taskset list the binary and the engine are pinned to;
        `log_driver`: the engine's (its default when none); `extra_config`:
        more "--extra-config" settings of the binary; `extra_args`: more
        flags of the binary (e.g. "--runtime-config"); `network_plugin`: the
        binary's "--network-plugin" (None: the launcher's default, the
        no-op plug-in); `engine_network`: the engine with its own bridge
        and firewall (FORWARD policy DROP) in the bed. The bed has a peer
        namespace beside it (peer_run)."""
        self.extra_config = list(extra_config)
        self.extra_args = list(extra_args)
        self.network_plugin = network_plugin
        self.before = nodebed.host_snapshot()
        self.bed = nodebed.Engine(private_mounts=True, log_driver=log_driver, engine_network=engine_network,
                                  peer=True)
        self.proc = None
        self.closed = False
        atexit.register(self.close)
        self._own_netns = None
        try:
            self.netns = "/proc/%d/ns/net" % self.bed.info["engine_pid"]
            self.mntns = self.bed.info["mntns"]
            self.cpus = cpus
            if cpus:
                for pid in (self.bed.info["engine_pid"], self.bed.info["containerd_pid"]):
                    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, capture_output=True)
            nodebed.node_images.tag(self.bed.socket, BUSYBOX, BUSYBOX_NEXT)
            self.ns_run(["ip", "route", "replace", "default", "via", self.bed.bridge_address])
            self.dir = tempfile.mkdtemp(prefix="unicorv-accept-")
            self.state = os.path.join(self.dir, "state")
            self.cgroup_root = self.bed.cgroup_root()
            self.log_path = os.path.join(self.dir, "unicorv.log")
            os.makedirs(os.path.join(self.dir, "manifests"))  # as /etc/corvane/manifests on a host
            self.starts = 0
            self.enter()
            if start:
                self.start()
        except BaseException:
            self.close()
            raise

    # The namespace.

    def ns_run(self, argv, check=True, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(["nsenter", "--net=" + self.netns, "--"] + list(argv), check=check, **kw)

    def peer_run(self, argv, check=False, **kw):
        """Runs argv in the peer namespace, another host on the node's
        network (its file is bound in the bed's mount namespace)."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(["nsenter", "--mount=" + self.mntns, "--", "nsenter", "--net=" + self.bed.info["peer_netns"],
                               "--"] + list(argv), check=check, **kw)

    def enter(self):
        """Moves the calling thread into the bed's network namespace until
        leave(); threads it starts meanwhile are born there."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(self.netns, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the bed")
        finally:
            os.close(target)
        self._own_netns = own

    def leave(self):
        if self._own_netns is not None:
            if _libc.setns(self._own_netns, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
            os.close(self._own_netns)
            self._own_netns = None

    # The binary.

    def args(self):
        """`make run`'s command line with the host's paths pointed into the
        bed's directory."""
        d = self.dir
        kv = ["DockerEndpoint=" + self.bed.endpoint,
              "CgroupRoot=" + self.cgroup_root,
              "RootDirectory=" + os.path.join(d, "corvlet"),
              "CertDirectory=" + os.path.join(d, "corvlet", "pki"),
              "PodManifestPath=" + os.path.join(d, "manifests"),
              "RemoteRuntimeEndpoint=unix://" + os.path.join(d, "runtime", "devedaruza.sock"),
              "DevedaruzaRootDirectory=" + os.path.join(d, "devedaruza"),
              "SeccompProfileRoot=" + os.path.join(d, "seccomp"),
              "PodLogsRoot=" + os.path.join(d, "pod-logs"),
              "ContainerLogsDir=" + os.path.join(d, "container-logs"),
              "CorvnetAddressStore=" + os.path.join(d, "networks"),
              "SysVirtualNet=" + self.bed.info["sys_net"],
              *ports.DISK_BLIND]
        args = [BIN, "--unicorv-directory", self.state]
        if self.network_plugin:
            args += ["--network-plugin", self.network_plugin]
        for e in kv:
            args += ["--extra-config", "corvlet." + e]
        for e in self.extra_config:
            args += ["--extra-config", e]
        args += self.extra_args
        # The conntrack table size is the host's own (a module parameter).
        hashsize = os.path.join(d, "conntrack-hashsize")
        if not os.path.exists(hashsize):
            shutil.copyfile("/sys/module/nf_conntrack/parameters/hashsize", hashsize)
        args += ["--extra-config", "proxy.Host.ConntrackHashsize=" + hashsize]
        return args

    def start(self, timeout=240):
        """Starts the binary in the bed's namespaces and waits for every
        component, then for the Node to be Ready."""
        self.starts += 1
        wrap = ["nsenter", "--mount=" + self.mntns, "--net=" + self.netns, "--"]
        if self.cpus:
            wrap += ["taskset", "-c", self.cpus]
        self.log = open(self.log_path, "a")
        self.log.write("=== start %d\n" % self.starts)
        self.log.flush()
        self.proc = subprocess.Popen(wrap + self.args(), stdout=subprocess.PIPE, stderr=self.log, text=True)
        lines = []
        reader = threading.Thread(target=self._read_stdout, args=(self.proc, lines), daemon=True)
        reader.start()
        try:
            until("the binary's last component ready (start %d)" % self.starts,
                  lambda: LAST_READY in "".join(lines) or self.proc.poll() is not None, timeout)
            if self.proc.poll() is not None:
                raise AssertionError("unicorv ended: %s\n%s" % (self.proc.returncode, self.log_tail()))
            until("the node Ready", self.node_ready, timeout)
        except AssertionError:
            print("".join(lines)[-3000:])
            print(self.log_tail())
            raise
        return "".join(lines)

    @staticmethod
    def _read_stdout(proc, lines):
        with proc.stdout:
            for line in proc.stdout:
                lines.append(line)

    def interrupt(self, timeout=120):
        """SIGINT, as Ctrl-C in `make run`; the exit code."""
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout=timeout)
        self.log.close()
        return code

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=60)
        self.log.close()

    def close(self):
        """Stops the binary and the bed (at exit too, once); True when the
        host is as it was."""
        if self.closed:
            return True
        self.closed = True
        atexit.unregister(self.close)
        try:
            if self.proc and self.proc.poll() is None:
                self.kill()
        finally:
            self.leave()
            self.bed.stop()
            if hasattr(self, "cgroup_root"):
                nodebed.remove_cgroup_root(self.cgroup_root)
            if hasattr(self, "dir"):
                subprocess.run(["rm", "-rf", "--one-file-system", self.dir], check=False)
        self.after = nodebed.host_snapshot()
        return self.after == self.before

    def host_changes(self):
        """What close() found changed on the host, by what was compared."""
        after = getattr(self, "after", None) or {}
        return {k: (v, after.get(k)) for k, v in self.before.items() if after.get(k) != v}

    def log_tail(self, n=8000, grep=None):
        with open(self.log_path, errors="replace") as f:
            text = f.read()
        if grep:
            text = "".join(line for line in text.splitlines(True) if grep in line)
        return text[-n:]

    # Clients.

    def cert(self, name):
        return os.path.join(self.state, "certs", name)

    def context(self, admin=True):
        ctx = ssl.create_default_context(cafile=self.cert("ca.crt"))
        if admin:
            ctx.load_cert_chain(self.cert("apiserver.crt"), self.cert("apiserver.key"))
        return ctx

    def request(self, method, path, body=None, host="localhost", content_type="application/json", timeout=60):
        """One HTTPS request to the API server as the admin; (status, JSON or
        text). A pod refused until its service account has a token is
        tried again, as the server asks."""
        return retried_while_token_pending(lambda: self._request(method, path, body, host, content_type, timeout))

    def _request(self, method, path, body, host, content_type, timeout):
        c = http.client.HTTPSConnection(host, API_PORT, context=self.context(), timeout=timeout)
        try:
            headers = {"Accept": "application/json"}
            data = None
            if body is not None:
                data = json.dumps(body)
                headers["Content-Type"] = content_type
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            text = r.read().decode(errors="replace")
            if not (r.getheader("Content-Type") or "").startswith("application/json"):
                return r.status, text
            try:
                return r.status, json.loads(text)
            except ValueError:
                return r.status, text
        except (OSError, http.client.HTTPException) as e:
            return 0, str(e)
        finally:
            c.close()

    def curl(self, url, *args, timeout=60):
        """curl with the admin certificate and the cluster's authority; (exit
        code, body)."""
        p = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--cacert", self.cert("ca.crt"),
                            "--cert", self.cert("apiserver.crt"), "--key", self.cert("apiserver.key"),
                            *args, url], capture_output=True, text=True, timeout=timeout + 30)
        return p.returncode, p.stdout + p.stderr

    def node_ready(self):
        s, b = self.request("GET", "/api/v1/nodes")
        if s != 200 or not b.get("items"):
            return None
        n = b["items"][0]
        ready = [c for c in n.get("status", {}).get("conditions", []) if c["type"] == "Ready"]
        return n if ready and ready[0]["status"] == "True" else None

    def node_address(self):
        """The Node's InternalIP (an address of the bed's namespace)."""
        n = until("the node", self.node_ready)
        return [a["address"] for a in n["status"]["addresses"] if a["type"] == "InternalIP"][0]

    def node_name(self):
        return until("the node", self.node_ready)["metadata"]["name"]

    def post(self, path, body, timeout=90):
        """POSTs until created (the service account admission may not know
        "default", or its token, yet); the created object."""
        deadline = time.time() + timeout
        while True:
            s, b = self.request("POST", path, body)
            if s == 201:
                return b
            if time.time() > deadline:
                raise AssertionError("POST %s: %s %r" % (path, s, b))
            time.sleep(0.2)

    def put_fresh(self, path, change):
        """GET, change(object), PUT; again on a conflict."""
        for _ in range(20):
            s, b = self.request("GET", path)
            assert s == 200, (path, s, b)
            change(b)
            s, b = self.request("PUT", path, b)
            if s == 200:
                return b
        raise AssertionError("PUT %s: %s %r" % (path, s, b))

    def delete(self, path):
        s, b = self.request("DELETE", path)
        assert s in (200, 202, 404), (path, s, b)

    def get(self, path):
        s, b = self.request("GET", path)
        return b if s == 200 else None

    # The engine.

    def engine_containers(self, uid=None, kind=None, running_only=False):
        """The engine's containers of the pod UID (None: every pod's), by
        the agent's labels; `kind`: "container" or "podsandbox"."""
        labels = ["io.corvane.pod.uid=" + uid] if uid else ["io.corvane.pod.uid"]
        if kind:
            labels.append("io.corvane.docker.type=" + kind)
        f = {"label": labels}
        if running_only:
            f["status"] = ["running"]
        s, b = self.bed.request("GET", "/containers/json?all=1&filters=" + urllib.parse.quote(json.dumps(f)))
        assert s == 200, (s, b)
        return json.loads(b)

    def inspect(self, cid):
        s, b = self.bed.request("GET", "/containers/%s/json" % cid)
        assert s == 200, (s, b)
        return json.loads(b)

    def pod_cgroup_dirs(self):
        """{pod UID: its "pod<UID>" directories} below the bed's cgroup root,
        in every hierarchy (the unified one included)."""
        top = "/sys/fs/cgroup"
        found = {}
        for h in sorted(os.listdir(top)):
            base = os.path.join(top, h, self.cgroup_root.lstrip("/"))
            if os.path.islink(os.path.join(top, h)) or not os.path.isdir(base):
                continue
            for d, _, _ in os.walk(base):
                name = os.path.basename(d)
                if name.startswith("pod") and name != "pod":
                    found.setdefault(name[3:], []).append(d)
        return found

    def iptables_rules(self, table):
        return [line for line in self.ns_run(["iptables-save", "-t", table]).stdout.splitlines()
                if line.startswith("-A ")]

    def chains_in_place(self):
        """The agent's marking chains and the proxy's service chains, as a
        full sync leaves them."""
        f = self.iptables_rules("filter")
        n = self.iptables_rules("nat")
        return ("-A OUTPUT -j CORV-FIREWALL" in f and "-A INPUT -j CORV-FIREWALL" in f
                and any(r.startswith("-A CORV-FIREWALL") and "0x8000/0x8000" in r for r in f)
                and any(r.startswith("-A CORV-POSTROUTING") for r in n)
                and any(r.startswith("-A CORV-SERVICES") for r in n))


def pod_body(name, containers, restart="Always", labels=None, annotations=None, **spec):
    """A pod as a user writes one: placed by the scheduler, one second of
    grace."""
    meta = {"name": name}
    if labels:
        meta["labels"] = labels
    if annotations:
        meta["annotations"] = annotations
    return {"apiVersion": "v1", "kind": "Pod", "metadata": meta,
            "spec": {"restartPolicy": restart, "terminationGracePeriodSeconds": 1, "containers": containers, **spec}}


def container(name, command, image=BUSYBOX, **more):
    return dict({"name": name, "image": image, "command": ["sh", "-c", command]}, **more)


class ClusterCase:
    """For a unittest.TestCase class: one Cluster for the class, the main
    thread in its namespace; `c` holds it. The host is compared at the end."""
    CPUS = None
    LOG_DRIVER = None  # the engine's log driver; none: its default
    EXTRA_CONFIG = ()  # more settings of the binary
    EXTRA_ARGS = ()  # more flags of the binary
    NETWORK_PLUGIN = "corvnet"  # None: the launcher's default network
    ENGINE_NETWORK = False  # the engine's own bridge and firewall

    @classmethod
    def setUpClass(cls):
        cls.c = Cluster(cpus=cls.CPUS, log_driver=cls.LOG_DRIVER, extra_config=cls.EXTRA_CONFIG,
                        network_plugin=cls.NETWORK_PLUGIN, engine_network=cls.ENGINE_NETWORK,
                        extra_args=cls.EXTRA_ARGS)
        try:
            cls.set_up_cluster()
        except BaseException:
            cls.c.close()
            raise

    @classmethod
    def set_up_cluster(cls):
        """What the suite needs of the started cluster, before its cases."""

    @classmethod
    def tearDownClass(cls):
        same = cls.c.close()
        assert same, "the host changed: %r" % (cls.c.host_changes(),)

    def pod(self, name, ns="default"):
        return self.c.get("/api/v1/namespaces/%s/pods/%s" % (ns, name))

    def create_pod(self, body, ns="default"):
        return self.c.post("/api/v1/namespaces/%s/pods" % ns, body)

    def until_pod(self, name, check, what, timeout=180, ns="default"):
        """The pod once check(pod) holds; on time-out its status and the log
        lines naming it are printed."""
        def match():
            p = self.pod(name, ns)
            return p if p and check(p) else None
        try:
            return until(what, match, timeout)
        except AssertionError:
            print(json.dumps((self.pod(name, ns) or {}).get("status"), indent=1)[-4000:])
            print(self.c.log_tail(6000, grep=name))
            raise

    def running(self, name, timeout=180, ns="default"):
        """The pod Running with an address and every container ready."""
        def ok(p):
            st = p.get("status", {})
            cs = st.get("containerStatuses") or []
            return st.get("phase") == "Running" and st.get("podIP") and cs and all(c.get("ready") for c in cs)
        return self.until_pod(name, ok, name + " Running and ready", timeout, ns)

    def container_status(self, pod, name):
        """The status of the container (or init container) `name`; {}
        while it has none."""
        st = pod.get("status", {})
        for c in (st.get("containerStatuses") or []) + (st.get("initContainerStatuses") or []):
            if c["name"] == name:
                return c
        return {}

    def logs(self, name, container=None, ns="default", host="localhost", extra=""):
        q = "?container=" + container if container else "?"
        s, b = self.c.request("GET", "/api/v1/namespaces/%s/pods/%s/log%s%s" % (ns, name, q, extra), host=host)
        return b if s == 200 else None

    def gone_from_engine(self, uid, timeout=240):
        """Waits until the engine holds nothing of the pod UID (the agent's
        collector runs every minute)."""
        until("nothing of pod %s in the engine" % uid, lambda: not self.c.engine_containers(uid), timeout)

    # Streams, through the API server's pod subresources.

    def exec_ws(self, name, container, argv, stdin=None, host="127.0.0.1", ns="default"):
        """Exec over WebSocket (the v4 channel protocol); `stdin` bytes are
        sent on channel 0. (stdout, stderr, status)."""
        q = [("container", container), ("stdout", "1"), ("stderr", "1")] + [("command", a) for a in argv]
        if stdin is not None:
            q.append(("stdin", "1"))
        path = "/api/v1/namespaces/%s/pods/%s/exec?%s" % (ns, name, urllib.parse.urlencode(q))
        sock, proto, rest = streaming.ws_upgrade(self.c.context(), API_PORT, path, streaming.V4, host=host,
                                                 server_name=host)
        try:
            self.assertEqual(proto, streaming.V4)
            if stdin is not None:
                streaming.ws_send(sock, 0, stdin)
            msgs = streaming.ws_messages(sock, rest)
        finally:
            sock.close()
        by = lambda ch: b"".join(d for c, d in msgs if c == ch)  # noqa: E731
        status = by(3)
        return by(1), by(2), json.loads(status) if status else None

    def exec_spdy(self, name, container, argv, stdin=None, host="127.0.0.1", ns="default"):
        """Exec over SPDY; `stdin` bytes are sent and the stream closed.
        (stdout, status)."""
        q = [("container", container), ("stdout", "1")] + [("command", a) for a in argv]
        if stdin is not None:
            q.append(("stdin", "1"))
        path = "/api/v1/namespaces/%s/pods/%s/exec?%s" % (ns, name, urllib.parse.urlencode(q))
        sock, fields, rest = streaming.upgrade(self.c.context(), API_PORT, path, streaming.spdy_headers(),
                                               host=host, server_name=host)
        try:
            self.assertEqual(fields.get("x-stream-protocol-version"), [streaming.V4])
            s = streaming.SpdyClient(sock, rest)
            error = s.open({"streamtype": "error"})
            if stdin is not None:
                sin = s.open({"streamtype": "stdin"})
            out = s.open({"streamtype": "stdout"})
            if stdin is not None:
                s.send(sin, stdin, fin=True)
            got_out, got_status = s.read_all(out, error)
        finally:
            sock.close()
        return got_out, json.loads(got_status)

    def sh(self, name, command, container=None, ns="default"):
        """Runs `sh -c command` in the pod's (first) container; its output,
        asserting success."""
        container = container or self.pod(name, ns)["spec"]["containers"][0]["name"]
        out, err, status = self.exec_ws(name, container, ["sh", "-c", command], ns=ns)
        self.assertEqual((status or {}).get("status"), "Success", (out, err, status))
        return out.decode()
