"""The store's threads and memory while many TLS connections with its client
certificate each hold many unfinished gRPC calls (a call's header and part
of its message, never the rest), beside the same process idle: the limit
the load is held to.

The store is the real unicorv binary on loopback (the end-to-end tests'
driver, TLS client port as the launcher serves it). Each round: the idle
threads and RSS, then CONNS connections x STREAMS calls sent, then HOLD
seconds of samples (the peak threads and RSS) with the operator's GET
/version through curl timed once mid-hold, and the CPU time the process
took over the hold.

Usage: unfinished_calls_bench.py <unicorv> [conns] [streams] [hold seconds] [extra-config...]"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../test/e2e/hoard"))
os.environ["UNICORV_BIN"] = os.path.abspath(sys.argv[1])

from call_bounds_test import Conn, SETTINGS, threads, unfinished  # noqa: E402
from hoardproc import Store  # noqa: E402
from one_port_test import PREFACE, h2_frame  # noqa: E402
from port_hold_test import Port  # noqa: E402

CONNS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
STREAMS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
HOLD = float(sys.argv[4]) if len(sys.argv) > 4 else 8
EXTRA = sys.argv[5:]


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    store = Store(tls=True, extra=EXTRA).start()
    try:
        pid = store.proc.pid
        port = Port(store.port, os.path.join(store.state, "certs"))
        code, st, _, _ = port.curl("/version")
        assert (code, st) == (0, "200"), (code, st)
        idle_threads, idle_rss = threads(pid), status(pid, "VmRSS")
        conns = [Conn(port) for _ in range(CONNS)]
        cpu0 = cpu_seconds(pid)
        start = time.monotonic()
        for c in conns:
            c.send(PREFACE + h2_frame(SETTINGS, 0, 0, b"") + b"".join(unfinished(2 * i + 1) for i in range(STREAMS)))
        peak_threads, peak_rss, operator = 0, 0, None
        while time.monotonic() - start < HOLD:
            for c in conns:
                c.pump()
            peak_threads = max(peak_threads, threads(pid))
            peak_rss = max(peak_rss, status(pid, "VmRSS"))
            if operator is None and time.monotonic() - start > HOLD / 2:
                t = time.monotonic()
                code, st, _, _ = port.curl("/version")
                operator = (st, time.monotonic() - t)
            time.sleep(0.1)
        cpu = cpu_seconds(pid) - cpu0
        resets = sum(len(c.resets) for c in conns)
        for c in conns:
            c.close()
        print("conns %d x streams %d, hold %.0f s" % (CONNS, STREAMS, HOLD))
        print("threads: idle %d, peak %d" % (idle_threads, peak_threads))
        print("RSS MB: idle %.0f, peak %.0f" % (idle_rss / 1024, peak_rss / 1024))
        print("streams reset within the hold: %d of %d" % (resets, CONNS * STREAMS))
        print("operator /version mid-hold: %s in %.2f s" % operator)
        print("process CPU over the hold: %.2f s" % cpu)
    finally:
        store.stop()
        store.remove()


if __name__ == "__main__":
    main()
