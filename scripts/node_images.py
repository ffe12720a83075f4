#!/usr/bin/env python3
"""Imports the node's two local images into a container engine, since no
registry is reachable: the test image (Debian's busybox-static as a tiny root
file system) and the pod sandbox image (the project's static pause program).
Both go in under exact references, never ":latest", so the engine never
tries to pull them. An image already present is left alone.

The import goes through the engine's HTTP API on its unix socket
(POST /images/create?fromSrc=-), not through a command-line tool.
Prints one JSON object on standard output: the references by role and the
seconds each import took (0 for an image already there).

  node_images.py --socket /run/docker.sock --pause build/cmd/pause/unicorv-pause [--only pause]
"""
import argparse
import http.client
import io
import json
import os
import socket
import subprocess
import sys
import tarfile
import time
import urllib.parse

BUSYBOX_IMAGE = "unicorv.local/busybox:1.35"
PAUSE_IMAGE = "unicorv.local/pause-amd64:3.0"
BUSYBOX_BIN = "/bin/busybox"

PASSWD = b"root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
GROUP = b"root:x:0:\nnogroup:x:65534:\n"


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=120):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def request(sock_path, method, target, body=None, headers=None):
    conn = UnixConnection(sock_path)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def _add_dir(tar, name, mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    tar.addfile(info)


def _add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def _add_link(tar, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    tar.addfile(info)


def _base_tree(tar):
    for d in ("bin", "dev", "etc", "proc", "root", "sys", "var"):
        _add_dir(tar, d)
    _add_dir(tar, "tmp", 0o1777)
    _add_file(tar, "etc/passwd", PASSWD)
    _add_file(tar, "etc/group", GROUP)


def _root_fs(files, links=()):
    """A tar of the base tree with `files` ((path, program file)) as
    executables and `links` ((path, target)) as symbolic links."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        _base_tree(tar)
        for name, source in files:
            with open(source, "rb") as f:
                _add_file(tar, name, f.read(), 0o755)
        for name, target in links:
            _add_link(tar, name, target)
    return out.getvalue()


def busybox_tar(busybox=BUSYBOX_BIN):
    """One static busybox and a link for each of its applets."""
    applets = subprocess.run([busybox, "--list"], check=True, capture_output=True, text=True).stdout.split()
    return _root_fs([("bin/busybox", busybox)],
                    [("bin/" + a, "busybox") for a in applets if a != "busybox" and "/" not in a])


def pause_tar(pause_bin):
    return _root_fs([("pause", pause_bin)])


def present(sock_path, ref):
    status, body = request(sock_path, "GET", "/images/%s/json" % urllib.parse.quote(ref, safe=""))
    if status == 200:
        return True
    if status == 404:
        return False
    raise RuntimeError("inspecting image %s: HTTP %d: %s" % (ref, status, body.decode(errors="replace")))


def import_tar(sock_path, ref, data, changes):
    repo, tag = ref.rsplit(":", 1)
    query = [("fromSrc", "-"), ("repo", repo), ("tag", tag)] + [("changes", c) for c in changes]
    target = "/images/create?" + urllib.parse.urlencode(query)
    status, body = request(sock_path, "POST", target, body=data,
                           headers={"Content-Type": "application/x-tar"})
    if status != 200:
        raise RuntimeError("importing %s: HTTP %d: %s" % (ref, status, body.decode(errors="replace")))
    # The answer is a stream of progress objects; a failure arrives as one
    # with "error" under status 200.
    for line in body.decode(errors="replace").splitlines():
        line = line.strip()
        if line:
            msg = json.loads(line)
            if "error" in msg:
                raise RuntimeError("importing %s: %s" % (ref, msg["error"]))


def tag(sock_path, ref, new_ref):
    """Gives the image `ref` the reference `new_ref` too (a second tag of
    the same content, for rolling updates without a registry)."""
    repo, t = new_ref.rsplit(":", 1)
    target = "/images/%s/tag?%s" % (urllib.parse.quote(ref, safe=""), urllib.parse.urlencode({"repo": repo, "tag": t}))
    status, body = request(sock_path, "POST", target)
    if status not in (200, 201):
        raise RuntimeError("tagging %s as %s: HTTP %d: %s" % (ref, new_ref, status, body.decode(errors="replace")))


def ensure(sock_path, pause_bin=None, only=None, busybox=BUSYBOX_BIN):
    """Imports what is missing; returns {"busybox": ref, "pause": ref,
    "seconds": {role: seconds}}."""
    wanted = {
        "busybox": (BUSYBOX_IMAGE, lambda: busybox_tar(busybox), ['CMD ["/bin/sh"]']),
        "pause": (PAUSE_IMAGE, lambda: pause_tar(pause_bin), ['ENTRYPOINT ["/pause"]']),
    }
    result = {"busybox": BUSYBOX_IMAGE, "pause": PAUSE_IMAGE, "seconds": {}}
    for role, (ref, make, changes) in wanted.items():
        if only and role not in only:
            continue
        if role == "pause" and not pause_bin:
            raise RuntimeError("the pause image needs the pause program (--pause)")
        start = time.monotonic()
        if not present(sock_path, ref):
            import_tar(sock_path, ref, make(), changes)
            result["seconds"][role] = round(time.monotonic() - start, 3)
        else:
            result["seconds"][role] = 0
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--socket", required=True, help="the engine's unix socket")
    p.add_argument("--pause", help="the static pause program (build/cmd/pause/unicorv-pause)")
    p.add_argument("--only", action="append", choices=["busybox", "pause"], help="import only these")
    p.add_argument("--busybox", default=BUSYBOX_BIN, help="the static busybox to pack")
    a = p.parse_args()
    try:
        print(json.dumps(ensure(a.socket, a.pause, a.only, a.busybox)))
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        print("node_images: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
