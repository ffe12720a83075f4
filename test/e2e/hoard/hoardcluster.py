"""Several unicorv processes forming one store cluster on loopback: each
member with its own state directory, client port and peer port, all named in
every member's initial cluster."""
import time
import urllib.error

import grpc

from hoardproc import Store, pb


class Cluster:
    def __init__(self, size=3, extra=(), net=None, peer_scheme="http"):
        self.members = [Store(name="m%d" % i, extra=extra, peer_scheme=peer_scheme) for i in range(size)]
        # A PeerNet: the members reach each other only through its proxies.
        self.net = net
        if net is not None:
            for m in self.members:
                m.advertised_peer_port = net.add(m)
        initial = ",".join("%s=%s" % (m.name, m.peer_url) for m in self.members)
        for m in self.members:
            m.initial_cluster = initial

    def start(self, timeout=90):
        # A member is ready only once a majority is up: start them all first.
        for m in self.members:
            m.spawn()
        for m in self.members:
            m.wait_started(timeout)
        if self.net is not None:
            for m in self.members:
                self.net.name(m, self.status(m, timeout=10).header.member_id)
        return self

    def stop(self):
        for m in self.members:
            m.kill()
        if self.net is not None:
            self.net.stop()

    def running(self):
        return [m for m in self.members if m.proc is not None]

    def status(self, m, timeout=2):
        return m.stub("Maintenance").Status(pb.StatusRequest(), timeout=timeout)

    def leader(self, among=None, timeout=60, not_id=0):
        """The member that all of `among` (default: the running ones) name as
        their leader, once they agree on one other than `not_id`."""
        among = among or self.running()
        deadline = time.time() + timeout
        while True:
            try:
                seen = {self.status(m).leader for m in among}
            except grpc.RpcError:
                seen = {0}
            if len(seen) == 1 and 0 not in seen and not_id not in seen:
                lead = seen.pop()
                for m in among:
                    if self.status(m).header.member_id == lead:
                        return m
            if time.time() > deadline:
                raise AssertionError("no agreed leader among %s: %s" % ([m.name for m in among], seen))
            time.sleep(0.05)


def reconfigure(change, timeout=60):
    """Runs a membership change, again while the cluster refuses it as not
    healthy enough: a peer counts as connected only some seconds after its
    connection came up. gRPC names the refusal; the v2 API answers 500."""
    deadline = time.time() + timeout
    while True:
        try:
            return change()
        except grpc.RpcError as e:
            if "unhealthy cluster" not in (e.details() or "") or time.time() > deadline:
                raise
        except urllib.error.HTTPError as e:
            if e.code != 500 or time.time() > deadline:
                raise
        time.sleep(0.2)
