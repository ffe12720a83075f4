"""Loopback ports for the processes the end-to-end tests start.

A port is taken from the kernel (a bind to port 0) and the socket is kept
bound, without listening, until the test process ends. While it is held,
the kernel hands that port to nothing else on the machine (no other bind to
port 0, no outgoing connection), yet the store, which sets SO_REUSEADDR
like this socket, may listen on it, as often as it restarts. A port that
is only looked up and let go could be taken by another test meanwhile.
"""
import socket

_held = []


def reserve_port():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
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


def corvlet_args():
    """The node agent's ports held for the test (never the fixed 10250 and
    10248 another process may be using), and no Node of its own."""
    return ["--extra-config", "corvlet.Port=%d" % reserve_port(),
            "--extra-config", "corvlet.HealthzPort=%d" % reserve_port(),
            "--extra-config", "corvlet.RegisterNode=false", *proxy_args()]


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
