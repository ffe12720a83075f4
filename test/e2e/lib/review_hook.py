"""A stand-in review webhook (token or access reviews) on loopback: it
counts the calls it got by the review's key, holds those `hold` picks
unanswered until close() (or until the event `hold` gives for the key is
set), and answers the rest with `status(key)` in a review of `kind` (a
held call too once released, with `answer_held`)."""
import http.server
import json
import threading

CONFIG = """apiVersion: v1
kind: Config
clusters:
- name: hook
  cluster:
    server: http://%s/%s
users:
- name: api
contexts:
- name: hook
  context: {cluster: hook, user: api}
current-context: hook
"""


class ReviewHook:
    def __init__(self, kind, key, hold, status, backlog, answer_held=False):
        self.lock = threading.Lock()
        self.calls = {}
        self.released = threading.Event()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                review = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                k = key(review["spec"])
                with hook.lock:
                    hook.calls[k] = hook.calls.get(k, 0) + 1
                held = hold(k)
                if held:
                    (held if isinstance(held, threading.Event) else hook.released).wait()
                    if not answer_held:
                        return
                body = json.dumps({"apiVersion": review["apiVersion"], "kind": kind,
                                   "status": status(k)}).encode()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the server gave up on the call

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = backlog  # the listen backlog

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def address(self):
        return "127.0.0.1:%d" % self.server.server_address[1]

    def config(self, path):
        """The webhook configuration file naming this hook at `path`."""
        return CONFIG % (self.address(), path)

    def count(self, prefix):
        with self.lock:
            return sum(n for k, n in self.calls.items() if k.startswith(prefix))

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
