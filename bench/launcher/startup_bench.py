"""Time from process start to the certificates, to the store being ready
and to the API server serving and its first /healthz 200, with a fresh state directory and
with an existing one (median of 5). Ports of its own, so another cluster on
the machine does not answer for this one.

    python3 bench/launcher/startup_bench.py build/unicorv

With BENCH_CPUS set (a taskset list) the process runs pinned to those
cores; the load average is printed beside the figures."""
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "e2e"))
from lib.ports import corvlet_args, reserve_port  # noqa: E402
BIN = sys.argv[1]
PIN = ["taskset", "-c", os.environ["BENCH_CPUS"]] if os.environ.get("BENCH_CPUS") else []


def healthz_after(state, api, t0, marks, done):
    """Polls /healthz with the admin's client certificate until it says 200."""
    certs = os.path.join(state, "certs")
    url = "https://127.0.0.1:%d/healthz" % api
    while not done.is_set():
        try:
            ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.crt"))
            ctx.check_hostname = False
            ctx.load_cert_chain(os.path.join(certs, "apiserver.crt"), os.path.join(certs, "apiserver.key"))
            with urllib.request.urlopen(url, context=ctx, timeout=2) as r:
                if r.status == 200:
                    marks["healthz"] = time.monotonic() - t0
                    return
        except (OSError, ssl.SSLError, ValueError):
            pass
        done.wait(0.01)


def once(state, ports):
    api, client, peer = ports
    t0 = time.monotonic()
    # The node agent and the service proxy are kept off this host's ports and
    # packet filter.
    p = subprocess.Popen(PIN + [
        BIN, "--unicorv-directory", state, "--apiserver-port", str(api),
        "--extra-config", "hoard.LCUrls=https://127.0.0.1:%d" % client,
        "--extra-config", "hoard.ACUrls=https://127.0.0.1:%d" % client,
        "--extra-config", "hoard.LPUrls=https://127.0.0.1:%d" % peer,
        "--extra-config", "hoard.APUrls=https://127.0.0.1:%d" % peer,
        "--extra-config", "hoard.InitialCluster=default=https://127.0.0.1:%d" % peer,
        *corvlet_args()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    marks = {}
    done = threading.Event()
    poll = threading.Thread(target=healthz_after, args=(state, api, t0, marks, done))
    poll.start()
    # A binary that never reports ready must not hang the benchmark run.
    guard = threading.Timer(60, p.kill)
    guard.start()

    def read():
        # The log is read to its end, so a full pipe never holds the process.
        for line in p.stdout:
            now = time.monotonic() - t0
            if line.startswith("Using these existing certs") or line.startswith("Creating cert with IPs"):
                marks["certs"] = now
            if line.startswith("unicorv host ip address"):
                marks["ready"] = now
            if "Serving securely on" in line:
                marks.setdefault("serving", now)
    reader = threading.Thread(target=read)
    reader.start()
    poll.join(60)
    done.set()
    guard.cancel()
    if "ready" not in marks or "healthz" not in marks or "serving" not in marks:
        p.kill()
        sys.exit("unicorv did not report ready and answer /healthz within 60 s")
    p.send_signal(signal.SIGINT)
    p.wait(timeout=30)
    reader.join()
    return marks


def main():
    fresh, reuse = [], []
    load = [os.getloadavg()[0]]
    for _ in range(5):
        d = tempfile.mkdtemp()
        ports = (reserve_port(), reserve_port(), reserve_port())
        fresh.append(once(d, ports))
        reuse.append(once(d, ports))
        subprocess.run(["rm", "-rf", d])
        load.append(os.getloadavg()[0])

    def med(xs):
        return sorted(xs)[len(xs) // 2]
    for name, runs in (("fresh", fresh), ("existing", reuse)):
        print("%s: certs %.0f ms, store ready %.0f ms (store part %.0f ms), API server serving %.0f ms (%.0f-%.0f), "
              "first /healthz 200 %.0f ms (%.0f-%.0f)"
              % (name, 1000 * med([m["certs"] for m in runs]), 1000 * med([m["ready"] for m in runs]),
                 1000 * med([m["ready"] - m["certs"] for m in runs]), 1000 * med([m["serving"] for m in runs]),
                 1000 * min(m["serving"] for m in runs), 1000 * max(m["serving"] for m in runs),
                 1000 * med([m["healthz"] for m in runs]),
                 1000 * min(m["healthz"] for m in runs), 1000 * max(m["healthz"] for m in runs)))
    print("load average %.1f-%.1f%s" % (min(load), max(load), ", cores " + os.environ["BENCH_CPUS"] if PIN else ""))


if __name__ == "__main__":
    main()
