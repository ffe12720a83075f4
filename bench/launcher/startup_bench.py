"""Time from process start to the certificates and to the store being ready,
with a fresh state directory and with an existing one (median of 5)."""
import signal
import subprocess
import sys
import tempfile
import threading
import time
import os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "e2e"))
from lib.ports import corvlet_args  # noqa: E402
BIN = sys.argv[1]
def once(state):
    t0 = time.monotonic()
    # The node agent and the service proxy are kept off this host's ports and
    # packet filter.
    p = subprocess.Popen([BIN, "--unicorv-directory", state, *corvlet_args()], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    marks = {}
    # A binary that never reports ready must not hang the benchmark run.
    guard = threading.Timer(60, p.kill)
    guard.start()
    for line in p.stdout:
        if line.startswith("Using these existing certs") or line.startswith("Creating cert with IPs"):
            marks["certs"] = time.monotonic() - t0
        if line.startswith("unicorv host ip address"):
            marks["ready"] = time.monotonic() - t0
            break
    guard.cancel()
    if "ready" not in marks:
        p.kill()
        sys.exit("unicorv did not report ready within 60 s")
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=30)
    return marks
fresh, reuse = [], []
for i in range(5):
    d = tempfile.mkdtemp()
    fresh.append(once(d))
    reuse.append(once(d))
    subprocess.run(["rm", "-rf", d])
med = lambda xs: sorted(xs)[len(xs)//2]
print("fresh: certs %.0f ms, store ready %.0f ms (store part %.0f ms)" % (1000*med([m["certs"] for m in fresh]), 1000*med([m["ready"] for m in fresh]), 1000*med([m["ready"]-m["certs"] for m in fresh])))
print("existing: certs %.0f ms, store ready %.0f ms (store part %.0f ms)" % (1000*med([m["certs"] for m in reuse]), 1000*med([m["ready"] for m in reuse]), 1000*med([m["ready"]-m["certs"] for m in reuse])))
