"""A host's app-container runtime, faked for the node agent's back end: the
runtime's program (a script that records every argument vector), its API
service over gRPC on loopback (stubs generated from the project's own
.proto), and the service manager on a private D-Bus bus of the test's own
(dbus-daemon --session). All three share one state directory: "prepare"
makes a pod from the manifest it is handed, the service manager's
RestartUnit runs it and StopUnit ends it (running the unit's ExecStopPost
as the real one would), and the API service reports what the directory
holds. Nothing here touches the host outside that directory but the
agent's cgroup root (cgroup_settings), a cgroup of its own."""
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
import uuid
from concurrent import futures

from lib import nodebed, stubs

stubs.generate(["api.proto"], include=os.path.join(stubs.ROOT, "pkg/corvlet/rkt/v1alpha"), prefix="unicorv-rkt-stubs-")

import dbus  # noqa: E402
import dbus.mainloop.glib  # noqa: E402
import dbus.service  # noqa: E402
import grpc  # noqa: E402
from gi.repository import GLib  # noqa: E402

import api_pb2 as pb  # noqa: E402
import api_pb2_grpc as pbg  # noqa: E402

IMAGE_ID = "sha512-" + "ab" * 32
MANAGER = "org.freedesktop.systemd1.Manager"

# The program: records its arguments as one JSON line, then answers.
RKT = r'''#!/usr/bin/python3
import json, os, sys, time, uuid
S = %(state)r
args = sys.argv[1:]
with open(os.path.join(S, "argv.jsonl"), "a") as f:
    f.write(json.dumps(args) + "\n")
words = [a for a in args if not a.startswith("--")]
sub = words[0] if words else ""
if sub == "prepare":
    manifest = json.load(open(args[args.index("--pod-manifest") + 1]))
    u = str(uuid.uuid4())
    rec = {"manifest": manifest, "state": "prepared", "created": time.time_ns(), "started": 0}
    json.dump(rec, open(os.path.join(S, "pods", u + ".json"), "w"))
    print(u)
elif sub == "enter":
    print("entered " + " ".join(words[1:]), flush=True)
    if words[-1:] == ["cat"]:
        # Echoes its input line by line until it ends.
        for line in iter(sys.stdin.buffer.readline, b""):
            sys.stdout.buffer.write(line)
            sys.stdout.buffer.flush()
    if words[-1:] == ["false"]:
        sys.exit(1)
    if words[-2:-1] == ["exit"]:
        sys.exit(int(words[-1]))
elif sub == "rm":
    os.remove(os.path.join(S, "pods", words[1] + ".json"))
'''


def _kv(pairs):
    return [pb.KeyValue(key=a["name"], value=a["value"]) for a in pairs]


class Host:
    def __init__(self):
        self.state = tempfile.mkdtemp(prefix="unicorv-rkt-host-")
        # "data": the runtime's data directory, as GetInfo reports it.
        for d in ("pods", "units", "netns", "bin", "data"):
            os.makedirs(os.path.join(self.state, d))
        self.rkt = os.path.join(self.state, "bin", "rkt")
        with open(self.rkt, "w") as f:
            f.write(RKT % {"state": self.state})
        os.chmod(self.rkt, 0o755)
        self.unit_dir = os.path.join(self.state, "units")
        self.cgroup_root = None
        # The process whose network namespace the pods' ports are forwarded
        # in ("nsenter -t PID"); the default names no process.
        self.pod_pid = 4242
        self.lock = threading.Lock()
        self.started_units = {}  # unit name: its text when it was started
        self.calls = []  # the service manager's calls, in order
        self.log_requests = []
        self._bus()
        self._grpc()

    def cgroup_settings(self):
        """The agent's cgroup root: a cgroup of this host's own, made below
        every hierarchy's root and removed by close(), so what the agent's
        container manager makes (the pods cgroup, its QoS tiers, the pods'
        cgroups) goes with it; the host's root cgroup is never used."""
        self.cgroup_root = nodebed.make_cgroup_root(os.path.basename(self.state))
        return ["CgroupRoot=" + self.cgroup_root]

    # The program's state.
    def argv(self):
        path = os.path.join(self.state, "argv.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def netns_entries(self):
        return sorted(os.listdir(os.path.join(self.state, "netns")))

    def pods(self):
        out = {}
        for name in sorted(os.listdir(os.path.join(self.state, "pods"))):
            with open(os.path.join(self.state, "pods", name)) as f:
                out[name[:-len(".json")]] = json.load(f)
        return out

    def _set(self, u, **kw):
        path = os.path.join(self.state, "pods", u + ".json")
        with open(path) as f:
            rec = json.load(f)
        rec.update(kw)
        with open(path, "w") as f:
            json.dump(rec, f)

    # The API service.
    def _api_pod(self, u, rec, detail):
        m = rec["manifest"]
        state = {"prepared": pb.POD_STATE_PREPARED, "running": pb.POD_STATE_RUNNING,
                 "exited": pb.POD_STATE_EXITED}[rec["state"]]
        app_state = pb.APP_STATE_RUNNING if rec["state"] == "running" else pb.APP_STATE_EXITED
        p = pb.Pod(id=u, state=state, pid=self.pod_pid, created_at=rec["created"], started_at=rec["started"],
                   annotations=_kv(m.get("annotations", [])))
        p.networks.add(name="rkt.corvane.internal", ipv4="10.88.0.5")
        if detail:
            p.manifest = json.dumps(m).encode()
        for a in m.get("apps", []):
            p.apps.add(name=a["name"], state=app_state, exit_code=0 if app_state == pb.APP_STATE_RUNNING else 137,
                       image=pb.Image(id=a["image"]["id"], name="unicorv.local/busybox", version="1.35"),
                       annotations=_kv(a.get("annotations", [])))
        return p

    def _grpc(self):
        host = self

        class API(pbg.PublicAPIServicer):
            def GetInfo(self, req, ctx):
                return pb.GetInfoResponse(info=pb.Info(rkt_version="1.30.0", api_version="1.0.0-alpha",
                                                       global_flags=pb.GlobalFlags(dir=host.state + "/data")))

            def ListPods(self, req, ctx):
                out = pb.ListPodsResponse()
                with host.lock:
                    for u, rec in host.pods().items():
                        p = host._api_pod(u, rec, req.detail)
                        ok = True
                        for f in req.filters:
                            have = {(a.key, a.value) for a in p.annotations}
                            ok = ok and all((a.key, a.value) in have for a in f.annotations)
                            ok = ok and (not f.states or p.state in f.states)
                        if ok:
                            out.pods.append(p)
                return out

            def InspectPod(self, req, ctx):
                with host.lock:
                    pods = host.pods()
                    if req.id not in pods:
                        ctx.abort(grpc.StatusCode.NOT_FOUND, "no pod " + req.id)
                    return pb.InspectPodResponse(pod=host._api_pod(req.id, pods[req.id], True))

            def ListImages(self, req, ctx):
                img = pb.Image(id=IMAGE_ID, name="unicorv.local/busybox", version="1.35", import_timestamp=1,
                               size=1234)
                if req.detail:
                    img.manifest = json.dumps({"acKind": "ImageManifest", "name": "unicorv.local/busybox",
                                               "app": {"exec": ["/bin/sh"], "user": "0", "group": "0"}}).encode()
                match = not req.filters or any(
                    img.name in f.keywords and all(lb.value == img.version for lb in f.labels) for f in req.filters)
                return pb.ListImagesResponse(images=[img] if match else [])

            def GetLogs(self, req, ctx):
                host.log_requests.append(req)
                yield pb.GetLogsResponse(lines=["2017-09-01 10:20:30 +0000 UTC MESSAGE=hello from " + req.app_name])

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        pbg.add_PublicAPIServicer_to_server(API(), self.server)
        self.api_port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()
        self.api_endpoint = "127.0.0.1:%d" % self.api_port

    # The service manager.
    def _bus(self):
        conf = os.path.join(self.state, "bus.conf")
        with open(conf, "w") as f:
            f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n" % self.state)
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True)
        self.bus_address = self.daemon.stdout.readline().strip()
        if not self.bus_address:
            raise AssertionError("dbus-daemon gave no address")
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.loop = GLib.MainLoop()
        ready = threading.Event()
        host = self

        class Manager(dbus.service.Object):
            def __init__(self, conn):
                super().__init__(conn, "/org/freedesktop/systemd1")
                self.job = 0

            def _job(self, name, result):
                self.job += 1
                path = "/org/freedesktop/systemd1/job/%d" % self.job
                n = self.job
                GLib.idle_add(lambda: self.JobRemoved(dbus.UInt32(n), dbus.ObjectPath(path), name, result) and False)
                return dbus.ObjectPath(path)

            @dbus.service.method(MANAGER, in_signature="", out_signature="")
            def Subscribe(self):
                pass

            @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
            def RestartUnit(self, name, mode):
                with host.lock:
                    host.calls.append(("RestartUnit", str(name), str(mode)))
                    with open(os.path.join(host.unit_dir, name)) as f:
                        text = f.read()
                    host.started_units[str(name)] = text
                    u = name[len("cvz_"):-len(".service")]
                    host._set(u, state="running", started=time.time_ns())
                return self._job(name, "done")

            @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
            def StopUnit(self, name, mode):
                with host.lock:
                    host.calls.append(("StopUnit", str(name), str(mode)))
                    text = host.started_units.get(str(name), "")
                    u = name[len("cvz_"):-len(".service")]
                    host._set(u, state="exited")
                # The unit's stop command, as the service manager runs it.
                for line in text.splitlines():
                    if line.startswith("ExecStopPost="):
                        subprocess.run(shlex.split(line[len("ExecStopPost="):]), check=False)
                return self._job(name, "done")

            @dbus.service.method(MANAGER, in_signature="s", out_signature="")
            def ResetFailedUnit(self, name):
                with host.lock:
                    host.calls.append(("ResetFailedUnit", str(name)))

            @dbus.service.signal(MANAGER, signature="uoss")
            def JobRemoved(self, id, job, unit, result):
                pass

            @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
            def Get(self, interface, prop):
                if interface == MANAGER and prop == "Version":
                    return dbus.String("252.38-1")
                raise dbus.exceptions.DBusException("no property " + prop)

        def run():
            conn = dbus.bus.BusConnection(self.bus_address)
            self._name = dbus.service.BusName("org.freedesktop.systemd1", conn)
            self._manager = Manager(conn)
            ready.set()
            self.loop.run()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        if not ready.wait(30):
            raise AssertionError("the fake service manager did not come up")

    def close(self):
        self.server.stop(0)
        self.loop.quit()
        self.daemon.terminate()
        self.daemon.wait(timeout=30)
        if self.cgroup_root:
            nodebed.remove_cgroup_root(self.cgroup_root)
        shutil.rmtree(self.state, ignore_errors=True)
