/*
 * Drives an AuthStore through its public calls and checks the statuses, revisions, permissions and
 * tokens it gives back. The fixture builds a backend for each test and feeds the store two inputs
 * moved by hand: a clock, and an applied index that token lookups can wait for. State has to be
 * built in the order the store demands: users and roles, then grants, then enabling, which needs a
 * root user holding the root role. Opening a second store over the same backend shows what was
 * really stored. Questions carry the revision they were asked at, so a caller's AuthInfo must be
 * taken anew after a change.
 */
#include "base/mutex.h"
#include "hoard/auth/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "hoard/auth/errors.h"
#include "hoard/auth/password.h"

namespace unicorv::hoard::auth {
namespace {

using mvcc::backend::Backend;
using mvcc::backend::BackendOptions;
namespace fs = std::filesystem;

// The length has to be given: built from the bare literal, the string would end at the NUL and be
// empty.
const std::string kAll("\0", 1);

// Time stands still unless a test moves now_, and an index counts as applied once Apply has set
// it, so expiry and waiting can be tested without sleeping.
class AuthStoreTest : public ::testing::Test {
 protected:
  AuthStoreTest() {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("auth_store_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    env_ = mvcc::backend::NewMemEngineEnv();
    be_ = std::make_unique<Backend>(env_, (dir_ / "db").string(), BackendOptions{std::chrono::hours(1), 10000, 10000});
    Open();
  }
  // Tear-down runs from user to used: the store works on the backend through a raw pointer, and
  // the backend's path lies under dir_, so the store goes first and the directory last.
  ~AuthStoreTest() override {
    store_.reset();
    (void)be_->Close();
    fs::remove_all(dir_);
  }

  // Replaces the store but keeps backend, clock and applied index. Users, roles, the revision and
  // the enabled flag that the new store reports must therefore have come from the backend, which
  // is how the tests check persistence.
  void Open() {
    store_.reset();
    AuthStoreOptions o;
    o.now = [this] { return now_; };
    // Tests call SweepTokensForTest themselves, at a clock value they have chosen.
    o.run_token_keeper = false;
    // The callback drops the deadline, so a wait ends through Apply or through the stop token. It
    // captures the fixture, which must outlive the store.
    store_ = NewAuthStore(be_.get(), [this](uint64_t i, Deadline, std::stop_token st, const base::ShareOwner&) { return WaitApplied(i, st); }, o);
  }

  // The condition is tested under mu_, the same mutex Apply holds while it writes, so an index
  // that is already applied needs no wait and a change cannot slip in unnoticed.
  bool WaitApplied(uint64_t index, std::stop_token st) {
    base::MutexLock l(mu_);
    return cv_.Wait(l, st, [&] { return applied_ >= index; });
  }
  // Sets the index as given, even to a lower one. Tests pass rising numbers; going back would make
  // lookups wait again for indexes that had already been reached.
  void Apply(uint64_t index) {
    base::MutexLock l(mu_);
    applied_ = index;
    cv_.NotifyAll();
  }

  // The store refuses clear passwords, so the hash is made here, at the lowest bcrypt cost to keep
  // tests quick. A failed ASSERT leaves this helper but not the test that called it.
  void AddUser(const std::string& name, const std::string& password = "pw") {
    pb::AuthUserAddRequest r;
    r.set_name(name);
    r.set_password(*HashPassword(password, pkg::bcrypt::kMinCost));
    ASSERT_TRUE(store_->UserAdd(r).ok());
  }
  void AddRole(const std::string& name) {
    pb::AuthRoleAddRequest r;
    r.set_name(name);
    ASSERT_TRUE(store_->RoleAdd(r).ok());
  }
  // Returns the status instead of asserting, because tests also use it for grants that must be
  // refused.
  base::Status Grant(const std::string& user, const std::string& role) {
    pb::AuthUserGrantRoleRequest r;
    r.set_user(user);
    r.set_role(role);
    return store_->UserGrantRole(r).status();
  }
  base::Status GrantPerm(const std::string& role, authpb::Permission::Type t, const std::string& key,
                         const std::string& end) {
    pb::AuthRoleGrantPermissionRequest r;
    r.set_name(role);
    r.mutable_perm()->set_permtype(t);
    r.mutable_perm()->set_key(key);
    r.mutable_perm()->set_range_end(end);
    return store_->RoleGrantPermission(r).status();
  }
  // The order matters: AuthEnable refuses while the root user is missing or lacks the root role.
  // On a fresh store the two changes take the revision from 1 to 3, and enabling adds nothing.
  void EnableWithRoot() {
    AddUser("root");
    ASSERT_TRUE(Grant("root", "root").ok());
    ASSERT_TRUE(store_->AuthEnable().ok());
  }
  // Logs in without a password. Authenticate builds the token from the stem and the index, so
  // index 10 gives a token ending in ".10". Apply then marks that index as reached; without it a
  // later AuthInfoFromCtx on the token would wait. A failure is recorded and gives an empty
  // string.
  std::string Login(const std::string& user, uint64_t index) {
    auto stem = store_->GenSimpleToken();
    EXPECT_TRUE(stem.ok());
    auto resp = store_->Authenticate(index, *stem, user);
    EXPECT_TRUE(resp.ok()) << resp.status().ToString();
    Apply(index);
    return resp.ok() ? resp->token() : "";
  }
  // Takes the revision at the moment of the call. A value kept across a change falls behind the
  // store and is refused as stale while auth is on.
  AuthInfo Me(const std::string& user) { return AuthInfo{user, store_->Revision()}; }

  fs::path dir_;
  std::shared_ptr<mvcc::backend::EngineEnv> env_;
  std::unique_ptr<Backend> be_;
  std::chrono::steady_clock::time_point now_{};
  base::Mutex mu_;
  base::CondVar cv_;
  uint64_t applied_ = 0;
  // Declared last and so destroyed first, before the clock, mutex and backend that it reaches
  // through its callbacks and pointer.
  std::unique_ptr<AuthStore> store_;
};

TEST_F(AuthStoreTest, FreshBackendIsOffAtRevisionOneAndPermitsAll) {
  EXPECT_EQ(store_->Revision(), 1u);
  EXPECT_EQ(store_->UserList({})->users_size(), 0);
  EXPECT_EQ(store_->RoleList({})->roles_size(), 0);
  // With auth off neither the unknown name nor the revision 0, which is behind the store's 1,
  // leads to a refusal.
  AuthInfo nobody{"ghost", 0};
  EXPECT_TRUE(store_->IsPutPermitted(nobody, "k").ok());
  EXPECT_TRUE(store_->IsRangePermitted(nobody, "a", kAll).ok());
  EXPECT_TRUE(store_->IsAdminPermitted(nullptr).ok());
  EXPECT_EQ(store_->Authenticate(5, "stem", "x").status(), ErrAuthDisabled());
  // The revision is stored: a second store over the same backend reads it.
  Open();
  EXPECT_EQ(store_->Revision(), 1u);
}

TEST_F(AuthStoreTest, EnableNeedsRootUserWithRootRole) {
  EXPECT_EQ(store_->AuthEnable(), ErrAuthNoRootUser());
  AddUser("root");
  // Taken after AddUser, so that the refused enabling alone is measured.
  uint64_t rev = store_->Revision();
  EXPECT_EQ(store_->AuthEnable(), ErrAuthRootLacksRootRole());
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_TRUE(store_->IsPutPermitted({"", 0}, "k").ok()) << "still off";
  // No role "root" was ever added; granting it needs none.
  ASSERT_TRUE(Grant("root", "root").ok());
  // Enabling leaves the revision alone, the first time and when repeated. Disabling adds one, but
  // only when auth was on: the second AuthDisable changes nothing.
  rev = store_->Revision();
  ASSERT_TRUE(store_->AuthEnable().ok());
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_TRUE(store_->AuthEnable().ok());
  EXPECT_EQ(store_->Revision(), rev);
  store_->AuthDisable();
  EXPECT_EQ(store_->Revision(), rev + 1);
  store_->AuthDisable();
  EXPECT_EQ(store_->Revision(), rev + 1);
}

TEST_F(AuthStoreTest, EnabledFlagPersistsAndOnlyOneByteOneReadsOn) {
  EnableWithRoot();
  Open();
  // This refusal is the sign that checks are on: the same question passes while auth is off.
  EXPECT_EQ(store_->IsPutPermitted({"", 0}, "k"), ErrAuthEmptyUserName());
  auto& tx = be_->batch_tx();
  tx.Lock();
  // Two bytes, the first of them 1: a reader that looked at the first byte alone would take this
  // for "on". The value is written past the store, so the store must be opened again to read it.
  tx.UnsafePut("auth", "authEnabled", std::string("\x01\x01", 2));
  tx.Unlock();
  Open();
  EXPECT_TRUE(store_->IsPutPermitted({"", 0}, "k").ok());
}

TEST_F(AuthStoreTest, UserAndRoleOperationsAndTheirErrors) {
  AddUser("alice");
  AddRole("r1");
  pb::AuthUserAddRequest dup;
  dup.set_name("alice");
  dup.set_password(*HashPassword("x", pkg::bcrypt::kMinCost));
  EXPECT_EQ(store_->UserAdd(dup).status(), ErrAuthUserExists());
  pb::AuthRoleAddRequest rdup;
  rdup.set_name("r1");
  EXPECT_EQ(store_->RoleAdd(rdup).status(), ErrAuthRoleExists());
  // Each of these two calls has one fault: here the role exists and the user does not, below it is
  // the other way round.
  EXPECT_EQ(Grant("bob", "r1"), ErrAuthUnknownUser());
  EXPECT_EQ(Grant("alice", "nope"), ErrAuthUnknownRole());

  ASSERT_TRUE(Grant("alice", "r1").ok());
  // Added and granted after "r1", so that the order {"r0", "r1"} expected below cannot be the
  // order of granting.
  AddRole("r0");
  ASSERT_TRUE(Grant("alice", "r0").ok());
  uint64_t rev = store_->Revision();
  ASSERT_TRUE(Grant("alice", "r1").ok());
  EXPECT_EQ(store_->Revision(), rev) << "granting a held role changes nothing";
  pb::AuthUserGetRequest get;
  get.set_name("alice");
  auto roles = store_->UserGet(get)->roles();
  EXPECT_EQ(std::vector<std::string>(roles.begin(), roles.end()), (std::vector<std::string>{"r0", "r1"}));

  pb::AuthUserRevokeRoleRequest revoke;
  revoke.set_name("alice");
  revoke.set_role("r9");
  EXPECT_EQ(store_->UserRevokeRole(revoke).status(), ErrAuthRoleNotHeld());
  revoke.set_role("r0");
  EXPECT_TRUE(store_->UserRevokeRole(revoke).ok());

  // Same key and end twice: one permission, the last type.
  ASSERT_TRUE(GrantPerm("r1", authpb::Permission::READ, "a", "c").ok());
  ASSERT_TRUE(GrantPerm("r1", authpb::Permission::WRITE, "a", "c").ok());
  // Granted last but expected first: "0" sorts before "a", so the permissions come back in key
  // order.
  ASSERT_TRUE(GrantPerm("r1", authpb::Permission::READ, "0", "").ok());
  pb::AuthRoleGetRequest rg;
  rg.set_role("r1");
  auto perms = store_->RoleGet(rg)->perm();
  ASSERT_EQ(perms.size(), 2);
  EXPECT_EQ(perms[0].key(), "0");
  EXPECT_EQ(perms[1].permtype(), authpb::Permission::WRITE);

  pb::AuthRoleRevokePermissionRequest rp;
  rp.set_role("r1");
  rp.set_key("a");
  // Revoking needs the exact range. "a" to "d" contains the held "a" to "c" but is not the same
  // permission, so nothing is taken away.
  rp.set_range_end("d");
  EXPECT_EQ(store_->RoleRevokePermission(rp).status(), ErrAuthPermNotHeld());
  rp.set_range_end("c");
  EXPECT_TRUE(store_->RoleRevokePermission(rp).ok());
  // The root role can be granted without existing, but no record is made for it, so it cannot be
  // fetched.
  rg.set_role("root");
  EXPECT_EQ(store_->RoleGet(rg).status(), ErrAuthUnknownRole());

  pb::AuthRoleDeleteRequest rd;
  rd.set_role("r1");
  EXPECT_TRUE(store_->RoleDelete(rd).ok());
  EXPECT_EQ(store_->RoleDelete(rd).status(), ErrAuthUnknownRole());
  pb::AuthUserDeleteRequest ud;
  ud.set_name("alice");
  EXPECT_TRUE(store_->UserDelete(ud).ok());
  EXPECT_EQ(store_->UserDelete(ud).status(), ErrAuthUnknownUser());
}

TEST_F(AuthStoreTest, RevisionGrowsOnlyOnChanges) {
  uint64_t rev = store_->Revision();
  AddUser("u");       // +1
  AddRole("r");       // +1
  (void)Grant("u", "r");  // +1
  (void)GrantPerm("r", authpb::Permission::READ, "a", "");  // +1
  EXPECT_EQ(store_->Revision(), rev + 4);
  (void)Grant("u", "missing");
  (void)store_->UserList({});
  (void)store_->CheckPassword("u", "pw");
  // A refused grant, a listing and a password check must not count. A fresh store starts at 1, so
  // the value is still 5 here, and also after reopening.
  EXPECT_EQ(store_->Revision(), rev + 4);
  Open();
  EXPECT_EQ(store_->Revision(), rev + 4);
}

TEST_F(AuthStoreTest, UnstorableRequestsAreRefusedWithoutWriting) {
  uint64_t rev = store_->Revision();
  pb::AuthRoleAddRequest empty_role;
  EXPECT_EQ(store_->RoleAdd(empty_role).status(), ErrAuthEmptyRoleName());
  pb::AuthRoleAddRequest long_role;
  // One byte over the limit, the shortest name that is too long.
  long_role.set_name(std::string(kMaxNameLength + 1, 'r'));
  EXPECT_EQ(store_->RoleAdd(long_role).status(), ErrAuthNameTooLong());
  pb::AuthUserAddRequest empty_user;
  EXPECT_EQ(store_->UserAdd(empty_user).status(), ErrAuthEmptyUserName());
  // A clear password never reaches the backend.
  pb::AuthUserAddRequest clear;
  clear.set_name("carol");
  clear.set_password("hunter2");
  EXPECT_EQ(store_->UserAdd(clear).status(), ErrAuthPasswordNotHashed());
  // All four refusals so far must have left the revision where it was.
  EXPECT_EQ(store_->Revision(), rev);
  AddUser("dave");
  pb::AuthUserChangePasswordRequest clear_change;
  clear_change.set_name("dave");
  clear_change.set_password("hunter2");
  EXPECT_EQ(store_->UserChangePassword(clear_change).status(), ErrAuthPasswordNotHashed());
  // Just "dave" is there: the refused "carol" left no record.
  EXPECT_EQ(store_->UserList({})->users_size(), 1);
  AddRole("r");
  rev = store_->Revision();
  pb::AuthRoleGrantPermissionRequest no_perm;
  // The role exists and is named, but the permission itself is not set, so that is the sole reason
  // for the refusal.
  no_perm.set_name("r");
  EXPECT_EQ(store_->RoleGrantPermission(no_perm).status(), ErrAuthNoPermission());
  // The free validators refuse the same input without a store and report it as an invalid
  // argument.
  EXPECT_EQ(ValidateGrantPermission(no_perm).code(), base::Code::kInvalidArgument);
  EXPECT_EQ(ValidateRoleName("").code(), base::Code::kInvalidArgument);
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(store_->RoleList({})->roles_size(), 1);
}

TEST_F(AuthStoreTest, ListsSkipNamesFromByteFF) {
  AddUser("b");
  AddUser("a");
  AddUser("\xff" "x");
  auto users = store_->UserList({})->users();
  EXPECT_EQ(std::vector<std::string>(users.begin(), users.end()), (std::vector<std::string>{"a", "b"}));
  pb::AuthUserGetRequest get;
  get.set_name("\xff" "x");
  // Only the listing leaves the name out; the record is stored and can be fetched by name.
  EXPECT_TRUE(store_->UserGet(get).ok());
}

// A stored record whose known field came with another wire type is not read
// with that field left out; one with a field of a later version is read.
TEST_F(AuthStoreTest, StoredRecordWithMistypedFieldIsUndecodable) {
  // Writes raw bytes past the store, which would not produce such records itself. A tag is the
  // field number times 8 plus the wire type: 0x48 is 9 * 8 + 0, field 9 as a varint. The literals
  // below are split after the length byte because 'a' and 'b' are hex digits and would be read as
  // part of the escape.
  auto put = [&](const char* bucket, const std::string& key, const std::string& value) {
    auto& tx = be_->batch_tx();
    tx.Lock();
    tx.UnsafePut(bucket, key, value);
    tx.Unlock();
  };
  // name "alice" and field 9 as a varint: a field this version does not know.
  put("authUsers", "alice", std::string("\x0a\x05" "alice" "\x48\x01", 9));
  pb::AuthUserGetRequest get;
  get.set_name("alice");
  EXPECT_TRUE(store_->UserGet(get).ok());

  // In this style the death test child runs the binary anew instead of going on from a fork. It
  // repeats the test from the start, and having its own process id it gets its own directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // roles (3) as a varint.
  put("authUsers", "bob", std::string("\x0a\x03" "bob" "\x18\x01", 7));
  get.set_name("bob");
  EXPECT_DEATH((void)store_->UserGet(get), "failed to unmarshal user struct \\(name: bob\\)");
  // Listing meets the same bad record, but its message carries no name.
  EXPECT_DEATH((void)store_->UserList({}), "failed to unmarshal user struct: ");
  // A permission whose key (2) came as a varint.
  put("authRoles", "r", std::string("\x0a\x01" "r" "\x12\x02\x10\x05", 7));
  pb::AuthRoleGetRequest role;
  role.set_role("r");
  EXPECT_DEATH((void)store_->RoleGet(role), "failed to unmarshal role struct \\(name: r\\)");
  EXPECT_DEATH((void)store_->RoleList({}), "failed to unmarshal role struct: ");
}

TEST_F(AuthStoreTest, CheckPasswordComparesTheStoredHash) {
  AddUser("alice", "wonder");
  auto rev = store_->CheckPassword("alice", "wonder");
  ASSERT_TRUE(rev.ok());
  EXPECT_EQ(*rev, store_->Revision());
  // A wrong password and an unknown user give the same error, so the answer does not tell which
  // names exist.
  EXPECT_EQ(store_->CheckPassword("alice", "wander").status(), ErrAuthBadCredentials());
  EXPECT_EQ(store_->CheckPassword("bob", "wonder").status(), ErrAuthBadCredentials());
}

TEST_F(AuthStoreTest, KeyQuestionsWithAuthOn) {
  EnableWithRoot();
  AddUser("alice");
  AddRole("reader");
  ASSERT_TRUE(Grant("alice", "reader").ok());
  ASSERT_TRUE(GrantPerm("reader", authpb::Permission::READ, "a", "c").ok());

  EXPECT_EQ(store_->IsRangePermitted({"alice", 0}, "a", ""), ErrAuthEmptyUserName());
  // The grant covers "a" up to but not including "c": "b" is inside and "c" is not. Reading gives
  // neither writing nor deleting.
  EXPECT_TRUE(store_->IsRangePermitted(Me("alice"), "b", "").ok());
  EXPECT_EQ(store_->IsRangePermitted(Me("alice"), "c", ""), ErrAuthDenied());
  EXPECT_EQ(store_->IsPutPermitted(Me("alice"), "b"), ErrAuthDenied());
  EXPECT_EQ(store_->IsDeleteRangePermitted(Me("alice"), "a", "b"), ErrAuthDenied());
  EXPECT_EQ(store_->IsPutPermitted(Me("ghost"), "b"), ErrAuthDenied());
  EXPECT_TRUE(store_->IsPutPermitted(Me("root"), "anything").ok());
  // Only a revision behind the store's is refused; one ahead of it passes.
  AuthInfo newer{"alice", store_->Revision() + 5};
  EXPECT_TRUE(store_->IsRangePermitted(newer, "b", "").ok());

  // A cached entry must not survive a permission change.
  AuthInfo old = Me("root");
  ASSERT_TRUE(GrantPerm("reader", authpb::Permission::READWRITE, "c", "e").ok());
  // The AuthInfo was taken at revision 7 and the grant moved the store to 8. The revision is
  // tested even for a user who may do everything.
  EXPECT_EQ(store_->IsPutPermitted(old, "x"), ErrAuthStaleRevision()) << "even for root";
  EXPECT_TRUE(store_->IsPutPermitted(Me("alice"), "d").ok());
  // No single permission spans "a" to "e". Reading "a" to "c" and reading and writing "c" to "e"
  // touch at "c" and must be merged to cover it.
  EXPECT_TRUE(store_->IsRangePermitted(Me("alice"), "a", "e").ok());

  // A permission of an unknown type grants nothing.
  AddRole("odd");
  ASSERT_TRUE(Grant("alice", "odd").ok());
  ASSERT_TRUE(GrantPerm("odd", static_cast<authpb::Permission::Type>(7), "x", "z").ok());
  // "y" lies inside the granted range, so the refusal can only come from the type.
  EXPECT_EQ(store_->IsRangePermitted(Me("alice"), "y", ""), ErrAuthDenied());
  EXPECT_EQ(store_->IsPutPermitted(Me("alice"), "y"), ErrAuthDenied());

  pb::AuthRoleDeleteRequest rd;
  rd.set_role("reader");
  ASSERT_TRUE(store_->RoleDelete(rd).ok());
  EXPECT_EQ(store_->IsRangePermitted(Me("alice"), "b", ""), ErrAuthDenied());

  AuthInfo root{"root", 1}, alice = Me("alice"), empty{"", 3};
  EXPECT_TRUE(store_->IsAdminPermitted(&root).ok()) << "no revision test for administration";
  EXPECT_EQ(store_->IsAdminPermitted(&alice), ErrAuthDenied());
  // An empty name and a null AuthInfo are told apart by their errors. While auth is off, null is
  // accepted.
  EXPECT_EQ(store_->IsAdminPermitted(&empty), ErrAuthUnknownUser());
  EXPECT_EQ(store_->IsAdminPermitted(nullptr), ErrAuthEmptyUserName());
}

// Every change that takes a permission away reaches a user whose merged
// permissions were already cached by an earlier question.
TEST_F(AuthStoreTest, RevocationsReachCachedPermissions) {
  EnableWithRoot();
  // Each case takes the permission away by another route; the loop below does the same set-up and
  // the same check around it.
  struct Case {
    const char* what;
    std::function<base::Status(const std::string& user, const std::string& role)> revoke;
  } cases[] = {
      {"the user loses the role",
       [&](const std::string& user, const std::string& role) {
         pb::AuthUserRevokeRoleRequest r;
         r.set_name(user);
         r.set_role(role);
         return store_->UserRevokeRole(r).status();
       }},
      {"the role loses the permission",
       [&](const std::string&, const std::string& role) {
         pb::AuthRoleRevokePermissionRequest r;
         r.set_role(role);
         r.set_key("a");
         r.set_range_end("c");
         return store_->RoleRevokePermission(r).status();
       }},
      {"the role is deleted",
       [&](const std::string&, const std::string& role) {
         pb::AuthRoleDeleteRequest r;
         r.set_role(role);
         return store_->RoleDelete(r).status();
       }},
      {"the user is deleted and added again without roles",
       [&](const std::string& user, const std::string&) {
         pb::AuthUserDeleteRequest r;
         r.set_name(user);
         UNICORV_RETURN_IF_ERROR(store_->UserDelete(r).status());
         // The name returns without roles. Merged permissions cached under that name and not
         // dropped with the old user would still let it read.
         AddUser(user);
         return base::OkStatus();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // New names for each case, so that no case can pass or fail through what an earlier one left
    // behind.
    const std::string user = "u" + std::to_string(n), role = "r" + std::to_string(n);
    ++n;
    AddUser(user);
    AddRole(role);
    ASSERT_TRUE(Grant(user, role).ok()) << c.what;
    ASSERT_TRUE(GrantPerm(role, authpb::Permission::READ, "a", "c").ok()) << c.what;
    // This question must come before the revocation: without a cached entry the final check would
    // pass even if revoking never touched the cache.
    ASSERT_TRUE(store_->IsRangePermitted(Me(user), "b", "").ok()) << c.what;  // cached now
    ASSERT_TRUE(c.revoke(user, role).ok()) << c.what;
    // Me is called again because the change moved the revision; the earlier value would be refused
    // as stale and hide the answer under test.
    EXPECT_EQ(store_->IsRangePermitted(Me(user), "b", ""), ErrAuthDenied()) << c.what;
  }
}

TEST_F(AuthStoreTest, TokensResolveExpireAndDie) {
  EnableWithRoot();
  AddUser("alice");
  AddUser("bob");
  std::string t1 = Login("alice", 10), t2 = Login("alice", 11), tb = Login("bob", 12);
  EXPECT_NE(t1, t2);
  // 16 bytes of stem, the dot, and the two digits of the index.
  EXPECT_EQ(t1.size(), 17u + 2);
  EXPECT_EQ(t1.substr(16), ".10");

  // Never stopped: the lookups that use it must finish by themselves, because the indexes in their
  // tokens are applied or because the token is malformed.
  std::stop_source never;
  auto info = store_->AuthInfoFromCtx(t1, std::nullopt, never.get_token());
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ(**info, Me("alice"));
  // A missing token is not an error: the call succeeds with no user in it.
  EXPECT_FALSE(store_->AuthInfoFromCtx(std::nullopt, std::nullopt, never.get_token())->has_value());

  // Malformed tokens fail at once, without waiting for any index.
  for (std::string bad : {"nodot", "a.b.c", "abc.x"})
    EXPECT_EQ(store_->AuthInfoFromCtx(bad, std::nullopt, never.get_token()).status(), ErrAuthBadToken()) << bad;

  // A well-formed token of an index not yet applied waits for the request.
  std::stop_source give_up;
  // Index 99 is not applied in this test, so only the stop request can end the wait. It does not
  // matter whether it comes before or during the wait.
  std::jthread canceller([&] { give_up.request_stop(); });
  EXPECT_EQ(store_->AuthInfoFromCtx("abcdefghijklmnop.99", std::nullopt, give_up.get_token()).status(), ErrAuthBadToken());

  // Idle for five minutes: swept. Bob's is kept alive by use.
  now_ += std::chrono::seconds(200);
  // This lookup at 200 seconds starts Bob's idle time again.
  EXPECT_TRUE(store_->AuthInfoFromToken(tb).has_value());
  now_ += std::chrono::seconds(101);
  // The clock stands at 301 seconds. Alice's first token was last used at 0 and is past the 300;
  // Bob's has been idle for 101.
  store_->SweepTokensForTest();
  EXPECT_FALSE(store_->AuthInfoFromToken(t1).has_value());
  EXPECT_TRUE(store_->AuthInfoFromToken(tb).has_value());

  std::string t3 = Login("alice", 13);
  pb::AuthUserChangePasswordRequest cp;
  cp.set_name("alice");
  cp.set_password(*HashPassword("new", pkg::bcrypt::kMinCost));
  ASSERT_TRUE(store_->UserChangePassword(cp).ok());
  // A changed password ends the user's own tokens and leaves those of others alone.
  EXPECT_FALSE(store_->AuthInfoFromToken(t3).has_value());
  EXPECT_TRUE(store_->AuthInfoFromToken(tb).has_value());
  EXPECT_TRUE(store_->CheckPassword("alice", "new").ok());

  pb::AuthUserDeleteRequest del;
  del.set_name("bob");
  ASSERT_TRUE(store_->UserDelete(del).ok());
  EXPECT_FALSE(store_->AuthInfoFromToken(tb).has_value());
  // Authenticate looks the user up again, so a deleted user gets no token although no password is
  // checked here.
  EXPECT_EQ(store_->Authenticate(14, "stem", "bob").status(), ErrAuthBadCredentials());

  std::string t4 = Login("alice", 15);
  store_->AuthDisable();
  // Index 15 is already applied, so the lookup does not wait: disabling has dropped the token
  // itself.
  EXPECT_EQ(store_->AuthInfoFromCtx(t4, std::nullopt, never.get_token()).status(), ErrAuthBadToken());
}

TEST_F(AuthStoreTest, RecoverReadsTheNewBackend) {
  EnableWithRoot();
  auto other = std::make_unique<Backend>(env_, (dir_ / "db2").string(),
                                         BackendOptions{std::chrono::hours(1), 10000, 10000});
  {
    // Making a store over the empty backend writes the initial auth state into it, and the store
    // is gone again before Recover reads that backend.
    auto s2 = NewAuthStore(other.get(), nullptr, {});  // fresh: off, revision 1
  }
  store_->Recover(other.get());
  // Recover replaces the state instead of merging it: the revision goes back from 3 to 1 and auth
  // is off.
  EXPECT_EQ(store_->Revision(), 1u);
  EXPECT_TRUE(store_->IsPutPermitted({"", 0}, "k").ok());
  store_->Recover(be_.get());
  EXPECT_EQ(store_->IsPutPermitted({"", 0}, "k"), ErrAuthEmptyUserName());
  // Back on: logins work again, so the token keeper is running.
  AddUser("alice");
  EXPECT_FALSE(Login("alice", 20).empty());
  EXPECT_TRUE(store_->AuthInfoFromToken(Login("alice", 21)).has_value());
  store_.reset();
  (void)other->Close();
}

}  // namespace
}  // namespace unicorv::hoard::auth
