"""The set-up the node suites share: the real binary with its agent
registering this host's node (on a test bed engine or the in-memory one),
pods made over its API, and waits on what the agent reports.

    from lib import node, nodebed
    class Suite(node.PodCase, unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.engine = nodebed.shared_engine()
            cls.u = node.start(node.agent(cls.engine.endpoint))
        def test_it(self):
            self.create("p", [{"name": "c", "image": node.BUSYBOX, "command": ["sleep", "60"]}])
            self.running("p")
"""
import json
import os
import socket
import ssl
import tempfile
import time
import unittest
import urllib.parse

from lib import bigmaps, nodebed
from lib.apiproc import Unicorv
from lib.certs import user_context
from lib.wait import until

NODE = socket.gethostname().lower()
BUSYBOX = "unicorv.local/busybox:1.35"
READY = "corvlet is ready!\n"


def agent(engine=None):
    """A Unicorv, not yet started, whose agent registers its node and runs
    pods on `engine` (a bed's endpoint; None: the in-memory engine)."""
    return Unicorv(agent_node=True, engine=engine)


def start(u, *args, settings=(), fast_status=True, cleanup=None):
    """Starts `u` and waits for its agent. `settings`: the agent's options,
    "Name=value", each given as --extra-config corvlet.Name=value; with
    `fast_status` the node's status is sent every second. On failure `u` is
    closed and `cleanup` (if any) called before the error goes on."""
    extra = []
    for kv in (["NodeStatusUpdateFrequency.Duration=1s"] if fast_status else []) + list(settings):
        extra += ["--extra-config", "corvlet." + kv]
    try:
        u.start(*extra, *args, ready=READY)
    except Exception:
        u.close()
        if cleanup:
            cleanup()
        raise
    return u


def pod_body(name, containers, restart="Always", node=NODE, labels=None, **spec):
    """A pod for this node: no service account token, one second of grace."""
    meta = {"name": name}
    if labels:
        meta["labels"] = labels
    return {"apiVersion": "v1", "kind": "Pod", "metadata": meta,
            "spec": {"nodeName": node, "automountServiceAccountToken": False, "restartPolicy": restart,
                     "terminationGracePeriodSeconds": 1, "containers": containers, **spec}}


def post(api, path, body, timeout=60):
    """POSTs `body` until it is created (the service account admission may
    not know "default" yet); the created object. `api` is anything with
    Unicorv's request(method, path, body)."""
    deadline = time.time() + timeout
    while True:
        s, b = api.request("POST", path, body)
        if s == 201:
            return b
        if time.time() > deadline:
            raise AssertionError("POST %s: %s %r" % (path, s, b))
        time.sleep(0.2)


def running_pod(u, name, containers):
    """Makes the pod `name` of `containers` in "default" through `u` and
    waits until its phase is Running."""
    post(u, "/api/v1/namespaces/default/pods", pod_body(name, containers))
    until("the pod running", lambda: (lambda s, b: s == 200 and b.get("status", {}).get("phase") == "Running")(
        *u.request("GET", "/api/v1/namespaces/default/pods/" + name)))


class BedCase(unittest.TestCase):
    """A suite on one unicorv whose agent runs pods on the shared test bed's
    engine (`engine`, `u`), with a temporary directory `work`; `prepare`, a
    class method, makes what the suite needs once the agent is up. A
    failure on the way closes both."""

    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = agent(cls.engine.endpoint)
        cls.work = tempfile.TemporaryDirectory()
        try:
            start(cls.u)
            cls.prepare()
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()


def agent_callers(u, workdir, names):
    """Gives `names` the right to call the node agent (`nodes/proxy`, get
    and create) and makes each a client context (its key and certificate
    in `workdir`), beside "admin", the API server's own certificate: the
    contexts by name, host names not checked. The caller waits until the
    agent, which asks the API server, allows them."""
    s, b = u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", {
        "metadata": {"name": "agent-calls"},
        "rules": [{"apiGroups": [""], "resources": ["nodes/proxy"], "verbs": ["get", "create"]}]})
    assert s == 201, (s, b)
    bigmaps.bind_view(u, "agent-calls", names, role="agent-calls")
    ctxs = {}
    for who in names:
        ctx = user_context(workdir, who, u.cert("ca.crt"), u.cert("ca.key"))
        ctx.check_hostname = False
        ctxs[who] = ctx
    admin = ssl.create_default_context(cafile=u.cert("ca.crt"))
    admin.check_hostname = False
    admin.load_cert_chain(u.cert("apiserver.crt"), u.cert("apiserver.key"))
    ctxs["admin"] = admin
    return ctxs


def agent_log(u):
    with open(os.path.join(u.state, "stderr.log")) as f:
        return f.read()


def engine_containers(engine, uid, kind=None):
    """The engine's containers of the pod UID by their labels; `kind`:
    "container" or "podsandbox", None: both."""
    labels = ["io.corvane.pod.uid=" + uid] + (["io.corvane.docker.type=" + kind] if kind else [])
    f = urllib.parse.quote(json.dumps({"label": labels}))
    s, b = engine.request("GET", "/containers/json?all=1&filters=" + f)
    if s != 200:
        raise AssertionError("engine containers: %s %r" % (s, b))
    return json.loads(b)


class PodCase:
    """For a TestCase class whose `u` is the started Unicorv (and `engine`
    the bed's engine, for engine_containers)."""

    def request(self, *args):
        return self.u.request(*args)

    def log(self):
        return agent_log(self.u)

    def pod(self, name, namespace="default"):
        s, b = self.request("GET", "/api/v1/namespaces/%s/pods/%s" % (namespace, name))
        return b if s == 200 else None

    def create(self, name, containers, restart="Always", **spec):
        """Creates the pod in "default"; its UID."""
        b = post(self, "/api/v1/namespaces/default/pods", pod_body(name, containers, restart, **spec))
        return b["metadata"]["uid"]

    def engine_containers(self, uid, kind=None):
        return engine_containers(self.engine, uid, kind)

    def until_pod(self, name, check, what, timeout=120):
        """The pod once check(pod) holds; on time-out the pod and the agent's
        log lines that name it are printed."""
        try:
            return until(what, lambda: (lambda p: p if p and check(p) else None)(self.pod(name)), timeout)
        except AssertionError:
            print(json.dumps(self.pod(name), indent=1)[-3000:])
            print("".join(line for line in self.log().splitlines(True) if name in line)[-6000:])
            raise

    def status_of(self, name, check, what, timeout=120):
        """The pod once check(pod, its first container's status) holds."""
        def match(p):
            cs = p.get("status", {}).get("containerStatuses") or []
            return bool(cs) and check(p, cs[0])
        return self.until_pod(name, match, what, timeout)

    def running(self, name, timeout=120):
        return self.status_of(name, lambda p, c: "running" in c["state"], name + " running", timeout)
