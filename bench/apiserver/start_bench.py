"""Start of the real binary as `make run` starts it (scripts/run.sh's last
line: `unicorv --unicorv-directory STATE`, default ports), beside nginx's
start serving "ok" over TLS with the same serving certificate and the same
client-certificate check.

    python3 bench/apiserver/start_bench.py BIN [BIN ...] [--pairs 3] [--idle 45]

Each start runs in a private network and mount namespace of its own (the
bench re-runs itself under `unshare -n -m`): loopback, a veth pair with a
default route so the API server finds an address to advertise (nothing
answers behind it), and the host's state paths (/var/lib, /var/log, /run,
/sys/fs/cgroup, /sys/module, /proc/sys) under empty mounts, so the
components started after the API server touch nothing of the host. The
state directory is a temporary one: per pair, one fresh start and one on
the state it left (after HOLD seconds of running, default 20, so the
controllers have written theirs).

Per start: the "Serving securely" line, the first 200 of /healthz to a
client polling every 10 ms with the admin's certificate (Python's ssl), the
launcher's "apiserver is ready!" line (its own first check comes one
second after it started the API server), and the process's CPU until that
first 200. With --idle S, the existing-state start also gives VmRSS and
RssAnon S seconds after the start. BENCH_CPUS pins the process, nginx and
the poller alike (taskset list). Binaries alternate within each pair."""
import argparse
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HIDDEN = ["/var/lib", "/var/log", "/run", "/sys/fs/cgroup", "/sys/module"]
HZ = os.sysconf("SC_CLK_TCK")


def pin():
    return ["taskset", "-c", os.environ["BENCH_CPUS"]] if os.environ.get("BENCH_CPUS") else []


def cpu_s(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ
    except OSError:
        return float("nan")


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def first_200(port, certs, t0, stop):
    """Polls /healthz until it answers 200; the time after t0, or None."""
    while not stop():
        try:
            ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.crt"))
            ctx.check_hostname = False
            ctx.load_cert_chain(os.path.join(certs, "apiserver.crt"), os.path.join(certs, "apiserver.key"))
            with urllib.request.urlopen("https://127.0.0.1:%d/healthz" % port, context=ctx, timeout=2) as r:
                if r.status == 200 and r.read() == b"ok":
                    return time.monotonic() - t0
        except (OSError, ssl.SSLError, ValueError, urllib.error.HTTPError):
            pass
        time.sleep(0.01)
    return None


def start_unicorv(binary, state, hold, idle):
    t0 = time.monotonic()
    p = subprocess.Popen(pin() + [binary, "--unicorv-directory", state],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    marks = {}

    def read():
        for line in p.stdout:
            now = time.monotonic() - t0
            if "Serving securely on" in line:
                marks.setdefault("serving", now)
            if line.startswith("apiserver is ready!"):
                marks["ready"] = now
    reader = threading.Thread(target=read)
    reader.start()
    ok = first_200(8443, os.path.join(state, "certs"), t0, lambda: time.monotonic() - t0 > 60 or p.poll() is not None)
    if ok is not None:
        marks["healthz"] = ok
        marks["cpu"] = cpu_s(p.pid)
    # The launcher polls once a second: its ready line follows.
    while "ready" not in marks and time.monotonic() - t0 < 60 and p.poll() is None:
        time.sleep(0.01)
    if idle:
        time.sleep(max(0.0, idle - (time.monotonic() - t0)))
        marks["rss"] = status_kb(p.pid, "VmRSS") / 1024
        marks["anon"] = status_kb(p.pid, "RssAnon") / 1024
    time.sleep(max(0.0, hold - (time.monotonic() - t0)))
    p.send_signal(signal.SIGINT)
    try:
        p.wait(40)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join()
    if "healthz" not in marks:
        sys.exit("%s: no /healthz 200 within 60 s" % binary)
    return marks


def start_nginx(certs, work):
    """nginx in the foreground with the serving certificate, the cluster's
    CA for client certificates, and "ok" at /healthz."""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 1; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err; daemon off;
events {}
http { access_log off; client_body_temp_path %(w)s; proxy_temp_path %(w)s; fastcgi_temp_path %(w)s;
  uwsgi_temp_path %(w)s; scgi_temp_path %(w)s;
  server { listen 127.0.0.1:8443 ssl; ssl_certificate %(c)s/apiserver.crt; ssl_certificate_key %(c)s/apiserver.key;
    ssl_client_certificate %(c)s/ca.crt; ssl_verify_client on;
    location = /healthz { default_type text/plain; return 200 "ok"; } } }
""" % {"w": work, "c": certs})
    t0 = time.monotonic()
    p = subprocess.Popen(pin() + ["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    t = first_200(8443, certs, t0, lambda: time.monotonic() - t0 > 20 or p.poll() is not None)
    cpu = cpu_s(p.pid)
    p.send_signal(signal.SIGQUIT)
    p.wait(10)
    return t, cpu


def inside(opts):
    """One pair in this namespace: for each binary a fresh start, then one
    on the state it left; nginx beside each existing-state start."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "add", "b0", "type", "veth", "peer", "name", "b1"], check=True)
    subprocess.run(["ip", "addr", "add", "10.213.0.1/24", "dev", "b0"], check=True)
    subprocess.run(["ip", "link", "set", "b0", "up"], check=True)
    subprocess.run(["ip", "link", "set", "b1", "up"], check=True)
    subprocess.run(["ip", "route", "add", "default", "via", "10.213.0.254", "dev", "b0"], check=True)
    scratch = tempfile.mkdtemp(prefix="start-bench-")
    for d in HIDDEN:
        if os.path.isdir(d):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)
    os.makedirs(os.path.join(scratch, "proc-sys"))
    subprocess.run(["mount", "--bind", os.path.join(scratch, "proc-sys"), "/proc/sys"], check=True)
    try:
        for binary in opts.binaries:
            state = os.path.join(scratch, "state-%d" % opts.binaries.index(binary))
            load = os.getloadavg()[0]
            fresh = start_unicorv(binary, state, opts.hold, 0)
            existing = start_unicorv(binary, state, 0, opts.idle)
            work = os.path.join(scratch, "nginx")
            os.makedirs(work, exist_ok=True)
            peer, peer_cpu = start_nginx(os.path.join(state, "certs"), work)
            mem = " idle +%ds %.1f MB (anon %.1f)" % (opts.idle, existing["rss"], existing["anon"]) if opts.idle else ""
            print("%s: fresh serving %.0f ms, /healthz 200 %.0f ms (CPU %.0f ms), ready line %.0f ms; "
                  "existing serving %.0f ms, /healthz 200 %.0f ms (CPU %.0f ms), ready line %.0f ms;%s "
                  "nginx /healthz 200 %.0f ms (its master's CPU %.0f ms); load %.1f-%.1f"
                  % (binary, 1000 * fresh["serving"], 1000 * fresh["healthz"], 1000 * fresh["cpu"],
                     1000 * fresh["ready"], 1000 * existing["serving"], 1000 * existing["healthz"],
                     1000 * existing["cpu"], 1000 * existing["ready"], mem, 1000 * peer, 1000 * peer_cpu,
                     load, os.getloadavg()[0]), flush=True)
            shutil.rmtree(state, ignore_errors=True)
    finally:
        subprocess.run(["umount", "/proc/sys"])
        for d in HIDDEN:
            subprocess.run(["umount", d], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--idle", type=int, default=0)
    ap.add_argument("--hold", type=int, default=20)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    opts.binaries = [os.path.realpath(b) for b in opts.binaries]
    if opts.inside:
        inside(opts)
        return
    print("cores %s" % os.environ.get("BENCH_CPUS", "any"), flush=True)
    for _ in range(opts.pairs):
        subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                        "--inside", "--idle", str(opts.idle), "--hold", str(opts.hold)] + opts.binaries, check=True)


if __name__ == "__main__":
    main()
