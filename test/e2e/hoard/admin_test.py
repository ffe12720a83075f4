"""Cluster, Maintenance and Auth services of the real store, seen by an
independent gRPC client."""
import hashlib
import unittest

from hoardproc import Store, authpb, grpc, pb

T = 10


def assert_rpc_error(tc, code, details, fn, req, **kw):
    with tc.assertRaises(grpc.RpcError) as e:
        fn(req, timeout=T, **kw)
    tc.assertEqual((e.exception.code(), e.exception.details()), (code, details))


class ClusterMaintenanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True).start()
        cls.kv = cls.store.stub("KV")
        cls.cluster = cls.store.stub("Cluster")
        cls.mt = cls.store.stub("Maintenance")

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def test_member_list_names_this_member(self):
        r = self.cluster.MemberList(pb.MemberListRequest(), timeout=T)
        self.assertEqual(len(r.members), 1)
        m = r.members[0]
        self.assertEqual(m.name, "default")
        self.assertEqual(list(m.clientURLs), [self.store.client_url])
        self.assertEqual(m.ID, r.header.member_id)
        self.assertNotEqual(r.header.cluster_id, 0)
        self.assertEqual(r.header.revision, 0)  # cluster answers carry no revision

    def test_member_add_refuses_bad_urls(self):
        for url in ("http://127.0.0.1", "http://127.0.0.1:2390/path", "ftp://127.0.0.1:2390"):
            with self.subTest(url=url):
                assert_rpc_error(self, grpc.StatusCode.INVALID_ARGUMENT, "hoardserver: given member URLs are invalid",
                                 self.cluster.MemberAdd, pb.MemberAddRequest(peerURLs=[url]))

    def test_status_hash_and_defragment(self):
        rev = self.kv.Put(pb.PutRequest(key=b"/m/k", value=b"v"), timeout=T).header.revision
        st = self.mt.Status(pb.StatusRequest(), timeout=T)
        self.assertEqual(st.version, "3.1.5")
        self.assertEqual(st.header.revision, rev)
        self.assertEqual(st.leader, st.header.member_id)
        self.assertGreater(st.dbSize, 0)
        self.assertGreater(st.raftIndex, 0)
        self.assertGreater(st.raftTerm, 0)
        h1 = self.mt.Hash(pb.HashRequest(), timeout=T)
        self.assertEqual(h1.header.revision, rev)
        self.assertEqual(self.mt.Hash(pb.HashRequest(), timeout=T).hash, h1.hash)
        d = self.mt.Defragment(pb.DefragmentRequest(), timeout=T)
        self.assertFalse(d.HasField("header"))
        # Defragmenting keeps the data: the hash is unchanged.
        self.assertEqual(self.mt.Hash(pb.HashRequest(), timeout=T).hash, h1.hash)
        self.kv.Put(pb.PutRequest(key=b"/m/k", value=b"w"), timeout=T)
        self.assertNotEqual(self.mt.Hash(pb.HashRequest(), timeout=T).hash, h1.hash)

    def test_snapshot_stream_is_the_database_with_its_digest(self):
        for i in range(50):
            self.kv.Put(pb.PutRequest(key=b"/snap/%d" % i, value=b"x" * 2000), timeout=T)
        msgs = list(self.mt.Snapshot(pb.SnapshotRequest(), timeout=30))
        self.assertGreaterEqual(len(msgs), 3)
        data, digest = msgs[:-1], msgs[-1]
        self.assertTrue(all(len(m.blob) == 32768 for m in data[:-1]))
        self.assertTrue(0 < len(data[-1].blob) <= 32768)
        total = sum(len(m.blob) for m in data)
        sent = 0
        for m in data:
            sent += len(m.blob)
            self.assertEqual(m.remaining_bytes, total - sent)
        self.assertEqual(digest.remaining_bytes, 0)
        image = b"".join(m.blob for m in data)
        self.assertEqual(digest.blob, hashlib.sha256(image).digest())
        self.assertIn(b"x" * 2000, image)

    def test_alarm_get_activate_deactivate(self):
        me = self.mt.Status(pb.StatusRequest(), timeout=T).header.member_id
        self.assertEqual(list(self.mt.Alarm(pb.AlarmRequest(action=pb.AlarmRequest.GET), timeout=T).alarms), [])
        a = self.mt.Alarm(pb.AlarmRequest(action=pb.AlarmRequest.ACTIVATE, memberID=me, alarm=pb.NOSPACE), timeout=T)
        self.assertEqual([(x.memberID, x.alarm) for x in a.alarms], [(me, pb.NOSPACE)])
        try:
            # While the space alarm is raised puts are refused; reads and
            # deletes go on.
            assert_rpc_error(self, grpc.StatusCode.RESOURCE_EXHAUSTED, "hoardserver: mvcc: database space exceeded",
                             self.kv.Put, pb.PutRequest(key=b"/m/alarm", value=b"v"))
            self.kv.Range(pb.RangeRequest(key=b"/m/k"), timeout=T)
            self.kv.DeleteRange(pb.DeleteRangeRequest(key=b"/m/none"), timeout=T)
            got = self.mt.Alarm(pb.AlarmRequest(action=pb.AlarmRequest.GET), timeout=T)
            self.assertEqual([(x.memberID, x.alarm) for x in got.alarms], [(me, pb.NOSPACE)])
        finally:
            self.mt.Alarm(pb.AlarmRequest(action=pb.AlarmRequest.DEACTIVATE, memberID=me, alarm=pb.NOSPACE), timeout=T)
        self.kv.Put(pb.PutRequest(key=b"/m/alarm", value=b"v"), timeout=T)


class AuthTest(unittest.TestCase):
    """One store per test: enabling auth changes what every later call needs."""

    def setUp(self):
        self.store = Store(tls=True).start()
        self.kv = self.store.stub("KV")
        self.auth = self.store.stub("Auth")
        self.mt = self.store.stub("Maintenance")

    def tearDown(self):
        rc = self.store.stop()
        self.store.remove()
        self.assertEqual(rc, 0)

    def token(self, name, password):
        r = self.auth.Authenticate(pb.AuthenticateRequest(name=name, password=password), timeout=T)
        self.assertTrue(r.token)
        return [("token", r.token)]

    def set_up_users(self):
        a = self.auth
        a.UserAdd(pb.AuthUserAddRequest(name="root", password="rootpw"), timeout=T)
        a.RoleAdd(pb.AuthRoleAddRequest(name="root"), timeout=T)
        a.UserGrantRole(pb.AuthUserGrantRoleRequest(user="root", role="root"), timeout=T)
        a.UserAdd(pb.AuthUserAddRequest(name="alice", password="alicepw"), timeout=T)
        a.RoleAdd(pb.AuthRoleAddRequest(name="app"), timeout=T)
        a.RoleGrantPermission(pb.AuthRoleGrantPermissionRequest(name="app", perm=authpb.Permission(
            permType=authpb.Permission.READWRITE, key=b"/app/", range_end=b"/app0")), timeout=T)
        a.RoleGrantPermission(pb.AuthRoleGrantPermissionRequest(name="app", perm=authpb.Permission(
            permType=authpb.Permission.READ, key=b"/shared")), timeout=T)
        a.UserGrantRole(pb.AuthUserGrantRoleRequest(user="alice", role="app"), timeout=T)

    def test_users_roles_and_their_errors_before_enabling(self):
        self.set_up_users()
        a = self.auth
        self.assertEqual(sorted(a.UserList(pb.AuthUserListRequest(), timeout=T).users), ["alice", "root"])
        self.assertEqual(sorted(a.RoleList(pb.AuthRoleListRequest(), timeout=T).roles), ["app", "root"])
        self.assertEqual(list(a.UserGet(pb.AuthUserGetRequest(name="alice"), timeout=T).roles), ["app"])
        perms = a.RoleGet(pb.AuthRoleGetRequest(role="app"), timeout=T).perm
        self.assertEqual([(p.permType, p.key, p.range_end) for p in perms],
                         [(authpb.Permission.READWRITE, b"/app/", b"/app0"), (authpb.Permission.READ, b"/shared", b"")])
        fp, ia = grpc.StatusCode.FAILED_PRECONDITION, grpc.StatusCode.INVALID_ARGUMENT
        cases = [
            (fp, "hoardserver: user name already exists", a.UserAdd, pb.AuthUserAddRequest(name="alice", password="x")),
            (ia, "hoardserver: user name is empty", a.UserAdd, pb.AuthUserAddRequest(name="", password="x")),
            (fp, "hoardserver: user name not found", a.UserGet, pb.AuthUserGetRequest(name="bob")),
            (fp, "hoardserver: role name already exists", a.RoleAdd, pb.AuthRoleAddRequest(name="app")),
            (fp, "hoardserver: role name not found", a.RoleGet, pb.AuthRoleGetRequest(role="none")),
            (fp, "hoardserver: role name not found", a.UserGrantRole,
             pb.AuthUserGrantRoleRequest(user="alice", role="none")),
            (fp, "hoardserver: role is not granted to the user", a.UserRevokeRole,
             pb.AuthUserRevokeRoleRequest(name="alice", role="root")),
            (fp, "hoardserver: permission is not granted to the role", a.RoleRevokePermission,
             pb.AuthRoleRevokePermissionRequest(role="app", key="/nothing")),
            (ia, "hoardserver: authentication failed, invalid user ID or password", a.Authenticate,
             pb.AuthenticateRequest(name="alice", password="wrong")),
        ]
        for code, details, fn, req in cases:
            with self.subTest(details=details, req=str(req)):
                assert_rpc_error(self, code, details, fn, req)

    def test_enable_requires_a_root_user(self):
        assert_rpc_error(self, grpc.StatusCode.FAILED_PRECONDITION, "hoardserver: root user does not exist",
                         self.auth.AuthEnable, pb.AuthEnableRequest())
        self.auth.UserAdd(pb.AuthUserAddRequest(name="root", password="pw"), timeout=T)
        assert_rpc_error(self, grpc.StatusCode.FAILED_PRECONDITION, "hoardserver: root user does not have root role",
                         self.auth.AuthEnable, pb.AuthEnableRequest())
        assert_rpc_error(self, grpc.StatusCode.FAILED_PRECONDITION, "hoardserver: authentication is not enabled",
                         self.auth.Authenticate, pb.AuthenticateRequest(name="root", password="pw"))

    def test_enabled_auth_checks_tokens_and_permissions(self):
        self.set_up_users()
        self.kv.Put(pb.PutRequest(key=b"/shared", value=b"s"), timeout=T)
        self.auth.AuthEnable(pb.AuthEnableRequest(), timeout=T)
        root = self.token("root", "rootpw")
        alice = self.token("alice", "alicepw")
        denied = (grpc.StatusCode.PERMISSION_DENIED, "hoardserver: permission denied")

        # Within her range alice reads and writes; elsewhere she is refused.
        self.kv.Put(pb.PutRequest(key=b"/app/x", value=b"1"), timeout=T, metadata=alice)
        self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/app/x"), timeout=T, metadata=alice).kvs[0].value, b"1")
        self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/shared"), timeout=T, metadata=alice).kvs[0].value, b"s")
        cases = [
            (self.kv.Put, pb.PutRequest(key=b"/shared", value=b"2")),
            (self.kv.Put, pb.PutRequest(key=b"/other", value=b"2")),
            (self.kv.Range, pb.RangeRequest(key=b"/app/", range_end=b"/b")),  # reaches past her range
            # A range end sent empty reaches every key from the key on.
            (self.kv.Range, pb.RangeRequest(key=b"/shared", range_end=b"")),
            (self.kv.Range, pb.RangeRequest(key=b"/shared", range_end=b"", serializable=True)),
            (self.kv.DeleteRange, pb.DeleteRangeRequest(key=b"/app/x", range_end=b"")),
            (self.kv.Txn, pb.TxnRequest(success=[pb.RequestOp(request_range=pb.RangeRequest(key=b"/shared",
                                                                                          range_end=b""))])),
            (self.kv.Txn, pb.TxnRequest(success=[pb.RequestOp(
                request_delete_range=pb.DeleteRangeRequest(key=b"/app/x", range_end=b""))])),
            (self.kv.DeleteRange, pb.DeleteRangeRequest(key=b"/shared")),
            (self.kv.Txn, pb.TxnRequest(success=[pb.RequestOp(request_put=pb.PutRequest(key=b"/other", value=b"v"))])),
            (self.kv.Compact, pb.CompactionRequest(revision=1)),
            (self.auth.UserAdd, pb.AuthUserAddRequest(name="mallory", password="x")),
        ]
        for fn, req in cases:
            with self.subTest(req=str(req)):
                assert_rpc_error(self, *denied, fn, req, metadata=alice)
        # Without a token there is no user; a made-up token is refused as such.
        assert_rpc_error(self, grpc.StatusCode.INVALID_ARGUMENT, "hoardserver: user name is empty", self.kv.Range,
                         pb.RangeRequest(key=b"/app/x"))
        assert_rpc_error(self, grpc.StatusCode.UNAUTHENTICATED, "hoardserver: invalid auth token", self.kv.Range,
                         pb.RangeRequest(key=b"/app/x"), metadata=[("token", "abcdefghijklmnop.1")])
        # Maintenance needs root (the auth store's own text, code Unknown);
        # alarms do not.
        assert_rpc_error(self, grpc.StatusCode.UNKNOWN, "auth: permission denied", self.mt.Status,
                         pb.StatusRequest(), metadata=alice)
        self.mt.Alarm(pb.AlarmRequest(action=pb.AlarmRequest.GET), timeout=T, metadata=alice)
        self.mt.Status(pb.StatusRequest(), timeout=T, metadata=root)
        # Root may do anything, including turning auth off again.
        self.kv.Put(pb.PutRequest(key=b"/other", value=b"r"), timeout=T, metadata=root)
        self.auth.UserAdd(pb.AuthUserAddRequest(name="bob", password="bobpw"), timeout=T, metadata=root)
        # A revoked permission takes effect at once.
        self.auth.RoleRevokePermission(pb.AuthRoleRevokePermissionRequest(role="app", key="/app/", range_end="/app0"),
                                       timeout=T, metadata=root)
        assert_rpc_error(self, *denied, self.kv.Range, pb.RangeRequest(key=b"/app/x"), metadata=alice)
        assert_rpc_error(self, *denied, self.auth.AuthDisable, pb.AuthDisableRequest(), metadata=alice)
        self.auth.AuthDisable(pb.AuthDisableRequest(), timeout=T, metadata=root)
        self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/other"), timeout=T).kvs[0].value, b"r")

    def test_watch_needs_read_permission(self):
        from lease_watch_test import Stream
        self.set_up_users()
        self.auth.AuthEnable(pb.AuthEnableRequest(), timeout=T)
        alice = self.token("alice", "alicepw")
        root = self.token("root", "rootpw")
        s = Stream(self.store.stub("Watch").Watch, metadata=alice)
        self.addCleanup(s.cancel)
        for create in (pb.WatchCreateRequest(key=b"/other"),
                       pb.WatchCreateRequest(key=b"/app/x", range_end=b"")):  # every key from /app/x on
            s.send(pb.WatchRequest(create_request=create))
            r = s.recv()
            self.assertEqual((r.created, r.canceled, r.watch_id), (True, True, -1))
        s.send(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=b"/app/x")))
        r = s.recv()
        self.assertEqual((r.created, r.canceled), (True, False))
        rev = self.kv.Put(pb.PutRequest(key=b"/app/x", value=b"1"), timeout=T, metadata=root).header.revision
        r = s.recv()
        self.assertEqual([e.kv.mod_revision for e in r.events], [rev])

    def test_password_is_not_kept_in_clear(self):
        self.auth.UserAdd(pb.AuthUserAddRequest(name="root", password="very-secret-pw-123"), timeout=T)
        self.auth.UserChangePassword(pb.AuthUserChangePasswordRequest(name="root", password="other-secret-pw-456"),
                                     timeout=T)
        self.store.stop()
        import os
        bcrypt_seen = False
        for dirpath, _, files in os.walk(self.store.state):
            for f in files:
                with open(os.path.join(dirpath, f), "rb") as fh:
                    data = fh.read()
                for pw in (b"very-secret-pw-123", b"other-secret-pw-456"):
                    self.assertNotIn(pw, data, os.path.join(dirpath, f))
                bcrypt_seen = bcrypt_seen or b"$2b$10$" in data
        # What is kept instead is bcrypt text at cost 10.
        self.assertTrue(bcrypt_seen)
        self.store.start()


if __name__ == "__main__":
    unittest.main()
