#!/usr/bin/env python3
"""The node's test bed: a network namespace of its own and, inside it, a
private container engine, all in one temporary directory, torn down when the
caller lets go. Also starts the host's engine for `make run`.

  node_engine.py serve [--engine [--engine-network]] [--images --pause PROGRAM] [--dockerd PATH] [--peer]
      Makes the bed, prints one JSON line on standard output (its paths and
      process ids, or {"error": ...}), then waits until standard input ends
      (the caller closed it or died) and removes everything: the engine and
      its containers, its containerd and shims, its cgroup parent, every mount
      under the directory, the namespace and the directory. It detaches from
      the caller's session first, so a kill of the caller's process tree
      still ends in the clean-up; the caller knows it is done when standard
      output ends. The C++ and Python test kits are thin clients of this.
  node_engine.py cleanup DIR
      The same removal for a directory a crashed bed left behind.
  node_engine.py host --state DIR [--pause PROGRAM]
      For `make run`: when no engine answers on /var/run/docker.sock, starts
      Debian's engine in the background (log under DIR) and waits for it;
      then imports the pause image when it is missing.

The engine runs with its own data root, exec root, pid file and socket, its
own containerd (a system one at /run/containerd is neither used nor touched)
and cgroup parent, and with the host's bridge, iptables, forwarding and
masquerading off (on with --engine-network, inside the bed's namespace). It is entered into the namespace with `nsenter --net`:
under `ip netns exec` it would remount /sys and lose the cgroup mounts.
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_images  # noqa: E402

CGROUP_ROOT = "/sys/fs/cgroup"
HOST_SOCKET = "/var/run/docker.sock"
START_TIMEOUT = 60  # seconds; generous for a loaded machine
STOP_TIMEOUT = 30

# Inside every bed's namespace: a bridge with the first address and a veth
# pair, one end on the bridge, the other with the second address. Processes
# that must be reached on an address other than loopback (a node agent the
# API server proxies to) listen on VETH_ADDRESS.
BRIDGE = "unicorv0"
BRIDGE_ADDRESS = "10.200.0.1"
VETH = "veth0"
VETH_PEER = "veth0-br"
VETH_ADDRESS = "10.200.0.2"
PREFIX = 24
# With --peer: a second namespace beside the bed, as another host on the
# node's network: its eth0 at PEER_ADDRESS, routed through the bed's end
# PEER_LINK at PEER_GATEWAY.
PEER_LINK = "peer0"
PEER_GATEWAY = "10.201.0.1"
PEER_ADDRESS = "10.201.0.2"

_libc = ctypes.CDLL(None, use_errno=True)
MNT_DETACH = 2


class BedError(Exception):
    pass


def _log_tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def _wait(what, check, timeout, proc=None, log=None):
    deadline = time.monotonic() + timeout
    delay = 0.005
    while True:
        if check():
            return
        if proc is not None and proc.poll() is not None:
            raise BedError("%s: the process ended with %s before that; log:\n%s"
                           % (what, proc.returncode, _log_tail(log) if log else ""))
        if time.monotonic() > deadline:
            raise BedError("timed out after %ds waiting for %s; log:\n%s"
                           % (timeout, what, _log_tail(log) if log else ""))
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


def _run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise BedError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
    return r.stdout


def make_netns(path):
    """A new network namespace bound to the file `path`, with loopback up,
    the bridge and the veth pair."""
    open(path, "w").close()
    _run(["unshare", "--net=" + path, "true"])
    net = "%d" % PREFIX
    batch = "\n".join([
        "link set lo up",
        "link add %s type bridge" % BRIDGE,
        "addr add %s/%s dev %s" % (BRIDGE_ADDRESS, net, BRIDGE),
        "link set %s up" % BRIDGE,
        "link add %s type veth peer name %s" % (VETH, VETH_PEER),
        "link set %s master %s" % (VETH_PEER, BRIDGE),
        "link set %s up" % VETH_PEER,
        "addr add %s/%s dev %s" % (VETH_ADDRESS, net, VETH),
        "link set %s up" % VETH,
    ]) + "\n"
    _run(["nsenter", "--net=" + path, "ip", "-batch", "-"], input=batch)


def make_peer(path, netns):
    """A namespace bound to `path` linked to the bed's `netns` by a veth
    pair, with its default route through the bed."""
    open(path, "w").close()
    _run(["unshare", "--net=" + path, "true"])
    _run(["nsenter", "--net=" + netns, "ip", "-batch", "-"], input="\n".join([
        "link add %s type veth peer name eth0 netns %s" % (PEER_LINK, path),
        "addr add %s/%d dev %s" % (PEER_GATEWAY, PREFIX, PEER_LINK),
        "link set %s up" % PEER_LINK]) + "\n")
    _run(["nsenter", "--net=" + path, "ip", "-batch", "-"], input="\n".join([
        "link set lo up",
        "addr add %s/%d dev eth0" % (PEER_ADDRESS, PREFIX),
        "link set eth0 up",
        "route add default via %s" % PEER_GATEWAY]) + "\n")


def mount_sysfs(d, netns):
    """The device tree as the bed's namespace sees it, at d/sys (only in
    the bed's own mount namespace): the host's /sys shows the root
    namespace's interfaces."""
    point = os.path.join(d, "sys")
    os.makedirs(point)
    _run(["nsenter", "--net=" + netns, "mount", "-t", "sysfs", "-o", "nosuid,nodev,noexec", "sysfs", point])
    return os.path.join(point, "devices", "virtual", "net")


def _ping(sock_path):
    try:
        status, body = node_images.request(sock_path, "GET", "/_ping")
        return status == 200 and body == b"OK"
    except OSError:
        return False


def _socket_ready(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def _spawn(argv, log):
    with open(log, "ab") as out:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True)


def start_engine(d, netns, dockerd="dockerd", containerd="containerd", log_driver=None, engine_network=False):
    """Starts containerd, then the engine on it, both in the namespace; returns
    the facts the callers need. `engine_network`: the engine's own bridge,
    iptables rules (FORWARD policy DROP), forwarding and masquerading, as
    Debian starts it, all in the bed's namespace."""
    cd = os.path.join(d, "containerd")
    for sub in ("root", "state", "opt"):
        os.makedirs(os.path.join(cd, sub))
    cd_sock = os.path.join(d, "containerd.sock")
    with open(os.path.join(cd, "config.toml"), "w") as f:
        f.write('version = 2\nroot = "%s/root"\nstate = "%s/state"\n'
                'disabled_plugins = ["io.containerd.grpc.v1.cri"]\n'
                '[grpc]\n  address = "%s"\n[ttrpc]\n  address = ""\n[debug]\n  address = ""\n'
                '[metrics]\n  address = ""\n'
                '[plugins."io.containerd.internal.v1.opt"]\n  path = "%s/opt"\n' % (cd, cd, cd_sock, cd))
    cd_log = os.path.join(d, "containerd.log")
    cd_proc = _spawn(["nsenter", "--net=" + netns, containerd, "--config", os.path.join(cd, "config.toml")], cd_log)
    with open(os.path.join(d, "containerd.pid"), "w") as f:
        f.write("%d\n" % cd_proc.pid)
    _wait("containerd on " + cd_sock, lambda: _socket_ready(cd_sock), START_TIMEOUT, cd_proc, cd_log)

    cgroup_parent = os.path.basename(d)
    with open(os.path.join(d, "cgroup-parent"), "w") as f:
        f.write(cgroup_parent + "\n")
    conf = os.path.join(d, "daemon.json")
    with open(conf, "w") as f:
        # The trust key would otherwise go to /etc/docker.
        conf_body = {"deprecated-key-path": os.path.join(d, "key.json")}
        if log_driver:
            conf_body["log-driver"] = log_driver
        json.dump(conf_body, f)
    if engine_network:
        # A new namespace may inherit forwarding on from the host's (the
        # kernel's devconf_inherit_init_net): the engine sets the FORWARD
        # policy to DROP only where it turns forwarding on itself, as on a
        # fresh host.
        _run(["nsenter", "--net=" + netns, "sh", "-c", "echo 0 > /proc/sys/net/ipv4/ip_forward"])
    sock = os.path.join(d, "docker.sock")
    log = os.path.join(d, "dockerd.log")
    start = time.monotonic()
    proc = _spawn(["nsenter", "--net=" + netns, dockerd,
                   "--config-file", conf,
                   "--data-root", os.path.join(d, "data"),
                   "--exec-root", os.path.join(d, "exec"),
                   "--pidfile", os.path.join(d, "docker.pid"),
                   "-H", "unix://" + sock,
                   "--containerd", cd_sock,
                   "--ip6tables=false"]
                  + ([] if engine_network else ["--bridge=none", "--iptables=false", "--ip-forward=false",
                                                "--ip-masq=false"])
                  + ["--cgroup-parent", "/" + cgroup_parent], log)
    with open(os.path.join(d, "engine.pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    _wait("the engine to answer /_ping on " + sock, lambda: _ping(sock), START_TIMEOUT, proc, log)
    return {"socket": sock, "engine_pid": proc.pid, "containerd_pid": cd_proc.pid,
            "cgroup_parent": cgroup_parent, "engine_log": log,
            "seconds": {"engine": round(time.monotonic() - start, 3)}}


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours counts as gone once reaped.
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        return True


def _stop_pid(pid, timeout):
    if pid is None or not _alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    if _alive(pid):
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)


def pids_mentioning(text):
    """Processes whose command line names `text` (the shims of our own
    containerd carry its socket path)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if text.encode() in f.read():
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def cgroup_dirs(parent):
    dirs = []
    try:
        controllers = os.listdir(CGROUP_ROOT)
    except OSError:
        return dirs
    for c in controllers + [""]:
        p = os.path.join(CGROUP_ROOT, c, parent)
        if os.path.isdir(p) and not os.path.islink(p):
            dirs.append(p)
    return dirs


def _remove_cgroup(top):
    """Kills what still runs in the cgroup tree, then removes it bottom up;
    a cgroup whose last task is still exiting refuses for a moment."""
    tree = [root for root, _, _ in os.walk(top)]
    for cg in tree:
        try:
            with open(os.path.join(cg, "cgroup.procs")) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        except OSError:
            pass
    deadline = time.monotonic() + 10
    for cg in reversed(tree):
        while True:
            try:
                os.rmdir(cg)
                break
            except FileNotFoundError:
                break
            except OSError as e:
                if time.monotonic() > deadline:
                    raise BedError("cannot remove cgroup %s: %s" % (cg, e))
                time.sleep(0.02)


def mounts_under(d):
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if point == d or point.startswith(d + "/"):
                out.append(point)
    return out


def _unmount_all(d):
    for _ in range(10):
        points = mounts_under(d)
        if not points:
            return
        for p in sorted(points, key=len, reverse=True):
            _libc.umount2(p.encode(), MNT_DETACH)
    raise BedError("mounts stay under %s: %s" % (d, mounts_under(d)))


def cleanup(d):
    """Removes a bed completely; safe on a half-made one. Errors are
    collected, every step is still tried, and the first is raised."""
    d = os.path.abspath(d)
    errors = []

    def step(fn, *args, **kw):
        try:
            fn(*args, **kw)
        except (OSError, BedError, subprocess.CalledProcessError) as e:
            errors.append(str(e))

    step(_stop_pid, _read_pid(os.path.join(d, "engine.pid")), STOP_TIMEOUT)
    step(_stop_pid, _read_pid(os.path.join(d, "containerd.pid")), STOP_TIMEOUT)
    for pid in pids_mentioning(os.path.join(d, "containerd.sock")):
        step(os.kill, pid, signal.SIGKILL)
    try:
        with open(os.path.join(d, "cgroup-parent")) as f:
            parent = f.read().strip()
        for cg in cgroup_dirs(parent):
            step(_remove_cgroup, cg)
    except FileNotFoundError:
        pass
    step(_unmount_all, d)
    if not mounts_under(d):
        step(subprocess.run, ["rm", "-rf", "--one-file-system", d], check=True)
    if errors:
        raise BedError("; ".join(errors))


class _Stop(Exception):
    pass


def _stop_waiting(*_):
    raise _Stop()


def _say(stream, text):
    """Writes a line to the caller; False when the caller is gone."""
    try:
        print(text, file=stream, flush=True)
        return True
    except OSError:
        return False


CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000


def _private_mount_namespace():
    """This process and what it starts (the engine) get a mount namespace of
    their own, nothing propagating back: the mounts made in it (the engine's,
    and those of a process entered into it) never reach the caller's."""
    if _libc.unshare(CLONE_NEWNS) != 0:
        raise BedError("unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno()))
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise BedError("making every mount private: " + os.strerror(ctypes.get_errno()))


def serve(args):
    d = tempfile.mkdtemp(prefix="unicorv-nodebed-")
    # Detach: the caller keeps only our pipes; a kill of its process tree
    # or group leaves this process to clean up.
    if os.fork() != 0:
        os._exit(0)
    os.setsid()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    # SIGTERM, at any time before the clean-up, goes straight to it.
    signal.signal(signal.SIGTERM, _stop_waiting)
    info = {"dir": d, "netns": os.path.join(d, "netns"), "pid": os.getpid(),
            "bridge": BRIDGE, "bridge_address": BRIDGE_ADDRESS,
            "veth": VETH, "veth_address": VETH_ADDRESS, "prefix": PREFIX}
    failure = None
    try:
        if args.private_mounts:
            _private_mount_namespace()
            info["mntns"] = "/proc/%d/ns/mnt" % os.getpid()
        make_netns(info["netns"])
        if args.private_mounts:
            info["sys_net"] = mount_sysfs(d, info["netns"])
        if args.peer:
            info["peer_netns"] = os.path.join(d, "peer-netns")
            make_peer(info["peer_netns"], info["netns"])
            info.update(peer_address=PEER_ADDRESS, peer_gateway=PEER_GATEWAY)
        if args.engine:
            info.update(start_engine(d, info["netns"], args.dockerd, args.containerd, args.log_driver,
                                     args.engine_network))
            if args.images:
                imported = node_images.ensure(info["socket"], args.pause)
                info["images"] = {"busybox": imported["busybox"], "pause": imported["pause"]}
                info["seconds"]["images"] = imported["seconds"]
        # One line on standard error too, so that a run's leftovers can be
        # looked for by what it made. A caller gone meanwhile ends the bed.
        if _say(sys.stderr, "nodebed: " + json.dumps(info)) and _say(sys.stdout, json.dumps(info)):
            while os.read(0, 4096):
                pass
    except _Stop:
        pass
    except (OSError, BedError, RuntimeError, subprocess.SubprocessError) as e:
        failure = str(e)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        cleanup(d)
    except BedError as e:
        if failure is None:
            _say(sys.stderr, "nodebed: cleaning up %s: %s" % (d, e))
            return 1
        failure += " (and cleaning up: %s)" % e
    if failure is not None:
        _say(sys.stdout, json.dumps({"error": failure, "dir": d}))
        return 1
    return 0


def host(args):
    """make run: the host's engine, started when none answers."""
    state = os.path.abspath(args.state)
    if not _ping(HOST_SOCKET):
        os.makedirs(state, exist_ok=True)
        log = os.path.join(state, "dockerd.log")
        print("Starting the container engine (log: %s)" % log, flush=True)
        proc = _spawn(["dockerd", "-H", "unix://" + HOST_SOCKET], log)
        _wait("the engine to answer /_ping on " + HOST_SOCKET, lambda: _ping(HOST_SOCKET), START_TIMEOUT, proc, log)
    imported = node_images.ensure(HOST_SOCKET, args.pause, only=["pause"])
    if imported["seconds"].get("pause"):
        print("Imported %s" % imported["pause"], flush=True)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--engine", action="store_true")
    s.add_argument("--images", action="store_true")
    s.add_argument("--pause")
    s.add_argument("--dockerd", default="dockerd")
    s.add_argument("--containerd", default="containerd")
    s.add_argument("--log-driver", help="the engine's log driver (default: its own)")
    s.add_argument("--private-mounts", action="store_true")
    s.add_argument("--engine-network", action="store_true",
                   help="the engine's own bridge, iptables, forwarding and masquerading")
    s.add_argument("--peer", action="store_true", help="a second namespace linked to the bed's")
    c = sub.add_parser("cleanup")
    c.add_argument("dir")
    h = sub.add_parser("host")
    h.add_argument("--state", required=True)
    h.add_argument("--pause", required=True)
    a = p.parse_args()
    try:
        if a.cmd == "serve":
            return serve(a)
        if a.cmd == "cleanup":
            cleanup(a.dir)
            return 0
        return host(a)
    except (OSError, BedError, RuntimeError) as e:
        print("node_engine: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
