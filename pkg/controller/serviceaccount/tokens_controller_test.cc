#include "pkg/controller/serviceaccount/tokens_controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "client/tools/cache/fake_listwatch.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::serviceaccount {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;

class FakeGenerator final : public pkg::serviceaccount::TokenGenerator {
 public:
  base::Result<std::string> GenerateToken(const v1::ServiceAccount& sa, const v1::Secret& s) const override {
    return "jwt:" + sa.ObjectMeta.Name + ":" + s.ObjectMeta.Name;
  }
};

// The API server's copies: resource versions count up, deletes honour the
// UID precondition; scripted failures hit the next call of a verb.
class FakeAPI final : public TokensAPI {
 public:
  void PutAccount(v1::ServiceAccount sa) {
    base::MutexLock l(mu_);
    accounts_[Key(sa.ObjectMeta)] = std::move(sa);
  }
  void PutSecret(v1::Secret s) {
    base::MutexLock l(mu_);
    secrets_[Key(s.ObjectMeta)] = std::move(s);
  }
  // With `replace`, the account is swapped for it as the update fails.
  void FailNextAccountUpdate(Error e, std::optional<v1::ServiceAccount> replace = std::nullopt) {
    base::MutexLock l(mu_);
    account_update_errs_.push_back(std::move(e));
    replace_ = std::move(replace);
  }
  void FailNextSecretUpdate(Error e) {
    base::MutexLock l(mu_);
    secret_update_errs_.push_back(std::move(e));
  }
  std::optional<v1::ServiceAccount> account(const std::string& key) {
    base::MutexLock l(mu_);
    auto it = accounts_.find(key);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<v1::Secret> secret(const std::string& key) {
    base::MutexLock l(mu_);
    auto it = secrets_.find(key);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<v1::Secret> secrets() {
    base::MutexLock l(mu_);
    std::vector<v1::Secret> out;
    for (const auto& [k, s] : secrets_) out.push_back(s);
    return out;
  }
  std::vector<std::string> calls() {
    base::MutexLock l(mu_);
    return calls_;
  }

  std::pair<v1::ServiceAccount, Error> GetServiceAccount(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = accounts_.find(ns + "/" + name);
    if (it == accounts_.end()) return {{}, Error(apierrors::NewNotFound({"", "serviceaccounts"}, name))};
    return {it->second, {}};
  }
  std::pair<v1::ServiceAccount, Error> UpdateServiceAccount(const v1::ServiceAccount& sa) override {
    base::MutexLock l(mu_);
    calls_.push_back("update account " + Key(sa.ObjectMeta));
    if (!account_update_errs_.empty()) {
      Error e = account_update_errs_.front();
      account_update_errs_.erase(account_update_errs_.begin());
      if (replace_) accounts_[Key(replace_->ObjectMeta)] = *replace_;
      replace_.reset();
      return {{}, e};
    }
    auto it = accounts_.find(Key(sa.ObjectMeta));
    if (it == accounts_.end()) return {{}, Error(apierrors::NewNotFound({"", "serviceaccounts"}, sa.ObjectMeta.Name))};
    it->second = sa;
    it->second.ObjectMeta.ResourceVersion = Next();
    return {it->second, {}};
  }
  std::pair<v1::Secret, Error> GetSecret(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = secrets_.find(ns + "/" + name);
    if (it == secrets_.end()) return {{}, Error(apierrors::NewNotFound({"", "secrets"}, name))};
    return {it->second, {}};
  }
  std::pair<v1::Secret, Error> CreateSecret(const v1::Secret& s) override {
    base::MutexLock l(mu_);
    calls_.push_back("create secret " + Key(s.ObjectMeta));
    auto c = s;
    c.ObjectMeta.UID = "secret-uid-" + s.ObjectMeta.Name;
    c.ObjectMeta.ResourceVersion = Next();
    secrets_[Key(c.ObjectMeta)] = c;
    return {c, {}};
  }
  std::pair<v1::Secret, Error> UpdateSecret(const v1::Secret& s) override {
    base::MutexLock l(mu_);
    calls_.push_back("update secret " + Key(s.ObjectMeta));
    if (!secret_update_errs_.empty()) {
      Error e = secret_update_errs_.front();
      secret_update_errs_.erase(secret_update_errs_.begin());
      return {{}, e};
    }
    auto c = s;
    c.ObjectMeta.ResourceVersion = Next();
    secrets_[Key(c.ObjectMeta)] = c;
    return {c, {}};
  }
  Error DeleteSecret(const std::string& ns, const std::string& name, const std::string& uid) override {
    base::MutexLock l(mu_);
    calls_.push_back("delete secret " + ns + "/" + name + (uid.empty() ? "" : " uid=" + uid));
    auto it = secrets_.find(ns + "/" + name);
    if (it == secrets_.end()) return Error(apierrors::NewNotFound({"", "secrets"}, name));
    if (!uid.empty() && it->second.ObjectMeta.UID != uid) {
      return Error(apierrors::NewConflict({"", "secrets"}, name, Error(base::Status(base::Code::kUnknown, "uid precondition"))));
    }
    secrets_.erase(it);
    return {};
  }

 private:
  static std::string Key(const metav1::ObjectMeta& m) { return m.Namespace + "/" + m.Name; }
  std::string Next() REQUIRES(mu_) { return std::to_string(++rv_); }
  base::Mutex mu_;
  int rv_ GUARDED_BY(mu_) = 100;
  std::map<std::string, v1::ServiceAccount> accounts_ GUARDED_BY(mu_);
  std::map<std::string, v1::Secret> secrets_ GUARDED_BY(mu_);
  std::vector<Error> account_update_errs_ GUARDED_BY(mu_);
  std::vector<Error> secret_update_errs_ GUARDED_BY(mu_);
  std::optional<v1::ServiceAccount> replace_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

v1::ServiceAccount Account(const std::string& name, const std::string& uid, const std::string& rv = "1") {
  v1::ServiceAccount sa;
  sa.ObjectMeta.Namespace = "team";
  sa.ObjectMeta.Name = name;
  sa.ObjectMeta.UID = uid;
  sa.ObjectMeta.ResourceVersion = rv;
  return sa;
}

v1::Secret Token(const std::string& name, const std::string& sa_name, const std::string& sa_uid,
                 std::map<std::string, std::string> data = {}) {
  v1::Secret s;
  s.ObjectMeta.Namespace = "team";
  s.ObjectMeta.Name = name;
  s.ObjectMeta.UID = "uid-" + name;
  s.ObjectMeta.ResourceVersion = "5";
  s.ObjectMeta.Annotations[kServiceAccountNameKey] = sa_name;
  if (!sa_uid.empty()) s.ObjectMeta.Annotations[kServiceAccountUIDKey] = sa_uid;
  s.Type = kSecretTypeServiceAccountToken;
  for (auto& [k, v] : data) s.Data[k] = v1::Bytes(v);
  return s;
}

constexpr char kCA[] = "-----BEGIN CERTIFICATE-----\nca\n-----END CERTIFICATE-----\n";

struct Fixture {
  explicit Fixture(std::string root_ca = kCA) {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs = *client::corvane::Clientset::NewForConfig(c);
    factory = std::make_unique<client::informers::SharedInformerFactory>(cs, 0s);
    auto sa = factory->Core().V1().ServiceAccounts();
    TokensControllerOptions o;
    o.TokenGenerator = std::make_shared<FakeGenerator>();
    o.RootCA = std::move(root_ca);
    controller = TokensController::New(sa.Informer(), sa.Lister(), factory->Core().V1().Secrets().Informer(), nullptr,
                                       std::move(o), api);
  }
  // Stored and cached alike.
  void Account(const v1::ServiceAccount& sa) {
    api->PutAccount(sa);
    ASSERT_TRUE(factory->Core().V1().ServiceAccounts().Informer()->GetIndexer()->Update(Ref(sa)).ok());
  }
  void Secret(const v1::Secret& s) {
    api->PutSecret(s);
    ASSERT_TRUE(factory->Core().V1().Secrets().Informer()->GetIndexer()->Update(Ref(s)).ok());
  }
  void SyncAccount(const v1::ServiceAccount& sa) {
    controller->QueueServiceAccountSync(Ref(sa));
    ASSERT_TRUE(controller->SyncServiceAccount());
  }
  void SyncSecret(const v1::Secret& s) {
    controller->QueueSecretSync(Ref(s));
    ASSERT_TRUE(controller->SyncSecret());
  }
  std::shared_ptr<client::corvane::Clientset> cs;
  std::unique_ptr<client::informers::SharedInformerFactory> factory;
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<TokensController> controller;
};

TEST(TokensAccountSide, NewAccountGetsOneReferencedCompleteToken) {
  for (std::string ca : {std::string(kCA), std::string()}) {
    SCOPED_TRACE(ca.empty() ? "no root CA" : "root CA");
    Fixture f(ca);
    auto sa = Account("build", "sa-1");
    sa.Secrets.push_back({.Name = "pull-secret"});  // not a token: does not count
    f.Account(sa);
    f.SyncAccount(sa);
    auto secrets = f.api->secrets();
    ASSERT_EQ(secrets.size(), 1u);
    const auto& s = secrets[0];
    EXPECT_EQ(s.ObjectMeta.Name.rfind("build-token-", 0), 0u);
    EXPECT_EQ(s.ObjectMeta.Name.size(), std::string("build-token-").size() + 5);
    EXPECT_EQ(s.Type, kSecretTypeServiceAccountToken);
    EXPECT_EQ(s.ObjectMeta.Annotations.at(kServiceAccountUIDKey), "sa-1");
    EXPECT_EQ(s.Data.at(kServiceAccountTokenKey).data, "jwt:build:" + s.ObjectMeta.Name);
    EXPECT_EQ(s.Data.at(kNamespaceKey).data, "team");
    EXPECT_EQ(s.Data.count(kRootCAKey), ca.empty() ? 0u : 1u);
    auto stored = *f.api->account("team/build");
    ASSERT_EQ(stored.Secrets.size(), 2u);
    EXPECT_EQ(stored.Secrets[0].Name, "pull-secret");
    EXPECT_EQ(stored.Secrets[1].Name, s.ObjectMeta.Name);
    // The just-written secret is seen before the informer delivers it: a
    // second sync of the cached (older) account makes no second token.
    auto updated = stored;
    ASSERT_TRUE(f.factory->Core().V1().ServiceAccounts().Informer()->GetIndexer()->Update(Ref(updated)).ok());
    f.SyncAccount(updated);
    EXPECT_EQ(f.api->secrets().size(), 1u);
  }
}

TEST(TokensAccountSide, ReferencedTokenMeansNothingToDo) {
  Fixture f;
  auto sa = Account("build", "sa-1");
  sa.Secrets.push_back({.Name = "build-token-aaaaa"});
  f.Account(sa);
  f.Secret(Token("build-token-aaaaa", "build", "sa-1", {{"token", "t"}, {"namespace", "team"}, {"ca.crt", kCA}}));
  f.Secret(Token("build-token-bbbbb", "build", "", {{"token", "t"}}));  // unreferenced: does not matter
  f.SyncAccount(sa);
  EXPECT_TRUE(f.api->calls().empty());
}

TEST(TokensAccountSide, StaleCacheCreatesNothingAndRetries) {
  Fixture f;
  auto cached = Account("build", "sa-1", "1");
  f.Account(cached);
  f.api->PutAccount(Account("build", "sa-1", "2"));
  f.SyncAccount(cached);
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_EQ(f.controller->account_queue()->NumRequeues("team/build/sa-1"), 1);
}

TEST(TokensAccountSide, TokenWithoutReferenceIsDeletedAgain) {
  struct Case {
    std::string name;
    Error update_err;
  };
  std::vector<Case> cases = {
      {"account deleted", Error(apierrors::NewNotFound({"", "serviceaccounts"}, "build"))},
      {"account replaced", Error(apierrors::NewConflict({"", "serviceaccounts"}, "build", Error(base::Status(base::Code::kUnknown, "rv"))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sa = Account("build", "sa-1");
    f.Account(sa);
    // A conflict: the retry reads an account of the same name with a new
    // UID and adds no reference to it.
    if (apierrors::IsConflict(c.update_err)) {
      f.api->FailNextAccountUpdate(c.update_err, Account("build", "sa-2", "7"));
    } else {
      f.api->FailNextAccountUpdate(c.update_err);
    }
    f.SyncAccount(sa);
    auto calls = f.api->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().rfind("delete secret team/build-token-", 0), 0u) << calls.back();
    EXPECT_NE(calls.back().find("uid=secret-uid-build-token-"), std::string::npos);
    EXPECT_TRUE(f.api->secrets().empty());
    EXPECT_EQ(f.controller->account_queue()->NumRequeues("team/build/sa-1"), 0);
    EXPECT_TRUE(f.api->account("team/build")->Secrets.empty());
  }
}

TEST(TokensAccountSide, DeletedAccountLosesItsTokensOnly) {
  Fixture f;
  f.Secret(Token("build-token-aaaaa", "build", "sa-1"));
  f.Secret(Token("build-token-bbbbb", "build", ""));
  f.Secret(Token("build-token-ccccc", "build", "sa-0"));  // an earlier account's
  f.Secret(Token("test-token-ddddd", "test", "sa-9"));
  f.SyncAccount(Account("build", "sa-1"));  // not in the cache: deleted
  std::vector<std::string> left;
  for (const auto& s : f.api->secrets()) left.push_back(s.ObjectMeta.Name);
  EXPECT_EQ(left, (std::vector<std::string>{"build-token-ccccc", "test-token-ddddd"}));
}

TEST(TokensSecretSide, IncompleteTokensAreFilledInOnce) {
  struct Case {
    std::string name;
    std::string root_ca;
    std::map<std::string, std::string> data;
    bool updates;
    std::string want_ca;
  };
  std::vector<Case> cases = {
      {"user-made, empty", kCA, {}, true, kCA},
      {"stale authority", kCA, {{"token", "t"}, {"namespace", "team"}, {"ca.crt", "old"}}, true, kCA},
      {"no authority configured", "", {{"token", "t"}, {"namespace", "team"}, {"ca.crt", "old"}}, false, "old"},
      {"complete", kCA, {{"token", "t"}, {"namespace", "team"}, {"ca.crt", kCA}}, false, kCA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.root_ca);
    f.Account(Account("build", "sa-1"));
    auto s = Token("mine", "build", "", c.data);
    f.Secret(s);
    f.SyncSecret(s);
    auto calls = f.api->calls();
    ASSERT_EQ(calls.size(), c.updates ? 1u : 0u);
    auto stored = *f.api->secret("team/mine");
    EXPECT_EQ(stored.Data.at(kRootCAKey).data, c.want_ca);
    if (c.updates) {
      EXPECT_EQ(stored.ObjectMeta.Annotations.at(kServiceAccountUIDKey), "sa-1");
      EXPECT_FALSE(stored.Data.at(kServiceAccountTokenKey).data.empty());
      EXPECT_EQ(stored.Data.at(kNamespaceKey).data, "team");
    }
  }
}

TEST(TokensSecretSide, StaleCachedSecretIsSkippedWithoutRetry) {
  Fixture f;
  f.Account(Account("build", "sa-1"));
  auto cached = Token("mine", "build", "");
  f.Secret(cached);
  auto live = cached;
  live.ObjectMeta.ResourceVersion = "6";
  f.api->PutSecret(live);
  f.SyncSecret(cached);
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_EQ(f.controller->secret_queue()->NumRequeues("team/mine/uid-mine/build/"), 0);
}

TEST(TokensSecretSide, TokenOfMissingAccountIsDeletedWithItsUID) {
  for (std::string sa_uid : {std::string("sa-gone"), std::string("sa-0")}) {
    SCOPED_TRACE(sa_uid);
    Fixture f;
    if (sa_uid == "sa-0") f.Account(Account("build", "sa-1"));  // recreated under a new UID
    auto s = Token("build-token-aaaaa", "build", sa_uid, {{"token", "t"}});
    f.Secret(s);
    f.SyncSecret(s);
    EXPECT_EQ(f.api->calls(), std::vector<std::string>{"delete secret team/build-token-aaaaa uid=uid-build-token-aaaaa"});
  }
}

TEST(TokensSecretSide, DeletedTokenLeavesItsAccountsReferences) {
  Fixture f;
  auto sa = Account("build", "sa-1");
  sa.Secrets = {{.Name = "a"}, {.Name = "gone"}, {.Name = "b"}};
  f.Account(sa);
  auto s = Token("gone", "build", "sa-1");
  f.SyncSecret(s);  // not in the secret cache: deleted
  std::vector<std::string> refs;
  auto stored = f.api->account("team/build");
  ASSERT_TRUE(stored.has_value());
  for (const auto& r : stored->Secrets) refs.push_back(r.Name);
  EXPECT_EQ(refs, (std::vector<std::string>{"a", "b"}));

  // A token of an earlier account of that name changes nothing.
  Fixture g;
  g.Account(sa);
  g.SyncSecret(Token("gone", "build", "sa-0"));
  EXPECT_TRUE(g.api->calls().empty());
}

// The reference goes from the account as it is when the update is tried
// again: a reference added meanwhile stays.
TEST(TokensSecretSide, ARemovalThatConflictsIsTriedAgainOnAFreshRead) {
  Fixture f;
  auto sa = Account("build", "sa-1");
  sa.Secrets = {{.Name = "a"}, {.Name = "gone"}};
  f.Account(sa);
  auto meanwhile = sa;
  meanwhile.Secrets.push_back({.Name = "c"});
  f.api->FailNextAccountUpdate(Error(apierrors::NewConflict({"", "serviceaccounts"}, "build",
                                                            Error(base::Status(base::Code::kUnknown, "changed")))),
                               meanwhile);
  f.SyncSecret(Token("gone", "build", "sa-1"));  // not in the secret cache: deleted
  EXPECT_EQ(f.api->calls(), (std::vector<std::string>{"update account team/build", "update account team/build"}));
  const auto stored = f.api->account("team/build");  // held: the loop reads into it
  ASSERT_TRUE(stored);
  std::vector<std::string> refs;
  for (const auto& r : stored->Secrets) refs.push_back(r.Name);
  EXPECT_EQ(refs, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.controller->secret_queue()->NumRequeues("team/gone/uid-gone/build/sa-1"), 0);
}

// A refused completion is retried only when no later event will bring the
// secret again.
TEST(TokensSecretSide, ARefusedCompletionIsRetriedOnlyForOtherErrors) {
  struct Case {
    std::string name;
    Error err;
    int requeues;
  };
  const Error cause(base::Status(base::Code::kUnknown, "refused"));
  for (const auto& c : std::vector<Case>{
           {"conflict", Error(apierrors::NewConflict({"", "secrets"}, "mine", cause)), 0},
           {"gone", Error(apierrors::NewNotFound({"", "secrets"}, "mine")), 0},
           {"server error", Error(apierrors::NewInternalError(cause)), 1},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Account(Account("build", "sa-1"));
    auto s = Token("mine", "build", "");
    f.Secret(s);
    f.api->FailNextSecretUpdate(c.err);
    f.SyncSecret(s);
    EXPECT_EQ(f.api->calls(), std::vector<std::string>{"update secret team/mine"});
    EXPECT_EQ(f.controller->secret_queue()->NumRequeues("team/mine/uid-mine/build/"), c.requeues);
  }
}

TEST(TokensQueues, MalformedKeysAreDroppedAndRetriesAreCapped) {
  Fixture f;
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture logs;
  auto s = Token("anon", "", "");
  s.ObjectMeta.Annotations.clear();
  f.SyncSecret(s);
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_EQ(f.controller->secret_queue()->NumRequeues("team/anon/uid-anon//"), 0);

  // A cache that stays behind: at most ten rate-limited retries.
  auto cached = Account("build", "sa-1", "1");
  f.Account(cached);
  f.api->PutAccount(Account("build", "sa-1", "2"));
  const std::string key = "team/build/sa-1";
  for (int i = 0; i < 12; ++i) {
    f.controller->account_queue()->Add(key);
    ASSERT_TRUE(f.controller->SyncServiceAccount());
  }
  EXPECT_LE(f.controller->account_queue()->NumRequeues(key), 10);
  // Both lines show the key as its record.
  bool invalid = false, retried = false;
  for (const auto& l : logs.Lines()) {
    invalid |= l.find(R"(invalid secret key: secretQueueKey{namespace:"team", name:"anon", uid:"uid-anon", saName:"", )"
                      R"(saUID:""})") != std::string::npos;
    retried |= l == R"(retried 10 times: serviceAccountQueueKey{namespace:"team", name:"build", uid:"sa-1"})";
  }
  EXPECT_TRUE(invalid && retried) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
}


TEST(TokensQueues, SecretFilterPassesTokensAndReportsWhatIsNoSecret) {
  v1::Secret opaque;
  opaque.ObjectMeta.Namespace = "team";
  opaque.ObjectMeta.Name = "plain";
  opaque.Type = "Opaque";
  v1::ConfigMap cm;
  cm.ObjectMeta.Name = "settings";
  const auto token = Token("build-token-a", "build", "sa-1");
  struct Case {
    const char* name;
    cache::Item item;
    bool passes;
    const char* reported;  // empty: nothing reported
  } cases[] = {
      {"token secret", Ref(token), true, ""},
      {"other secret", Ref(opaque), false, ""},
      {"not a secret", Ref(cm), false, "*v1.ConfigMap"},
      {"tombstone", cache::Item::Tombstone("team/build-token-a", Ref(token)), false,
       "cache.DeletedFinalStateUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs;
    EXPECT_EQ(TokensController::IsTokenSecretEvent(c.item), c.passes);
    const std::string want =
        std::string("object passed to *serviceaccount.TokensController that is not expected: ") + c.reported;
    bool seen = false;
    for (const auto& l : logs.Lines()) seen |= l.find(want) != std::string::npos;
    EXPECT_EQ(seen, *c.reported != 0) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  }
}

// Counts the objects it is handed, a resync's updates included.
class Seen final : public cache::ResourceEventHandler {
 public:
  void OnAdd(const cache::Item&) override { Note(); }
  void OnUpdate(const cache::Item&, const cache::Item&) override { Note(); }
  void OnDelete(const cache::Item&) override { Note(); }
  ::testing::AssertionResult WaitFor(int n) {
    base::MutexLock l(mu_);
    if (cv_.WaitFor(l, cache::testing::Record::kWaitLimit, [&]() REQUIRES(mu_) { return calls_ >= n; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << calls_ << " of " << n << " calls";
  }

 private:
  void Note() {
    base::MutexLock l(mu_);
    ++calls_;
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  int calls_ GUARDED_BY(mu_) = 0;
};

// Lists `list` once, then watches `w` for good; resyncs every 30 s by
// default, on `clock`.
template <typename List>
std::shared_ptr<cache::SharedIndexInformer> OneListInformer(List list, const machinery::reflect::TypeInfo* type,
                                                            std::shared_ptr<cache::testing::FakeWatch> w,
                                                            base::clock::FakeClock* clock) {
  list.ListMeta.ResourceVersion = "10";
  auto lw = std::make_shared<cache::ListWatch>(
      [list](const metav1::ListOptions&) -> std::pair<machinery::runtime::ObjectPtr, Error> {
        return {machinery::runtime::MakeObject(list), {}};
      },
      [w](const metav1::ListOptions&) -> std::pair<cache::WatchPtr, Error> { return {w, {}}; });
  auto inf = std::make_shared<cache::SharedIndexInformer>(
      lw, type, 30s, cache::Indexers{{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
  inf->set_clock(clock);
  return inf;
}

TEST(TokensQueues, InformerResyncsReachTheControllerOnlyAtItsOwnPeriods) {
  for (base::clock::Duration resync : {base::clock::Duration(0), base::clock::Duration(30s)}) {
    SCOPED_TRACE(resync == base::clock::Duration(0) ? "no resync" : "30 s");
    base::clock::FakeClock clock;
    auto account_watch = std::make_shared<cache::testing::FakeWatch>();
    auto secret_watch = std::make_shared<cache::testing::FakeWatch>();
    v1::ServiceAccountList accounts;
    accounts.Items = {Account("build", "sa-1")};
    v1::SecretList secrets;
    secrets.Items = {Token("build-token-a", "build", "sa-1", {{"token", "t"}, {"namespace", "team"}, {"ca.crt", kCA}})};
    auto account_informer =
        OneListInformer(accounts, machinery::reflect::TypeOf<v1::ServiceAccount>(), account_watch, &clock);
    auto secret_informer = OneListInformer(secrets, machinery::reflect::TypeOf<v1::Secret>(), secret_watch, &clock);
    // Handlers at the informers' own period, to see the resyncs happen.
    auto account_seen = std::make_shared<Seen>();
    auto secret_seen = std::make_shared<Seen>();
    account_informer->AddEventHandler(account_seen);
    secret_informer->AddEventHandler(secret_seen);
    TokensControllerOptions o;
    o.TokenGenerator = std::make_shared<FakeGenerator>();
    o.RootCA = kCA;
    o.ServiceAccountResync = resync;
    o.SecretResync = resync;
    auto controller = TokensController::New(
        account_informer,
        client::listers::core::v1::ServiceAccountLister(account_informer->GetIndexer(), {"", "serviceaccounts"}),
        secret_informer, nullptr, std::move(o), std::make_shared<FakeAPI>());
    std::stop_source stop;
    ASSERT_TRUE(account_informer->Start(stop.get_token()).ok());
    ASSERT_TRUE(secret_informer->Start(stop.get_token()).ok());
    const std::string first_account = "team/build/sa-1";
    const std::string first_secret = "team/build-token-a/uid-build-token-a/build/sa-1";
    EXPECT_EQ(controller->account_queue()->Get(), first_account);
    controller->account_queue()->Done(first_account);
    EXPECT_EQ(controller->secret_queue()->Get(), first_secret);
    controller->secret_queue()->Done(first_secret);

    ASSERT_TRUE(cache::testing::Armed(clock, 2, "the resync timers"));
    clock.Step(30s);
    ASSERT_TRUE(account_seen->WaitFor(2));
    ASSERT_TRUE(secret_seen->WaitFor(2));
    // Had a resync reached the controller, its key would come before these.
    account_watch->Send(machinery::watch::kAdded, Ref(Account("test", "sa-2", "11")));
    secret_watch->Send(machinery::watch::kAdded, Ref(Token("test-token-b", "test", "sa-2")));
    const bool resynced = resync > base::clock::Duration(0);
    EXPECT_EQ(controller->account_queue()->Get(), resynced ? first_account : "team/test/sa-2");
    EXPECT_EQ(controller->secret_queue()->Get(),
              resynced ? first_secret : "team/test-token-b/uid-test-token-b/test/sa-2");
    stop.request_stop();
    account_informer->Wait();
    secret_informer->Wait();
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::serviceaccount
