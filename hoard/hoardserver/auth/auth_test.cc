/*
 * Runs the auth store against an in-memory key tree, so that the tests can check its answers, the
 * requests it sends and the JSON it leaves under "/2". A store call goes to `TreeDoer`, which
 * records the request, fails it when told to, and otherwise applies it to the tree. The tests also
 * read and write that tree directly, to plant records and to look at the result without adding to
 * the recorded requests. Most store tests use a cheap tagging hash, while the bcrypt tests at the
 * end use the default password store. Permission matching and the JSON form are tested without a
 * store.
 */
#include "hoard/hoardserver/auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "hoard/store/store.h"

namespace unicorv::hoard::hoardserver::auth {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Applies requests to a real key tree the way the server's request path
// does: reads locally or through consensus, PUT by its existence condition.
class TreeDoer : public Doer {
 public:
  Outcome<store::EventPtr> Do(const raft::Context& ctx, hoardserverpb::Request req) override {
    // Recorded before the failure check, so a failed request is counted in `sent` although it
    // never reaches the tree.
    sent.push_back(req);
    last_deadline = ctx.deadline();
    // A `base::Status`, not a tree error, so the store meets the kind of failure that it must pass
    // on unchanged.
    if (fail_from && sent.size() >= *fail_from) return base::DeadlineExceeded("context deadline exceeded");
    error::ErrorOr<store::EventPtr> r = Apply(req);
    // The tree error is passed on whole, because the store tells cases such as "already exists"
    // apart by its code.
    if (!r.ok()) return r.error();
    return *r;
  }

  error::ErrorOr<store::EventPtr> Apply(const hoardserverpb::Request& r) {
    const std::string& m = r.method();
    // With one tree and no replication, a local read and a read through consensus give the same
    // answer.
    if (m == "GET" || m == "QGET") return tree->Get(r.path(), r.recursive(), r.sorted());
    if (m == "DELETE") return tree->Delete(r.path(), r.dir(), r.recursive());
    if (m == "PUT") {
      // `prevexist` has three states: present and true updates an existing key, present and false
      // creates and refuses an existing one, absent overwrites whatever is there. The 409 answers
      // for duplicate users and roles depend on the second.
      if (r.has_prevexist() && r.prevexist()) return tree->Update(r.path(), r.val(), {});
      if (r.has_prevexist()) return tree->Create(r.path(), r.dir(), r.val(), false, {});
      return tree->Set(r.path(), r.dir(), r.val(), {});
    }
    return error::NewError(error::EcodeClientInternal, "method " + m, 0);
  }

  // Reads the tree directly, so the check is neither recorded in `sent` nor hit by `fail_from`. A
  // missing key gives nullopt, which compares unequal to any expected text.
  std::optional<std::string> Value(const std::string& key) {
    auto ev = tree->Get(key, false, false);
    if (!ev.ok() || !(*ev)->Node) return std::nullopt;
    return (*ev)->Node->Value;
  }
  bool Exists(const std::string& key) { return tree->Get(key, false, false).ok(); }

  // "/2" is not among the directories named here, so the store has to create it through its own
  // requests.
  std::unique_ptr<store::Store> tree = store::New({"/0", "/1"});
  // `fail_from` is compared with this list's size, so clearing the list also restarts the count
  // for failures.
  std::vector<hoardserverpb::Request> sent;
  std::optional<raft::Context::Clock::time_point> last_deadline;
  std::optional<size_t> fail_from;  // fail this request (1-based) and all later ones
};

// Hashing with bcrypt costs tens of milliseconds; the store's logic does not
// depend on it.
class PlainTagPasswords : public PasswordStore {
 public:
  // The comparison covers the whole string, so a stored value without the tag matches no password.
  bool CheckPassword(std::string_view hash, std::string_view password) const override {
    return hash == "hashed:" + std::string(password);
  }
  // Without a salt the result is the same each time, which lets the tests spell out the stored
  // JSON in full.
  base::Result<std::string> HashPassword(std::string_view password) const override {
    return "hashed:" + std::string(password);
  }
};

class AuthStoreTest : public ::testing::Test {
 protected:
  // Each call gives a separate store over the same tree, with no memory of what another store has
  // already set up. The deadline check in the first test relies on the seven seconds.
  std::unique_ptr<Store> NewAuth() { return NewStore(&doer_, std::chrono::seconds(7), &passwords_); }

  // `pw` is the clear password of a request. Roles left out stay absent, which is not the same as
  // an empty list.
  User MakeUser(std::string name, std::string pw, std::optional<Strings> roles = std::nullopt) {
    User u;
    u.Name = std::move(name);
    u.Password = std::move(pw);
    u.Roles = std::move(roles);
    return u;
  }
  static Role MakeRole(std::string name, std::optional<Strings> read, std::optional<Strings> write) {
    Role r;
    r.Name = std::move(name);
    r.Permissions.KV.Read = std::move(read);
    r.Permissions.KV.Write = std::move(write);
    return r;
  }
  // Joins status and message so that one comparison checks both. A failure of another kind gets a
  // prefix that no expected text has, so it shows up as a mismatch with its own message.
  static std::string AuthText(const Failure& f) {
    auto* e = std::get_if<Error>(&f);
    return e ? std::to_string(e->Status) + " " + e->Errmsg : "not an auth error: " + FailureText(f);
  }

  TreeDoer doer_;
  PlainTagPasswords passwords_;
  // Must stay below `doer_` and `passwords_`: the store keeps using both, and members are
  // destroyed in reverse order, so the store goes first.
  std::unique_ptr<Store> s_ = NewAuth();
};

// Reads on an empty tree must answer from defaults and must not create the auth directories as a
// side effect.
TEST_F(AuthStoreTest, FreshStoreAnswersWithoutWriting) {
  EXPECT_FALSE(s_->AuthEnabled());
  auto users = s_->AllUsers();
  ASSERT_TRUE(users.ok());
  ASSERT_TRUE(users->has_value());  // present, not absent
  EXPECT_TRUE((*users)->empty());
  auto roles = s_->AllRoles();
  ASSERT_TRUE(roles.ok());
  EXPECT_THAT(*roles, ElementsAre("root"));
  auto root = s_->GetRole("root");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, RootRole());
  // Taken just before the last lookup, whose deadline is the one kept. A deadline fixed once, when
  // the store was built, would fall before this time plus seven seconds.
  auto before_guest = raft::Context::Clock::now();
  auto guest = s_->GetRole("guest");
  ASSERT_FALSE(guest.ok());
  EXPECT_EQ(AuthText(guest.failure()), "404 auth: Role guest does not exist.");
  for (const auto& r : doer_.sent) EXPECT_EQ(r.method(), "GET") << r.path();
  EXPECT_FALSE(doer_.Exists("/2"));
  // Each request carries the store's own deadline, counted from the call.
  ASSERT_TRUE(doer_.last_deadline.has_value());
  EXPECT_GE(*doer_.last_deadline, before_guest + std::chrono::seconds(7));
}

TEST_F(AuthStoreTest, FirstWriteCreatesTheAuthDirectoriesOnce) {
  ASSERT_TRUE(s_->CreateRole(MakeRole("r1", Strings{"/a"}, std::nullopt)).ok());
  std::vector<std::string> seen;
  for (const auto& r : doer_.sent) seen.push_back(r.method() + " " + r.path() + (r.dir() ? " dir" : ""));
  // The order matters: "/2" comes before its children, and the flag and directories come before
  // the record that needed them.
  EXPECT_THAT(seen, ElementsAre("PUT /2 dir", "PUT /2/users/ dir", "PUT /2/roles/ dir", "PUT /2/enabled",
                                "PUT /2/roles/r1"));
  EXPECT_EQ(doer_.Value("/2/enabled"), "false");
  EXPECT_EQ(doer_.Value("/2/roles/r1"), R"({"role":"r1","permissions":{"kv":{"read":["/a"],"write":null}}})");

  doer_.sent.clear();
  ASSERT_TRUE(s_->CreateRole(MakeRole("r2", std::nullopt, std::nullopt)).ok());
  // The store remembers that the directories are in place, so a later write costs only its own
  // request.
  EXPECT_EQ(doer_.sent.size(), 1u);

  // A second store over the same tree accepts directories that exist.
  auto other = NewAuth();
  ASSERT_TRUE(other->CreateRole(MakeRole("r3", std::nullopt, std::nullopt)).ok());
  auto roles = other->AllRoles();
  ASSERT_TRUE(roles.ok());
  // The built-in "root" is sorted in with the stored names; it follows "r3" because digits sort
  // before letters.
  EXPECT_THAT(*roles, ElementsAre("r1", "r2", "r3", "root"));
  auto users = other->AllUsers();
  ASSERT_TRUE(users.ok());
  EXPECT_FALSE(users->has_value());  // the directory exists without users
}

TEST_F(AuthStoreTest, EnableAndDisable) {
  auto e = s_->EnableAuth();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(AuthText(e.failure()), "409 auth: No root user available, please create one");

  auto root = s_->CreateUser(MakeUser("root", "pw", Strings{"admin"}));
  ASSERT_TRUE(root.ok());
  // The role "root" is added to whatever the request lists, and the result is sorted.
  EXPECT_EQ(root->Roles, (Strings{"admin", "root"}));

  ASSERT_TRUE(s_->EnableAuth().ok());
  EXPECT_TRUE(s_->AuthEnabled());
  // The guest role it creates grants nothing.
  auto guest = s_->GetRole("guest");
  ASSERT_TRUE(guest.ok());
  EXPECT_EQ(*guest, DefaultGuestRole());
  EXPECT_FALSE(guest->HasKeyAccess("/1/anything", false));
  EXPECT_FALSE(guest->HasKeyAccess("/1/anything", true));

  e = s_->EnableAuth();
  EXPECT_EQ(AuthText(e.failure()), "409 auth: already enabled");
  // The refusal depends on the flag alone: the same call succeeds below once authentication is
  // off.
  auto d = s_->DeleteUser("root");
  EXPECT_EQ(AuthText(d.failure()), "403 auth: Cannot delete root user while auth is enabled.");

  ASSERT_TRUE(s_->DisableAuth().ok());
  EXPECT_FALSE(s_->AuthEnabled());
  d = s_->DisableAuth();
  EXPECT_EQ(AuthText(d.failure()), "409 auth: already disabled");
  EXPECT_TRUE(s_->DeleteUser("root").ok());
  EXPECT_FALSE(doer_.Exists("/2/users/root"));
}

TEST_F(AuthStoreTest, EnableKeepsAStoredGuestRole) {
  ASSERT_TRUE(s_->CreateUser(MakeUser("root", "pw")).ok());
  // The pattern makes this role differ from the default one, so the final comparison would fail if
  // enabling overwrote it.
  Role guest = MakeRole("guest", Strings{"/1/public*"}, Strings{});
  ASSERT_TRUE(s_->CreateRole(guest).ok());
  ASSERT_TRUE(s_->EnableAuth().ok());
  auto got = s_->GetRole("guest");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, guest);
}

TEST_F(AuthStoreTest, EnabledFlagThatIsNotABooleanReadsAsOff) {
  ASSERT_TRUE(s_->CreateRole(MakeRole("r", std::nullopt, std::nullopt)).ok());
  // The error line tells the operator what is wrong with the stored value.
  const struct {
    const char* value;
    const char* reason;
  } cases[] = {
      {"yes", "Invalid value. at offset 0"},
      {"", "The document is empty. at offset 0"},
      {"true x", "The document root must not be followed by other values. at offset 5"},
      {"1", "cannot read a number as a boolean"},
      {"\"true\"", "cannot read a string as a boolean"},
      {"null", "cannot read null as a boolean"},
      {"[true]", "cannot read an array as a boolean"},
      {"{}", "cannot read an object as a boolean"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged for an earlier value cannot satisfy this
    // check.
    base::testing::LogCapture logs;
    ASSERT_TRUE(doer_.tree->Set("/2/enabled", false, c.value, {}).ok());
    EXPECT_FALSE(s_->AuthEnabled()) << c.value;
    EXPECT_TRUE(logs.Has(std::string("hoardserver/auth: internal bookkeeping value for enabled isn't valid JSON (") +
                         c.reason + ")"))
        << c.value << ": " << ::testing::PrintToString(logs.Lines());
  }
  // White space around a JSON value is allowed, so this still reads as on.
  ASSERT_TRUE(doer_.tree->Set("/2/enabled", false, " true ", {}).ok());
  EXPECT_TRUE(s_->AuthEnabled());
  EXPECT_FALSE(NewStore(nullptr, std::chrono::seconds(1), &passwords_)->AuthEnabled());
}

TEST_F(AuthStoreTest, CreateUser) {
  auto u = s_->CreateUser(MakeUser("alice", ""));
  EXPECT_EQ(AuthText(u.failure()), "400 auth: Cannot create user alice with an empty password");
  // The empty password is refused before any request, even those that would create the
  // directories.
  EXPECT_TRUE(doer_.sent.empty());

  u = s_->CreateUser(MakeUser("alice", "s3cret", Strings{"r"}));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Password, "hashed:s3cret");
  EXPECT_EQ(doer_.Value("/2/users/alice"), R"({"user":"alice","password":"hashed:s3cret","roles":["r"]})");

  // The refused call carries another password; the check of "s3cret" below shows that the stored
  // record was not replaced.
  u = s_->CreateUser(MakeUser("alice", "other"));
  EXPECT_EQ(AuthText(u.failure()), "409 auth: User alice already exists.");

  auto got = s_->GetUser("alice");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(s_->CheckPassword(*got, "s3cret"));
  EXPECT_FALSE(s_->CheckPassword(*got, "S3cret"));

  got = s_->GetUser("bob");
  EXPECT_EQ(AuthText(got.failure()), "404 auth: User bob does not exist.");
  auto d = s_->DeleteUser("bob");
  // Unlike the lookup's message, this one has no final full stop, and the comparison is exact.
  EXPECT_EQ(AuthText(d.failure()), "404 auth: User bob does not exist");
}

TEST_F(AuthStoreTest, StoredRootWithoutItsRoleReadsWithIt) {
  ASSERT_TRUE(s_->CreateRole(MakeRole("r", std::nullopt, std::nullopt)).ok());
  // Planted directly in the tree, because `CreateUser` would have added the role itself. The role
  // must therefore come from the read.
  ASSERT_TRUE(doer_.tree->Create("/2/users/root", false, R"({"user":"root","password":"h","roles":["a"]})",
                                 false, {}).ok());
  auto got = s_->GetUser("root");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Roles, (Strings{"a", "root"}));
}

TEST_F(AuthStoreTest, UpdateUser) {
  struct Case {
    const char* name;
    const char* stored;  // JSON of the stored user "u"
    std::string password;
    std::optional<Strings> grant, revoke;
    const char* want_error;      // empty: success
    const char* want_stored;     // after the update
  };
  // Whether an update counts is decided by comparing the resulting record with the stored one.
  // Roles are rebuilt as a present, sorted list, so an empty request still succeeds on null (now
  // []) or on ["y","x"] (now ["x","y"]), while on ["x"] nothing differs and it gets the 400.
  const Case cases[] = {
      {"new password only", R"({"user":"u","password":"hashed:a","roles":["x"]})", "b", {}, {}, "",
       R"({"user":"u","password":"hashed:b","roles":["x"]})"},
      {"nothing to change", R"({"user":"u","password":"hashed:a","roles":["x"]})", "", {}, {},
       "400 auth: User not updated. Use grant/revoke/password to update the user.", nullptr},
      {"null roles become a list", R"({"user":"u","password":"hashed:a","roles":null})", "", {}, {}, "",
       R"({"user":"u","password":"hashed:a","roles":[]})"},
      {"unsorted roles become sorted", R"({"user":"u","password":"hashed:a","roles":["y","x"]})", "", {}, {}, "",
       R"({"user":"u","password":"hashed:a","roles":["x","y"]})"},
      {"grant", R"({"user":"u","password":"hashed:a","roles":["x"]})", "", Strings{"w"}, {}, "",
       R"({"user":"u","password":"hashed:a","roles":["w","x"]})"},
      {"grant held role", R"({"user":"u","password":"hashed:a","roles":["x"]})", "", Strings{"x"}, {},
       "409 auth: Granting duplicate role x for user u", nullptr},
      {"grant twice in one request", R"({"user":"u","password":"hashed:a","roles":[]})", "", Strings{"z", "z"},
       {}, "409 auth: Granting duplicate role z for user u", nullptr},
      {"revoke ungranted", R"({"user":"u","password":"hashed:a","roles":["x"]})", "", {}, Strings{"q"},
       "409 auth: Revoking ungranted role q for user u", nullptr},
      {"grant and revoke one role", R"({"user":"u","password":"hashed:a","roles":["x"]})", "", Strings{"n"},
       Strings{"n", "x"}, "", R"({"user":"u","password":"hashed:a","roles":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeDoer doer;
    auto s = NewStore(&doer, std::chrono::seconds(1), &passwords_);
    // Makes the store create its directories first; the user is then planted as exact text, which
    // allows null or unsorted roles.
    ASSERT_TRUE(s->CreateRole(MakeRole("r", std::nullopt, std::nullopt)).ok());
    ASSERT_TRUE(doer.tree->Create("/2/users/u", false, c.stored, false, {}).ok());
    User req = MakeUser("u", c.password);
    // Grants are applied before revokes. In the last case ["x"] plus "n" gives ["n","x"], and
    // revoking both leaves []; the other way round, "n" would be refused as ungranted.
    req.Grant = c.grant;
    req.Revoke = c.revoke;
    auto got = s->UpdateUser(req);
    if (*c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(AuthText(got.failure()), c.want_error);
      // A refused update leaves the record as it was, byte for byte.
      EXPECT_EQ(doer.Value("/2/users/u"), c.stored);
    } else {
      ASSERT_TRUE(got.ok()) << FailureText(got.failure());
      EXPECT_EQ(doer.Value("/2/users/u"), c.want_stored);
      // The returned user encodes to the stored text, so it carries neither the request's grant
      // and revoke nor a clear password.
      EXPECT_EQ(EncodeUser(*got), c.want_stored);
    }
  }
  auto missing = s_->UpdateUser(MakeUser("nobody", "x"));
  EXPECT_EQ(AuthText(missing.failure()), "404 auth: User nobody does not exist.");
}

TEST_F(AuthStoreTest, CreateOrUpdateUser) {
  auto r = s_->CreateOrUpdateUser(MakeUser("u", "a", Strings{}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->second);
  // Leaves out the roles, which an update does not need; the changed password alone makes it
  // valid.
  r = s_->CreateOrUpdateUser(MakeUser("u", "b"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->second);
  EXPECT_EQ(r->first.Password, "hashed:b");
}

TEST_F(AuthStoreTest, RootRoleIsNeverStored) {
  Role root = MakeRole("root", Strings{"/x"}, std::nullopt);
  // The list holds copies of the failures, so the loop does not depend on the temporary outcomes
  // they came from.
  for (const Failure& f : {s_->CreateRole(root).failure(), s_->UpdateRole(root).failure(),
                           s_->DeleteRole("root").failure()}) {
    EXPECT_EQ(AuthText(f), "403 auth: Cannot modify role root: is root role.");
  }
  EXPECT_FALSE(doer_.Exists("/2/roles/root"));
}

TEST_F(AuthStoreTest, UpdateRole) {
  struct Case {
    const char* name;
    const char* stored;
    std::optional<Permissions> grant, revoke;
    const char* want_error;
    const char* want_stored;
  };
  // Passing {} for a list leaves it absent rather than empty.
  auto P = [](std::optional<Strings> r, std::optional<Strings> w) { return Permissions{RWPermission{r, w}}; };
  // Revoking a pattern that is not held is no error in itself, unlike revoking a user's ungranted
  // role. The outcome again depends on whether the rebuilt lists differ from the stored ones:
  // revoking "/zz" from sorted lists changes nothing and gives 400, but from null lists it yields
  // [] and succeeds.
  const Case cases[] = {
      {"grant read", R"({"role":"r","permissions":{"kv":{"read":["/b"],"write":[]}}})", P(Strings{"/a"}, {}), {},
       "", R"({"role":"r","permissions":{"kv":{"read":["/a","/b"],"write":[]}}})"},
      {"grant held read", R"({"role":"r","permissions":{"kv":{"read":["/a"],"write":[]}}})",
       P(Strings{"/a"}, {}), {}, "409 auth: Granting duplicate read permission /a", nullptr},
      {"grant held write", R"({"role":"r","permissions":{"kv":{"read":[],"write":["/w"]}}})",
       P({}, Strings{"/w"}), {}, "409 auth: Granting duplicate write permission /w", nullptr},
      {"revoke missing pattern changes nothing", R"({"role":"r","permissions":{"kv":{"read":["/a"],"write":[]}}})",
       {}, P(Strings{"/zz"}, {}), "400 auth: Role not updated. Use grant/revoke to update the role.", nullptr},
      {"revoke rebuilds null lists", R"({"role":"r","permissions":{"kv":{"read":null,"write":null}}})", {},
       P(Strings{"/zz"}, {}), "", R"({"role":"r","permissions":{"kv":{"read":[],"write":[]}}})"},
      {"revoke rebuilds unsorted lists", R"({"role":"r","permissions":{"kv":{"read":["/b","/a"],"write":[]}}})",
       {}, P(Strings{"/b"}, {}), "", R"({"role":"r","permissions":{"kv":{"read":["/a"],"write":[]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeDoer doer;
    auto s = NewStore(&doer, std::chrono::seconds(1), &passwords_);
    ASSERT_TRUE(s->CreateRole(MakeRole("other", std::nullopt, std::nullopt)).ok());
    ASSERT_TRUE(doer.tree->Create("/2/roles/r", false, c.stored, false, {}).ok());
    Role req;
    req.Name = "r";
    req.Grant = c.grant;
    req.Revoke = c.revoke;
    auto got = s->UpdateRole(req);
    if (*c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(AuthText(got.failure()), c.want_error);
      EXPECT_EQ(doer.Value("/2/roles/r"), c.stored);
    } else {
      ASSERT_TRUE(got.ok()) << FailureText(got.failure());
      EXPECT_EQ(doer.Value("/2/roles/r"), c.want_stored);
    }
  }
  auto missing = s_->UpdateRole(MakeRole("nope", std::nullopt, std::nullopt));
  EXPECT_EQ(AuthText(missing.failure()), "404 auth: Role nope does not exist.");
}

TEST_F(AuthStoreTest, CreateAndDeleteRole) {
  ASSERT_TRUE(s_->CreateRole(MakeRole("r", Strings{"/a"}, Strings{})).ok());
  EXPECT_EQ(AuthText(s_->CreateRole(MakeRole("r", {}, {})).failure()), "409 auth: Role r already exists.");
  ASSERT_TRUE(s_->DeleteRole("r").ok());
  EXPECT_EQ(AuthText(s_->DeleteRole("r").failure()), "404 auth: Role r doesn't exist.");
}

// A name is one path element: joined under /2/users or /2/roles it must
// never reach another key of the auth tree.
TEST_F(AuthStoreTest, NamesThatLeaveTheirDirectoryAreRefused) {
  // Turns the flag on so that there is something to lose: "../enabled" joined under "/2/users"
  // would clean to "/2/enabled".
  ASSERT_TRUE(s_->CreateUser(MakeUser("root", "pw")).ok());
  ASSERT_TRUE(s_->EnableAuth().ok());
  for (const char* name : {"../enabled", "..", ".", "", "a/b"}) {
    SCOPED_TRACE(name);
    // Creating under such a name is a bad request; the other calls answer as if no such record
    // existed.
    EXPECT_EQ(s_->CreateUser(MakeUser(name, "pw")).failure_as<Error>()->Status, 400);
    EXPECT_EQ(s_->CreateRole(MakeRole(name, {}, {})).failure_as<Error>()->Status, 400);
    EXPECT_EQ(s_->DeleteUser(name).failure_as<Error>()->Status, 404);
    EXPECT_EQ(s_->DeleteRole(name).failure_as<Error>()->Status, 404);
    EXPECT_EQ(s_->GetUser(name).failure_as<Error>()->Status, 404);
    EXPECT_EQ(s_->UpdateRole(MakeRole(name, {}, {})).failure_as<Error>()->Status, 404);
  }
  EXPECT_TRUE(s_->AuthEnabled());
  EXPECT_EQ(doer_.Value("/2/enabled"), "true");
}

TEST_F(AuthStoreTest, OtherFailuresPassThroughAndStopTheOperation) {
  ASSERT_TRUE(s_->CreateUser(MakeUser("root", "pw")).ok());
  // Restarts the count at `EnableAuth`. The directories already exist, so no set-up requests shift
  // the numbers below.
  doer_.sent.clear();
  // AuthEnabled (1), the root lookup (2), the guest lookup (3) succeed; the
  // guest role's creation (4) fails.
  doer_.fail_from = 4;
  auto e = s_->EnableAuth();
  ASSERT_FALSE(e.ok());
  auto* st = std::get_if<base::Status>(&e.failure());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(doer_.sent.size(), 4u);  // nothing after the failure
  EXPECT_FALSE(doer_.Exists("/2/roles/guest"));
  // The guest role is stored before the flag is set, so a failure in between leaves authentication
  // off.
  EXPECT_EQ(doer_.Value("/2/enabled"), "false");

  // Tree errors other than the ones the store names are passed on as they are.
  TreeDoer doer;
  auto s = NewStore(&doer, std::chrono::seconds(1), &passwords_);
  // A plain value at "/2" cannot hold "/2/users", so set-up fails with a code other than the
  // "already exists" that it accepts.
  ASSERT_TRUE(doer.tree->Create("/2", false, "a file", false, {}).ok());
  auto c = s->CreateRole(MakeRole("r", {}, {}));
  ASSERT_NE(c.failure_as<error::Error>(), nullptr);
  EXPECT_NE(c.failure_as<error::Error>()->ErrorCode, error::EcodeNodeExist);
}

TEST(PermissionTest, Matching) {
  struct Case {
    Strings patterns;
    const char* key;
    bool key_access;
    bool recursive_access;
  };
  // The key is cleaned before matching: "//foo/./" becomes "/foo" and "/foo/../bar/x" becomes
  // "/bar/x". An exact pattern can grant the key but never recursive access, hence the rows with
  // true and false.
  const Case cases[] = {
      {{"/foo*"}, "/foo", true, true},
      {{"/foo*"}, "/foo/x", true, true},
      {{"/foo*"}, "/foobar", true, true},  // a prefix, not a path element
      {{"/foo*"}, "/fo", false, false},
      {{"/foo"}, "/foo", true, false},
      {{"/foo"}, "/foo/x", false, false},
      {{"/foo/*"}, "/foo/bar", true, true},
      {{"/foo/*"}, "/foo", false, false},
      {{"*"}, "/anything/at/all", true, true},
      {{"/*"}, "/x", true, true},
      {{""}, "/x", false, false},
      {{""}, "", false, false},
      {{"/bar*"}, "/foo/../bar/x", true, true},   // checked on the clean path
      {{"/foo*"}, "/foo/../bar", false, false},
      {{"/foo"}, "/foo/", true, false},
      {{"/foo"}, "//foo/./", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns) + " " + c.key);
    RWPermission p{c.patterns, Strings{}};
    EXPECT_EQ(p.HasAccess(c.key, false), c.key_access);
    EXPECT_EQ(p.HasRecursiveAccess(c.key, false), c.recursive_access);
    EXPECT_FALSE(p.HasAccess(c.key, true));  // the write list is empty
  }
  Role root = RootRole();
  EXPECT_TRUE(root.HasKeyAccess("/whatever", true));
  EXPECT_TRUE(root.HasRecursiveAccess("/whatever", true));
  // Absent lists grant nothing, just like empty ones.
  Role none;
  EXPECT_FALSE(none.HasKeyAccess("/x", false));
}

TEST(PermissionTest, IsEmpty) {
  EXPECT_TRUE(IsEmpty(std::nullopt));
  EXPECT_TRUE(IsEmpty(Permissions{}));
  EXPECT_TRUE(IsEmpty(Permissions{RWPermission{Strings{}, Strings{}}}));
  // One pattern in either list is enough, even when the other list is absent.
  EXPECT_FALSE(IsEmpty(Permissions{RWPermission{std::nullopt, Strings{"/a"}}}));
}

TEST(RecordJsonTest, EncodeAndDecode) {
  User u;
  u.Name = "a<b>&";
  EXPECT_EQ(EncodeUser(u), R"({"user":"a\u003cb\u003e\u0026","roles":null})");
  // An empty grant list is left out of the JSON like an absent one, so it does not survive the
  // round trip. That is why the fields are compared singly below, while the role can be compared
  // whole.
  u.Grant = Strings{};
  u.Revoke = Strings{"x"};
  EXPECT_EQ(EncodeUser(u), R"({"user":"a\u003cb\u003e\u0026","roles":null,"revoke":["x"]})");
  auto back = DecodeUser(EncodeUser(u));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, u.Name);
  EXPECT_EQ(back->Revoke, u.Revoke);
  EXPECT_FALSE(back->Roles.has_value());

  Role r;
  r.Name = "r";
  r.Grant = Permissions{RWPermission{Strings{"/a"}, std::nullopt}};
  EXPECT_EQ(EncodeRole(r),
            R"({"role":"r","permissions":{"kv":{"read":null,"write":null}},)"
            R"("grant":{"kv":{"read":["/a"],"write":null}}})");
  auto rb = DecodeRole(EncodeRole(r));
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(*rb, r);

  // Covers missing text, a root that is not an object, and fields or list elements of the wrong
  // type.
  for (const char* bad : {"", "[]", "{\"user\":1}", "{\"roles\":[1]}", "{\"roles\":\"x\"}"}) {
    EXPECT_FALSE(DecodeUser(bad).ok()) << bad;
  }
  EXPECT_FALSE(DecodeRole(R"({"permissions":{"kv":{"read":{}}}})").ok());
}

TEST(BcryptTest, HashesAndChecks) {
  const PasswordStore& p = DefaultPasswordStore();
  auto h = p.HashPassword("correct horse");
  ASSERT_TRUE(h.ok());
  // The prefix holds the bcrypt variant and the cost, 10.
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_EQ(h->find("correct"), std::string::npos);
  EXPECT_TRUE(p.CheckPassword(*h, "correct horse"));
  EXPECT_FALSE(p.CheckPassword(*h, "correct horsf"));
  EXPECT_FALSE(p.CheckPassword("correct horse", "correct horse"));  // a clear value is no hash
  // An empty hash must not match even the empty password.
  EXPECT_FALSE(p.CheckPassword("", ""));
  auto h2 = p.HashPassword("correct horse");
  ASSERT_TRUE(h2.ok());
  EXPECT_NE(*h, *h2);  // salted
  // The explicit length keeps the bytes from the zero on. Bcrypt implementations that take C
  // strings stop at a zero byte and would treat this as "a", so such a password is refused.
  EXPECT_FALSE(p.HashPassword(std::string("a\0b", 3)).ok());
}

TEST(BcryptTest, StoreWritesOnlyTheHash) {
  TreeDoer doer;
  // Leaves out the password store, so the default bcrypt one is used.
  auto s = NewStore(&doer, std::chrono::seconds(1));
  User u;
  u.Name = "alice";
  u.Password = "pa55word";
  ASSERT_TRUE(s->CreateUser(u).ok());
  // Checks each request sent, set-up included, not just the one that writes the user.
  for (const auto& r : doer.sent) EXPECT_EQ(r.val().find("pa55word"), std::string::npos);
  auto got = s->GetUser("alice");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(s->CheckPassword(*got, "pa55word"));
  EXPECT_FALSE(s->CheckPassword(*got, "pa55wore"));
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::auth
