"""Three members that are given no initial cluster find each other: through
a discovery service (a store of its own, serving the v2 keys API, under a
token path) or through the SRV records of a DNS domain, answered by a tiny
DNS responder of the test's own on loopback. Either way they form one
cluster that replicates writes; a fourth member is turned away from a
discovery token that is full."""
import json
import time
import unittest
import urllib.parse
import urllib.request

from dnsserver import DNSServer
from hoardproc import Store, pb


def v2(base, path, method="GET", form=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    req = urllib.request.Request(base + "/v2/keys" + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/x-www-form-urlencoded")
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read())


def start_all(members, timeout=90):
    for m in members:
        m.spawn()
    for m in members:
        m.wait_started(timeout)


def check_one_cluster(test, members):
    ids = set()
    for m in members:
        resp = m.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=10)
        test.assertEqual(sorted(x.peerURLs[0] for x in resp.members), sorted(x.peer_url for x in members))
        ids.add(resp.header.cluster_id)
    test.assertEqual(len(ids), 1, "members disagree on the cluster ID")
    put = members[0].stub("KV").Put(pb.PutRequest(key=b"found", value=b"each-other"), timeout=10)
    for m in members:
        got = m.stub("KV").Range(pb.RangeRequest(key=b"found"), timeout=10)
        test.assertEqual([(kv.value, kv.mod_revision) for kv in got.kvs], [(b"each-other", put.header.revision)])


class DiscoveryURL(unittest.TestCase):
    def test_members_join_through_a_discovery_token(self):
        service = Store(name="disc").start()
        members = []
        try:
            base = "http://" + service.addr
            token = "/_disc/%d" % time.time_ns()
            v2(base, token + "/_config/size", "PUT", {"value": "3"})
            durl = base + "/v2/keys" + token
            members = [Store(name="m%d" % i, extra=["hoard.Durl=" + durl]) for i in range(3)]
            for m in members:
                m.initial_cluster = ""
            start_all(members)
            check_one_cluster(self, members)
            # Each registered under the token, with its own initial cluster.
            listing = v2(base, token)
            regs = sorted(n["value"] for n in listing["node"]["nodes"] if not n["key"].endswith("/_config"))
            self.assertEqual(regs, sorted("%s=%s" % (m.name, m.peer_url) for m in members))
            # The names come from the registrations.
            names = members[1].stub("Cluster").MemberList(pb.MemberListRequest(), timeout=10).members
            self.assertEqual(sorted(x.name for x in names), ["m0", "m1", "m2"])

            # A restart reads its directory and never registers again.
            members[2].stop()
            members[2].start()
            self.assertEqual(len([n for n in v2(base, token)["node"]["nodes"]
                                  if not n["key"].endswith("/_config")]), 3)

            late = Store(name="m3", extra=["hoard.Durl=" + durl])
            late.initial_cluster = ""
            late.spawn()
            self.assertNotEqual(late.proc.wait(timeout=60), 0)
            late.kill()
            self.assertIn("discovery: cluster is full", late.stderr())
        finally:
            for m in members:
                m.kill()
            service.kill()

    def test_bootstrap_checks(self):
        # Each refused before the member registers or serves.
        cases = [
            ("join with a discovery URL", ["hoard.Durl=http://127.0.0.1:1/v2/keys/t", "hoard.ClusterState=existing"],
             "discovery URL should not be set when joining existing initial cluster"),
            ("missing size key", None, "discovery: size key not found"),
        ]
        service = Store(name="disc").start()
        try:
            base = "http://" + service.addr
            for name, extra, want in cases:
                with self.subTest(name):
                    if extra is None:
                        extra = ["hoard.Durl=" + base + "/v2/keys/_disc/nosize%d" % time.time_ns()]
                    m = Store(name="m0", extra=extra)
                    m.initial_cluster = ""
                    m.spawn()
                    self.assertNotEqual(m.proc.wait(timeout=60), 0)
                    m.kill()
                    self.assertIn(want, m.stderr())
        finally:
            service.kill()


class DNSSRV(unittest.TestCase):
    def test_members_find_each_other_in_srv_records(self):
        members = [Store(name="m%d" % i) for i in range(3)]
        for m in members:
            m.peer_host = "localhost"
        domain = "hoard%d.test" % time.time_ns()
        dns = DNSServer({"_hoard-server._tcp." + domain: [(0, 10, m.peer_port, "localhost.") for m in members]})
        try:
            for m in members:
                m.initial_cluster = ""
                m.extra += ["hoard.DNSCluster=" + domain, "hoard.DNSClusterServer=" + dns.addr]
            start_all(members)
            check_one_cluster(self, members)
            # Both services were asked of the responder.
            asked = {q for q in dns.questions}
            self.assertIn(("_hoard-server-ssl._tcp." + domain, 33), asked)
            self.assertIn(("_hoard-server._tcp." + domain, 33), asked)
        finally:
            for m in members:
                m.kill()
            dns.close()

    def test_no_records_is_an_error(self):
        dns = DNSServer({})
        m = Store(name="m0", extra=["hoard.DNSCluster=none.test", "hoard.DNSClusterServer=" + dns.addr])
        m.initial_cluster = ""
        try:
            m.spawn()
            self.assertNotEqual(m.proc.wait(timeout=60), 0)
            m.kill()
            self.assertIn("SRV discovery failed: too many errors querying DNS SRV records", m.stderr())
        finally:
            m.kill()
            dns.close()


if __name__ == "__main__":
    unittest.main()
