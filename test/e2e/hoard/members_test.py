"""Membership of a three-member store on loopback, driven by Python's gRPC
and urllib: a member's peer URLs updated (gRPC MemberUpdate and PUT
/v2/members/<id>) and seen by every member, /v2/members additions, removals
and their refusals, leadership handed over when the leader stops, the
cluster version every member reports, and one survivor of a dead cluster
brought back alone with its data by force-new-cluster."""
import json
import threading
import time
import unittest
import urllib.error
import urllib.request

import grpc

from hoardcluster import Cluster, reconfigure
from hoardproc import Store, authpb, pb, pbg
from lib.ports import reserve_port


def put(m, key, value, timeout=5):
    return m.stub("KV").Put(pb.PutRequest(key=key, value=value), timeout=timeout)


def get(m, key, timeout=5):
    return [kv.value for kv in m.stub("KV").Range(pb.RangeRequest(key=key), timeout=timeout).kvs]


def member_list(m):
    return m.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=5).members


def member_id(cluster, m):
    return cluster.status(m).header.member_id


def v2(m, method, path, body=None, content_type="application/json"):
    """(status, parsed JSON or text, headers) of one /v2/members request."""
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request("http://%s%s" % (m.addr, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            status, raw, headers = resp.status, resp.read(), resp.headers
    except urllib.error.HTTPError as e:
        status, raw, headers = e.code, e.read(), e.headers
    text = raw.decode()
    try:
        return status, json.loads(text), headers
    except ValueError:
        return status, text, headers


def v2_change(m, method, path, body):
    """A change through /v2/members, again while the cluster answers 500 for
    a peer connected too shortly."""
    def once():
        status, got, headers = v2(m, method, path, body)
        if status == 500:
            raise urllib.error.HTTPError(path, 500, str(got), headers, None)
        return status, got, headers
    return reconfigure(once)


def wait_for(cond, what, timeout=60):
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class MemberUpdate(unittest.TestCase):
    """m2 listens on two peer ports and advertises one; updates move its
    advertised URL between them, and its peers then reach it there."""

    def setUp(self):
        self.cluster = Cluster(3)
        self.m0, self.m1, self.m2 = self.cluster.members
        self.second = "http://127.0.0.1:%d" % reserve_port()
        self.m2.extra.append("hoard.LPUrls=%s,%s" % (self.m2.peer_url, self.second))
        self.cluster.start()

    def tearDown(self):
        self.cluster.stop()

    def peer_urls_everywhere(self, want_id):
        return [[list(x.peerURLs) for x in member_list(m) if x.ID == want_id] for m in self.cluster.members]

    def restart_m2_on(self, url):
        # Started on that port alone, it is reachable by its peers only if
        # they took the update.
        self.m2.kill()
        self.m2.extra = [e for e in self.m2.extra if not e.startswith("hoard.LPUrls=")]
        self.m2.extra += ["hoard.LPUrls=" + url, "hoard.APUrls=" + url]
        self.m2.start()

    def test_update_through_grpc_is_seen_by_every_member_and_used(self):
        gone = member_id(self.cluster, self.m2)
        put(self.m0, b"before", b"1")
        self.m0.stub("Cluster").MemberUpdate(pb.MemberUpdateRequest(ID=gone, peerURLs=[self.second]), timeout=30)
        # Applied on the member that was asked before it answered; the
        # others apply it from the log.
        self.assertEqual(self.peer_urls_everywhere(gone)[0], [[self.second]])
        wait_for(lambda: self.peer_urls_everywhere(gone) == [[[self.second]]] * 3, "the update on every member")
        # Name and client URLs stay.
        m = [x for x in member_list(self.m1) if x.ID == gone][0]
        self.assertEqual((m.name, list(m.clientURLs)), ("m2", ["http://" + self.m2.addr]))
        self.restart_m2_on(self.second)
        put(self.m0, b"after", b"2")
        self.assertEqual(get(self.m2, b"after"), [b"2"])
        self.assertEqual(get(self.m2, b"before"), [b"1"])
        put(self.m2, b"via-m2", b"3")
        self.assertEqual(get(self.m1, b"via-m2"), [b"3"])

    def test_grpc_update_refusals(self):
        cl = self.m0.stub("Cluster")
        m1_id = member_id(self.cluster, self.m1)
        cases = [
            ("unknown member", 0x1234, [self.second], grpc.StatusCode.NOT_FOUND),
            ("peer URL of another member", m1_id, [self.m0.peer_url], grpc.StatusCode.FAILED_PRECONDITION),
            ("URL with a path", m1_id, ["http://127.0.0.1:1/x"], grpc.StatusCode.INVALID_ARGUMENT),
            ("no URL", m1_id, [], grpc.StatusCode.INVALID_ARGUMENT),
        ]
        for name, mid, urls, code in cases:
            with self.subTest(name):
                # A membership proposal that reaches a leader still applying
                # an earlier change is dropped by Raft and times out; the
                # client asks again, as any client would.
                deadline = time.time() + 60
                while True:
                    with self.assertRaises(grpc.RpcError) as e:
                        cl.MemberUpdate(pb.MemberUpdateRequest(ID=mid, peerURLs=urls), timeout=30)
                    if "request timed out" not in (e.exception.details() or "") or time.time() > deadline:
                        break
                self.assertEqual(e.exception.code(), code, e.exception.details())
        # Nothing changed.
        self.assertEqual(sorted(x.peerURLs[0] for x in member_list(self.m1)),
                         sorted(m.peer_url for m in self.cluster.members))

    def test_update_through_v2(self):
        gone = member_id(self.cluster, self.m2)
        status, body, headers = v2(self.m1, "PUT", "/v2/members/%x" % gone, {"peerURLs": [self.second]})
        self.assertEqual((status, body), (204, ""))
        self.assertEqual(headers["X-Hoard-Cluster-ID"], "%x" % self.cluster.status(self.m1).header.cluster_id)
        wait_for(lambda: self.peer_urls_everywhere(gone) == [[[self.second]]] * 3, "the update on every member")
        status, coll, _ = v2(self.m0, "GET", "/v2/members")
        self.assertEqual(status, 200)
        self.assertEqual([x["peerURLs"] for x in coll["members"] if x["id"] == "%x" % gone], [[self.second]])
        self.restart_m2_on(self.second)
        put(self.m1, b"after-v2", b"x")
        self.assertEqual(get(self.m2, b"after-v2"), [b"x"])


class V2Members(unittest.TestCase):
    """POST, PUT and DELETE of /v2/members with the answers clients see."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(3).start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_add_then_remove(self):
        m0, m1, _ = self.cluster.members
        url = "http://127.0.0.1:%d" % reserve_port()
        status, body, _ = v2_change(m0, "POST", "/v2/members", {"peerURLs": [url]})
        self.assertEqual(status, 201, body)
        self.assertEqual(sorted(body), ["clientURLs", "id", "name", "peerURLs"])
        self.assertEqual((body["name"], body["peerURLs"], body["clientURLs"]), ("", [url], []))
        added = int(body["id"], 16)
        self.assertEqual(body["id"], "%x" % added)
        wait_for(lambda: all(added in [x.ID for x in member_list(m)] for m in self.cluster.members),
                 "the addition on every member")
        # Never started: it is down, so its removal needs no active quorum.
        status, body, _ = v2_change(m1, "DELETE", "/v2/members/%x" % added, None)
        self.assertEqual((status, body), (204, ""))
        self.assertNotIn(added, [x.ID for x in member_list(m1)])
        wait_for(lambda: all(added not in [x.ID for x in member_list(m)] for m in self.cluster.members),
                 "the removal on every member")
        status, body, _ = v2(m0, "DELETE", "/v2/members/%x" % added)
        self.assertEqual((status, body), (410, {"message": "Member permanently removed: %x" % added}))
        put(m0, b"still-writable", b"y")

    def test_refusals(self):
        m0, m1, m2 = self.cluster.members
        m2_id = member_id(self.cluster, m2)
        free = "http://127.0.0.1:%d" % reserve_port()
        cases = [
            ("add with a member's URL", "POST", "/v2/members", {"peerURLs": [m1.peer_url]}, None,
             409, {"message": "membership: peerURL exists"}),
            ("update to another member's URL", "PUT", "/v2/members/%x" % m2_id, {"peerURLs": [m0.peer_url]}, None,
             409, {"message": "membership: peerURL exists"}),
            ("update of an unknown member", "PUT", "/v2/members/1234", {"peerURLs": [free]}, None,
             404, {"message": "No such member: 1234"}),
            ("remove of an unknown member", "DELETE", "/v2/members/1234", None, None,
             404, {"message": "No such member: 1234"}),
            ("an ID that is no number", "DELETE", "/v2/members/xyz", None, None,
             404, {"message": "No such member: xyz"}),
            ("no URL", "POST", "/v2/members", {"peerURLs": []}, None, 400, {"message": "no valid URLs given"}),
            ("URL with a path", "PUT", "/v2/members/%x" % m2_id, {"peerURLs": [free + "/p"]}, None,
             400, {"message": "URL must not contain a path: " + free + "/p"}),
            ("not JSON", "POST", "/v2/members", b"{peerURLs", None, 400, None),
            ("wrong content type", "POST", "/v2/members", {"peerURLs": [free]}, "text/plain",
             415, {"message": "Bad Content-Type text/plain, accept application/json"}),
            ("no ID", "PUT", "/v2/members/", {"peerURLs": [free]}, None, 405, "Method Not Allowed\n"),
        ]
        for name, method, path, body, ctype, want_status, want_body in cases:
            with self.subTest(name):
                if ctype is None:
                    status, got, _ = v2_change(m0, method, path, body) if body is not None else v2(m0, method, path)
                else:
                    status, got, _ = v2(m0, method, path, body, ctype)
                self.assertEqual(status, want_status, got)
                if want_body is not None:
                    self.assertEqual(got, want_body)
        self.assertEqual(sorted(x.peerURLs[0] for x in member_list(m1)),
                         sorted(m.peer_url for m in self.cluster.members))


class StrictReconfiguration(unittest.TestCase):
    def test_removal_must_leave_an_active_quorum(self):
        cluster = Cluster(3).start()
        try:
            m0, m1, m2 = cluster.members
            ids = {m.name: member_id(cluster, m) for m in cluster.members}
            m2.kill()
            wait_for(lambda: "peer %x became inactive" % ids["m2"] in m0.stderr(), "m0 to see m2 down")
            cl = m0.stub("Cluster")
            # m0 and m1 are all that is active: without m1 no quorum is left.
            with self.assertRaises(grpc.RpcError) as e:
                cl.MemberRemove(pb.MemberRemoveRequest(ID=ids["m1"]), timeout=30)
            self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
            self.assertIn("unhealthy cluster", e.exception.details())
            # The member that is down is no part of the active quorum (once
            # the two agree on a leader, when it led).
            cluster.leader(among=[m0, m1], not_id=ids["m2"])
            cl.MemberRemove(pb.MemberRemoveRequest(ID=ids["m2"]), timeout=30)
            self.assertEqual(sorted(x.name for x in member_list(m0)), ["m0", "m1"])
            wait_for(lambda: sorted(x.name for x in member_list(m1)) == ["m0", "m1"], "the removal on m1")
            put(m1, b"two-left", b"1")
            self.assertEqual(get(m0, b"two-left"), [b"1"])
        finally:
            cluster.stop()


class MembershipNeedsRoot(unittest.TestCase):
    def test_with_authentication_on_only_root_changes_members(self):
        store = Store(name="solo").start()
        try:
            auth = store.stub("Auth")
            for user in ("root", "alice"):
                auth.UserAdd(pb.AuthUserAddRequest(name=user, password=user + "pw"), timeout=10)
            auth.RoleAdd(pb.AuthRoleAddRequest(name="root"), timeout=10)
            auth.UserGrantRole(pb.AuthUserGrantRoleRequest(user="root", role="root"), timeout=10)
            auth.AuthEnable(pb.AuthEnableRequest(), timeout=10)

            def token(user):
                r = auth.Authenticate(pb.AuthenticateRequest(name=user, password=user + "pw"), timeout=10)
                return [("token", r.token)]
            cl = store.stub("Cluster")
            me = cl.MemberList(pb.MemberListRequest(), timeout=10, metadata=token("root")).members[0].ID
            other = "http://127.0.0.1:%d" % reserve_port()
            calls = [
                ("update", lambda md: cl.MemberUpdate(pb.MemberUpdateRequest(ID=me, peerURLs=[other]), timeout=30,
                                                      metadata=md)),
                ("add", lambda md: cl.MemberAdd(pb.MemberAddRequest(peerURLs=[other]), timeout=30, metadata=md)),
                ("remove", lambda md: cl.MemberRemove(pb.MemberRemoveRequest(ID=0x1234), timeout=30, metadata=md)),
            ]
            for name, call in calls:
                for who, md, code in [("alice", token("alice"), grpc.StatusCode.PERMISSION_DENIED),
                                      ("no user", None, grpc.StatusCode.INVALID_ARGUMENT)]:
                    with self.subTest(call=name, caller=who):
                        with self.assertRaises(grpc.RpcError) as e:
                            call(md)
                        self.assertEqual(e.exception.code(), code, e.exception.details())
            got = cl.MemberList(pb.MemberListRequest(), timeout=10, metadata=token("root")).members
            self.assertEqual([list(m.peerURLs) for m in got], [[store.peer_url]])
            # Root may: its update goes through.
            cl.MemberUpdate(pb.MemberUpdateRequest(ID=me, peerURLs=[other]), timeout=30, metadata=token("root"))
            got = cl.MemberList(pb.MemberListRequest(), timeout=10, metadata=token("root")).members
            self.assertEqual([list(m.peerURLs) for m in got], [[other]])
        finally:
            store.kill()


class LeaderStops(unittest.TestCase):
    def test_stopping_leader_hands_over_and_loses_no_acknowledged_write(self):
        cluster = Cluster(3).start()
        try:
            old = cluster.leader()
            old_id = member_id(cluster, old)
            others = [m for m in cluster.members if m is not old]
            acked = {}
            lock = threading.Lock()
            stop = threading.Event()
            addrs = [m.addr for m in others]

            def writer(n):
                chans = [grpc.insecure_channel(a) for a in addrs]
                stubs = [pbg.KVStub(c) for c in chans]
                seq = 0
                try:
                    while not stop.is_set():
                        key = ("handover/%d/%d" % (n, seq)).encode()
                        seq += 1
                        try:
                            resp = stubs[seq % len(stubs)].Put(pb.PutRequest(key=key, value=key), timeout=5)
                        except grpc.RpcError:
                            continue
                        with lock:
                            acked[key] = resp.header.revision
                finally:
                    for c in chans:
                        c.close()

            threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
            for t in threads:
                t.start()
            try:
                wait_for(lambda: len(acked) >= 50, "writes before the stop")
                self.assertEqual(old.stop(), 0)
                with lock:
                    before = len(acked)
                wait_for(lambda: len(acked) > before + 20, "writes after the stop")
            finally:
                stop.set()
                for t in threads:
                    t.join()
            # Handed over: the member it chose was told to campaign at once
            # (no election time-out waited out), and leads.
            new = cluster.leader(among=others)
            self.assertIn("received MsgTimeoutNow from %x" % old_id, new.stderr())
            old.start()
            for m in cluster.members:
                got = m.stub("KV").Range(pb.RangeRequest(key=b"handover/", range_end=b"handover0"), timeout=10)
                self.assertEqual({kv.key: kv.mod_revision for kv in got.kvs}, acked, "on " + m.name)
            # A follower that stops hands nothing over: the leader stays.
            leader = cluster.leader()
            follower = [m for m in cluster.members if m is not leader][0]
            follower_id = member_id(cluster, follower)
            seen = len(leader.stderr())
            self.assertEqual(follower.stop(), 0)
            self.assertIs(cluster.leader(), leader)
            self.assertNotIn("received MsgTimeoutNow from %x" % follower_id, leader.stderr()[seen:])
        finally:
            cluster.stop()


class ClusterVersion(unittest.TestCase):
    def test_every_member_reports_the_version_the_leader_decided(self):
        cluster = Cluster(3).start()
        try:
            def versions():
                out = []
                for m in cluster.members:
                    with urllib.request.urlopen("http://%s/version" % m.addr, timeout=10) as resp:
                        out.append(json.loads(resp.read()))
                return out
            # The leader may settle on the lowest version first while a peer
            # is not answering yet; it raises it on a later pass.
            wait_for(lambda: [v["hoardcluster"] for v in versions()] == ["3.1.0"] * 3, "cluster version 3.1.0")
            self.assertEqual({v["hoardserver"] for v in versions()}, {"3.1.5"})
        finally:
            cluster.stop()


class ForceNewCluster(unittest.TestCase):
    def test_survivor_serves_its_data_alone(self):
        cluster = Cluster(3).start()
        try:
            m0, m1, m2 = cluster.members
            for i in range(30):
                put(cluster.members[i % 3], ("kept/%02d" % i).encode(), b"v%d" % i)
            self.assertEqual(get(m0, b"kept/29"), [b"v29"])
            # The cluster dies: no quorum is left to restart it.
            for m in cluster.members:
                m.kill()
            m0.extra.append("hoard.ForceNewCluster=true")
            m0.start()
            self.assertEqual([x.name for x in member_list(m0)], ["m0"])
            got = m0.stub("KV").Range(pb.RangeRequest(key=b"kept/", range_end=b"kept0"), timeout=10)
            self.assertEqual([kv.value for kv in got.kvs], [b"v%d" % i for i in range(30)])
            put(m0, b"alone", b"1")
            self.assertEqual(cluster.status(m0).leader, member_id(cluster, m0))
            # Restarted plainly it stays a cluster of one, with all of it.
            m0.kill()
            m0.extra.remove("hoard.ForceNewCluster=true")
            m0.start()
            self.assertEqual([x.name for x in member_list(m0)], ["m0"])
            put(m0, b"alone", b"2")
            self.assertEqual(get(m0, b"kept/00"), [b"v0"])
            # An old member started again is out for good and stops.
            m1.spawn()
            self.assertNotEqual(m1.proc.wait(timeout=90), 0)
            m1.kill()
            self.assertIn("permanently removed", m1.stderr())
            self.assertEqual(get(m0, b"alone"), [b"2"])
        finally:
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
