"""Loopback ports for the processes the end-to-end tests start.

A port is taken from the kernel (a bind to port 0 on every address) and the
socket is kept bound, without listening, until the test process ends. While it is held,
the kernel hands that port to nothing else on the machine (no other bind to
port 0, no outgoing connection), yet the store, which sets SO_REUSEADDR
like this socket, may listen on it, as often as it restarts. A port that
is only looked up and let go could be taken by another test meanwhile.
"""
import atexit
import os
import shutil
import socket
import tempfile

_held = []


def reserve_port():
    # Held on every address of both families: the API server listens on
    # every address, and a socket of another test on 127.0.0.2 or ::1 using
    # the port would refuse that listen where one held on 127.0.0.1 alone
    # still let the kernel hand the port out there.
    try:
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("::", 0))
    except OSError:  # no IPv6 on this host
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
    _held.append(s)
    return s.getsockname()[1]


def proxy_args():
    """The service proxy kept off this host's packet filter: its iptables
    programs are /bin/false and its kernel tunables nowhere, so it never
    builds (the launcher restarts it ever more slowly) and writes nothing."""
    args = []
    for program in ["Iptables", "Ip6tables", "IptablesSave", "Ip6tablesSave", "IptablesRestore", "Ip6tablesRestore"]:
        args += ["--extra-config", "proxy.Host.%s=/bin/false" % program]
    return args + ["--extra-config", "proxy.Host.ProcSys=/nonexistent"]


# A bed's images are imported offline and cannot be pulled again, and the
# host's disk is shared: how full it is must not decide a test. No image
# collection (usage is rounded up, so a high threshold of 100 still collects
# on a disk under 1 % free; a low one of 100 leaves nothing to free), and
# eviction on memory alone.
DISK_BLIND = ["ImageGCHighThresholdPercent=100", "ImageGCLowThresholdPercent=100",
              "EvictionHard=memory.available<100Mi"]


def runtime_args(directory, engine=None):
    """The node agent's runtime with every host path below `directory`: the
    in-memory engine, or the engine at `engine` (a test bed's endpoint,
    "unix://..."), never the host's own; no packet-filter chains of its
    own."""
    kv = ["DockerEndpoint=" + (engine or "fake://"),
          "RemoteRuntimeEndpoint=unix://" + os.path.join(directory, "runtime", "devedaruza.sock"),
          "DevedaruzaRootDirectory=" + os.path.join(directory, "devedaruza"),
          "SeccompProfileRoot=" + os.path.join(directory, "seccomp"),
          "PodLogsRoot=" + os.path.join(directory, "pod-logs"),
          "ContainerLogsDir=" + os.path.join(directory, "container-logs"),
          # The no-op network plug-in's tunable, module loader and hairpin
          # switches: the test's directory and /bin/false, never the host's.
          "ProcSys=" + os.path.join(directory, "proc-sys"), "Modprobe=/bin/false",
          "SysVirtualNet=" + os.path.join(directory, "sys-net")]
    # The agent's marking chains stay off this host's packet filter: none
    # kept, and the programs it would run are /bin/false (a suite that
    # tests them points them into a namespace of its own).
    kv += ["MakeIPTablesUtilChains=false"]
    kv += ["IPTables.%s=/bin/false" % p for p in ["Iptables", "IptablesSave", "IptablesRestore"]]
    kv += ["IPTables.XtablesLock=" + os.path.join(directory, "xtables.lock")]
    kv += DISK_BLIND
    if engine:
        # The pods' cgroups below the bed's own cgroup parent, never the
        # host's root.
        from lib import nodebed
        kv.append("CgroupRoot=" + nodebed.cgroup_root_of(engine))
    args = []
    for e in kv:
        args += ["--extra-config", "corvlet." + e]
    return args


def corvlet_args():
    """The node agent's ports held for the test (never the fixed 10250 and
    10248 another process may be using), no Node of its own, and its
    runtime on the in-memory engine with its paths in a directory removed
    when the test ends."""
    directory = tempfile.mkdtemp(prefix="unicorv-corvlet-")
    atexit.register(shutil.rmtree, directory, True)
    return ["--extra-config", "corvlet.Port=%d" % reserve_port(),
            "--extra-config", "corvlet.HealthzPort=%d" % reserve_port(),
            "--extra-config", "corvlet.RegisterNode=false",
            "--extra-config", "corvlet.RootDirectory=" + os.path.join(directory, "root"),
            *runtime_args(directory), *proxy_args()]


def store_only_args():
    """Launcher arguments for a test of the store alone: the API server, the
    controller manager and the scheduler get held ports of their own (never the fixed
    defaults another process may be using) and the API server a store
    address that is held but never served, so it writes nothing into the
    store under test."""
    return ["--apiserver-port", str(reserve_port()),
            "--extra-config", "controller-manager.Port=%d" % reserve_port(),
            "--extra-config", "scheduler.Port=%d" % reserve_port(),
            "--extra-config", "apiserver.Hoard.StorageConfig.ServerList=http://127.0.0.1:%d" % reserve_port(),
            *corvlet_args()]
