"""Several clients patching one object at once, each its own annotation
key, each over its own HTTPS connection (Python's standard library with the
admin client certificate), as independent programs would."""
import http.client
import json
import threading


def patch_annotations(connect, path, clients=8, rounds=20, others=(), writers=0):
    """Client i sets annotation "client-i" to 0, 1, ... rounds-1 with merge
    PATCHes of `path`, all clients at once; `connect()` gives a new
    HTTPSConnection. Meanwhile `writers` more clients keep patching a label
    of their own on the objects `others`, the load of a busy cluster.
    Returns (answers that were not 200, as (client, round, status, body);
    the last value each client was answered for)."""
    failures = []
    last = {}
    lock = threading.Lock()
    start = threading.Barrier(clients)
    stop = threading.Event()

    def writer(j):
        conn = connect()
        n = 0
        try:
            while not stop.is_set():
                body = json.dumps({"metadata": {"labels": {"writer-%d" % j: str(n)}}})
                try:
                    conn.request("PATCH", others[n % len(others)], body=body,
                                 headers={"Content-Type": "application/merge-patch+json"})
                    conn.getresponse().read()
                except (OSError, http.client.HTTPException):
                    conn.close()
                    conn = connect()
                n += 1
        finally:
            conn.close()

    def client(i):
        key = "client-%d" % i
        conn = connect()
        try:
            start.wait(timeout=60)
            for r in range(rounds):
                body = json.dumps({"metadata": {"annotations": {key: str(r)}}})
                try:
                    conn.request("PATCH", path, body=body, headers={
                        "Content-Type": "application/merge-patch+json", "Accept": "application/json"})
                    resp = conn.getresponse()
                    status, text = resp.status, resp.read().decode(errors="replace")
                except (OSError, http.client.HTTPException) as e:
                    conn.close()
                    conn = connect()
                    status, text = 0, str(e)
                with lock:
                    if status == 200:
                        last[key] = str(r)
                    else:
                        failures.append((i, r, status, text[:500]))
        finally:
            conn.close()

    load = [threading.Thread(target=writer, args=(j,)) for j in range(writers if others else 0)]
    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in load + threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    stop.set()
    for t in load:
        t.join(timeout=120)
    if any(t.is_alive() for t in load + threads):
        failures.append((-1, -1, 0, "a client did not finish within 300 s"))
    return failures, last
