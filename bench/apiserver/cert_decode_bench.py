"""How often the API server decodes a client's certificate: the real binary
with every component, then GETs of one pod with the admin's client
certificate (curl's parallel transfers, 64 at once, HTTP/2 and HTTP/1.1),
while uprobes count the process's calls of libcrypto's d2i_X509 (each
decode of one certificate, the TLS handshake's own included) and of
SSL_get1_peer_certificate (once a connection with a certificate), beside
the process's CPU per GET.
Needs root (perf probe).

    python3 cert_decode_bench.py BIN [BIN ...] [--gets 4000] [--pairs 1]

BENCH_CPUS pins the process (taskset list), BENCH_CLIENT_CPUS curl."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
_argv = sys.argv
sys.argv = [_argv[0], _argv[1] if len(_argv) > 1 else "unicorv"]
import apiserver_bench as ab  # noqa: E402
import loaded_bench as lb  # noqa: E402
sys.argv = _argv

PROBES = {"probe_libcrypto:d2i_X509": ("/lib/x86_64-linux-gnu/libcrypto.so.3", "d2i_X509"),
          # once a connection, as the server reads the peer's certificate after its handshake
          "probe_libssl:SSL_get1_peer_certificate": ("/lib/x86_64-linux-gnu/libssl.so.3", "SSL_get1_peer_certificate")}


def ensure_probes():
    have = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
    for event, (lib, fn) in PROBES.items():
        if event not in have:
            subprocess.run(["perf", "probe", "-q", "-x", lib, fn], check=True)


def one_run(binary, gets, proto):
    ab.BIN = binary
    p = lb.launcher()
    try:
        p.start()
        c = ab.healthy(p)
        lb.namespace_ready(c, "default", make=False)
        lb.call(c, "POST", "/api/v1/namespaces/default/pods", lb.pod("p"), ok=(201, 409))
        c.close()
        time.sleep(5)
        certs = os.path.join(p.state, "certs")
        url = "https://127.0.0.1:%d/api/v1/namespaces/default/pods/p" % p.api
        out = os.path.join(p.state, "perf.txt")
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", ",".join(PROBES), "-p", str(p.p.pid), "-o", out])
        time.sleep(1)
        cpu0 = lb.proc_stat(p.p.pid)[0]
        pin = ["taskset", "-c", os.environ["BENCH_CLIENT_CPUS"]] if os.environ.get("BENCH_CLIENT_CPUS") else []
        t = time.monotonic()
        subprocess.run(pin + ["curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", "64", proto, "--cacert", certs + "/ca.crt",
                              "--cert", certs + "/apiserver.crt", "--key", certs + "/apiserver.key",
                              "-o", "/dev/null", "%s?n=[1-%d]" % (url, gets)], check=True)
        took = time.monotonic() - t
        cpu = lb.proc_stat(p.p.pid)[0] - cpu0
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=30)
        with open(out) as f:
            counts = {m.group(2): int(m.group(1)) for m in re.finditer(r"^(\d+),[^,]*,([^,]+),", f.read(), re.M)}
        decodes = counts.get("probe_libcrypto:d2i_X509", -1)
        conns = counts.get("probe_libssl:SSL_get1_peer_certificate", -1)
        print("%s %s: %d GETs on %d connections in %.1f s, %d certificate decodes (%.3f a GET, %.2f a connection, "
              "the handshake's own included), %.0f us of CPU a GET" % (
                  binary, proto, gets, conns, took, decodes, decodes / gets, decodes / max(conns, 1), 1e6 * cpu / gets),
              flush=True)
    finally:
        p.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--gets", type=int, default=4000)
    ap.add_argument("--pairs", type=int, default=1)
    a = ap.parse_args()
    ensure_probes()
    print("load average %.1f" % os.getloadavg()[0], flush=True)
    for _ in range(a.pairs):
        for proto in ("--http2", "--http1.1"):
            for b in a.bins:
                one_run(b, a.gets, proto)
    print("load average %.1f" % os.getloadavg()[0], flush=True)


if __name__ == "__main__":
    main()
