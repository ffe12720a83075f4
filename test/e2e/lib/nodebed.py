"""The node's test bed for the Python suites: a network namespace of the
test's own and a private container engine inside it (docs/node-testbed.md).

    from lib import nodebed
    with nodebed.NetNs() as ns:
        ns.run(["iptables", "-t", "nat", "-N", "CORV-TEST"])
    engine = nodebed.shared_engine()          # one per suite, stopped at exit
    status, body = engine.request("GET", "/_ping")

Both are thin clients of scripts/node_engine.py, which does the work in a
detached process that cleans up when the test lets go or dies.
"""
import atexit
import ctypes
import contextlib
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import node_images  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class BedError(Exception):
    pass


class _Bed:
    """One `node_engine.py serve` process: started here, stopped by closing
    its standard input, done when its standard output ends."""

    def __init__(self, args):
        self._proc = subprocess.Popen([sys.executable, os.path.join(SCRIPTS, "node_engine.py"), "serve"] + args,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._proc.stdout.readline()
        self._proc.wait()  # the detached server lives on; this one only forked it
        try:
            self.info = json.loads(line) if line else {"error": "the test bed ended without an answer"}
        except ValueError:
            self.info = {"error": "the test bed answered %r" % line}
        if "error" in self.info:
            self._close()
            raise BedError("the node test bed did not start: " + self.info["error"])
        atexit.register(self.stop)

    def _close(self):
        if self._proc.stdin and not self._proc.stdin.closed:
            self._proc.stdin.close()
        rest = self._proc.stdout.read()  # ends when the clean-up is done
        self._proc.stdout.close()
        return rest

    def stop(self):
        if not self._proc.stdout.closed:
            self._close()
            atexit.unregister(self.stop)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class NetNs(_Bed):
    """A network namespace with loopback up, the bridge BRIDGE at
    BRIDGE_ADDRESS and the veth pair whose end VETH holds VETH_ADDRESS."""

    def __init__(self, _args=None):
        super().__init__(_args or [])
        self.path = self.info["netns"]
        self.veth_address = self.info["veth_address"]
        self.bridge_address = self.info["bridge_address"]

    def run(self, argv, check=True, **kw):
        """Runs argv inside the namespace; text output captured unless told
        otherwise."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(["nsenter", "--net=" + self.path] + list(argv), check=check, **kw)

    @contextlib.contextmanager
    def entered(self):
        """Moves the calling thread into the namespace for the block; sockets
        opened meanwhile stay in it after the block."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(self.path, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + self.path)
            try:
                yield self
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back from " + self.path)
        finally:
            os.close(own)
            os.close(target)


class Engine(NetNs):
    """A private container engine in its own namespace, with the busybox
    and pause images imported (IMAGES[role] gives their references)."""

    def __init__(self, pause=None, images=True, dockerd=None, private_mounts=False, log_driver=None,
                 engine_network=False, peer=False):
        """`private_mounts`: the bed and its engine in a mount namespace of
        their own (info["mntns"] enters it): what a process entered there
        mounts, the engine's containers see, and the caller's namespace
        never does. The netns file is then bound only there, and
        info["sys_net"] is the device tree of the bed's interfaces.
        `engine_network`: the engine's own bridge and firewall (FORWARD
        policy DROP) in the bed's namespace. `peer`: a second namespace
        linked to the bed's as another host (info["peer_netns"], bound in
        the bed's mount namespace; its address info["peer_address"])."""
        args = ["--engine"]
        if private_mounts:
            args += ["--private-mounts"]
        if engine_network:
            args += ["--engine-network"]
        if peer:
            args += ["--peer"]
        if images:
            args += ["--images", "--pause", pause or pause_program()]
        if dockerd:
            args += ["--dockerd", dockerd]
        if log_driver:
            args += ["--log-driver", log_driver]
        super().__init__(args)
        self.socket = self.info["socket"]
        self.images = self.info.get("images", {})
        self.endpoint = "unix://" + self.socket

    def cgroup_root(self):
        """The engine's cgroup parent as a node agent's cgroup root."""
        return cgroup_root_of(self.endpoint)

    def request(self, method, target, body=None, headers=None):
        """One HTTP request to the engine's API; (status, body bytes). A dict
        body is sent as JSON."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        return node_images.request(self.socket, method, target, body, headers)

    def run_container(self, cmd, image=None, host_config=None):
        """Creates, starts and waits for a container; returns (exit code,
        stdout, stderr) and removes it."""
        hc = {"NetworkMode": "none"}
        hc.update(host_config or {})
        status, body = self.request("POST", "/containers/create",
                                    {"Image": image or self.images["busybox"], "Cmd": cmd, "HostConfig": hc})
        if status != 201:
            raise BedError("create: HTTP %d %s" % (status, body))
        cid = json.loads(body)["Id"]
        try:
            status, body = self.request("POST", "/containers/%s/start" % cid)
            if status != 204:
                raise BedError("start: HTTP %d %s" % (status, body))
            status, body = self.request("POST", "/containers/%s/wait" % cid)
            code = json.loads(body)["StatusCode"]
            _, logs = self.request("GET", "/containers/%s/logs?stdout=1&stderr=1" % cid)
            out, err = demux(logs)
            return code, out, err
        finally:
            self.request("DELETE", "/containers/%s?force=1" % cid)


def cgroup_root_of(endpoint):
    """The cgroup parent of the bed engine at `endpoint` ("unix://<bed
    directory>/docker.sock"), made in every v1 hierarchy (its cpuset filled
    from the host's root), as a node agent's cgroup root: what the agent
    makes below it goes with the bed's clean-up."""
    return make_cgroup_root(os.path.basename(os.path.dirname(endpoint[len("unix://"):])))


def make_cgroup_root(parent):
    """The cgroup `parent` made below the root of every v1 hierarchy (its
    cpuset filled from the host's root), as a node agent's cgroup root;
    remove_cgroup_root takes it and what the agent made below it away."""
    top = "/sys/fs/cgroup"
    for c in sorted(os.listdir(top)):
        base = os.path.join(top, c)
        if os.path.islink(base) or not os.path.isdir(base) or c == "unified":
            continue
        d = os.path.join(base, parent)
        os.makedirs(d, exist_ok=True)
        for f in ("cpuset.cpus", "cpuset.mems"):
            if os.path.exists(os.path.join(d, f)):
                with open(os.path.join(base, f)) as src:
                    value = src.read().strip()
                with open(os.path.join(d, f), "w") as dst:
                    dst.write(value)
    return "/" + parent


def remove_cgroup_root(root):
    """Removes a cgroup root and what a node agent made below it (for a
    bed's, after the bed's own clean-up: an agent that outlived its engine
    makes pod cgroups again); call it once the agent has ended."""
    import node_engine
    for cg in node_engine.cgroup_dirs(root.lstrip("/")):
        node_engine._remove_cgroup(cg)


def demux(data):
    """Splits the engine's multiplexed stream (8-byte headers: stream, three
    zero bytes, big-endian length) into stdout and stderr bytes."""
    out, err = b"", b""
    i = 0
    while i + 8 <= len(data):
        n = int.from_bytes(data[i + 4:i + 8], "big")
        chunk = data[i + 8:i + 8 + n]
        if len(chunk) < n:
            raise BedError("truncated log frame")
        if data[i] == 2:
            err += chunk
        else:
            out += chunk
        i += 8 + n
    if i != len(data):
        raise BedError("trailing bytes after the last log frame")
    return out, err


def pause_program():
    p = os.environ.get("UNICORV_PAUSE_PROGRAM")
    if not p:
        raise BedError("UNICORV_PAUSE_PROGRAM is not set (the build's cmd/pause/unicorv-pause)")
    return p


_shared = None


def shared_engine():
    """The suite's one engine, started on first use and stopped at exit."""
    global _shared
    if _shared is None:
        _shared = Engine()
    return _shared


def host_snapshot():
    """What a node test must leave as it found it in the root namespace and
    on the host: both iptables back ends' rules (comment lines, which carry
    dates, left out), the interfaces, the forwarding switches and the
    default engine sockets. Compare two with ==."""
    snap = {}
    for save in ("iptables-nft-save", "iptables-legacy-save", "ip6tables-nft-save", "ip6tables-legacy-save"):
        try:
            r = subprocess.run([save], capture_output=True, text=True, timeout=60)
            snap[save] = (r.returncode, "".join(l for l in r.stdout.splitlines(True) if not l.startswith("#")))
        except FileNotFoundError:
            snap[save] = "(cannot run)"
    for what in ("link", "addr"):
        snap["ip " + what] = subprocess.run(["ip", "-o", what, "show"], capture_output=True, text=True,
                                            check=True, timeout=60).stdout
    for p in ("/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/bridge/bridge-nf-call-iptables"):
        try:
            with open(p) as f:
                snap[p] = f.read()
        except OSError:
            snap[p] = "(absent)"
    for p in ("/var/run/docker.sock", "/run/containerd/containerd.sock"):
        try:
            st = os.lstat(p)
            snap[p] = (st.st_ino, st.st_mode, st.st_ctime_ns)
        except FileNotFoundError:
            snap[p] = "absent"
    return snap
