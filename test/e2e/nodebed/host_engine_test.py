"""make run's engine start (node_engine.py host) on a machine where no
engine runs: inside a mount and network namespace of the test's own, with
empty file systems over the engine's default places (/run, /var/lib,
/etc/docker, /opt), so that the host's own engine socket, data and rules
are never touched. The engine is started, answers on its default socket,
gets the pause image, and a second call starts and imports nothing."""
import os
import shutil
import subprocess
import tempfile
import unittest

from lib import nodebed

SCRIPT = os.path.join(nodebed.SCRIPTS, "node_engine.py")

INSIDE = r"""
set -eu
for d in /run /var/lib /etc/docker /opt; do mount -t tmpfs tmpfs "$d"; done
ip link set lo up
# The engine removes its pid file when it has stopped; 60 s at most.
stop() {
  [ -f /run/docker.pid ] || return 0
  kill "$(cat /run/docker.pid)" 2>/dev/null || true
  n=0; while [ -f /run/docker.pid ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
  [ ! -f /run/docker.pid ] || { echo "the engine did not stop within 60 s" >&2; kill -9 "$(cat /run/docker.pid)"; exit 1; }
}
trap stop EXIT
python3 "$SCRIPT" host --state "$STATE" --pause "$PAUSE"
echo "== second"
python3 "$SCRIPT" host --state "$STATE" --pause "$PAUSE"
echo "== image"
python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import node_images; print(node_images.present("/var/run/docker.sock", node_images.PAUSE_IMAGE))' "$SCRIPTS"
"""


class HostEngineTest(unittest.TestCase):
    def test_starts_the_engine_where_none_answers_and_imports_pause_once(self):
        state = tempfile.mkdtemp(prefix="unicorv-host-engine-")
        self.addCleanup(shutil.rmtree, state, True)
        before = nodebed.host_snapshot()
        env = dict(os.environ, SCRIPT=SCRIPT, SCRIPTS=nodebed.SCRIPTS, STATE=state,
                   PAUSE=nodebed.pause_program())
        r = subprocess.run(["unshare", "--mount", "--net", "--fork", "sh", "-c", INSIDE], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first, rest = r.stdout.split("== second\n")
        second, image = rest.split("== image\n")
        self.assertIn("Starting the container engine (log: %s/dockerd.log)" % state, first)
        self.assertIn("Imported unicorv.local/pause-amd64:3.0", first)
        self.assertEqual(second, "")
        self.assertEqual(image.strip(), "True")
        self.assertTrue(os.path.exists(os.path.join(state, "dockerd.log")))
        self.assertEqual(before, nodebed.host_snapshot())


if __name__ == "__main__":
    unittest.main()
