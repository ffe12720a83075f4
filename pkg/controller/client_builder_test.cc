/*
 * Runs both client builders against an in-memory API and checks the configurations they return.
 * FakeAPI answers account, namespace, secret and review requests from tables that a test fills in
 * first, and logs writes and reviews in order. A test then calls Config and compares the result
 * and that log, so an extra, missing or reordered request fails it. The tables share one lock,
 * which a test must release before it calls Config, because the fake's methods take it themselves.
 */
#include "pkg/controller/client_builder.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/watch/queue.h"

namespace unicorv::pkg::controller {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace v1 = ::unicorv::pkg::api::v1;
namespace watch = ::unicorv::machinery::watch;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using namespace std::chrono_literals;

// A watch whose whole content is fixed at construction: the events go in and the queue is closed
// before a reader can see it. The capacity is one more than the number of events, so it is 1 and
// not 0 for an empty watch, and the constructor can put them all in with no reader present.
class ClosedAfter final : public watch::Interface {
 public:
  explicit ClosedAfter(std::vector<watch::Event> events) : q_(events.size() + 1) {
    for (auto& e : events) q_.Put(std::move(e));
    q_.Close();
  }
  watch::Queue<watch::Event>& ResultChan() override { return q_; }
  // Nothing is left to stop, since the constructor has already closed the queue.
  void Stop() override {}

 private:
  watch::Queue<watch::Event> q_;
};

// Accounts and namespaces in memory; listed secrets, then the watch's
// events; reviews answered from a table of tokens.
class FakeAPI final : public ServiceAccountCredentialsAPI {
 public:
  std::pair<v1::ServiceAccount, client::rest::Error> GetServiceAccount(const std::string& ns,
                                                                       const std::string& name) override {
    base::MutexLock l(mu_);
    // Checked before the table, so a set error hides even an account that exists.
    if (get_error) return {{}, get_error};
    auto it = accounts.find(ns + "/" + name);
    if (it == accounts.end()) return {{}, client::rest::Error(apierrors::NewNotFound({"", "serviceaccounts"}, name))};
    return {it->second, {}};
  }
  std::pair<v1::ServiceAccount, client::rest::Error> CreateServiceAccount(const v1::ServiceAccount& sa) override {
    base::MutexLock l(mu_);
    // Logged before the outcome is known, so a creation that loses the race shows up in `calls`
    // too.
    calls.push_back("create account " + sa.ObjectMeta.Name);
    if (made_meanwhile) {
      // The other party's account is stored first and AlreadyExists answered second, so the next
      // lookup finds an account with their UID.
      accounts[sa.ObjectMeta.Namespace + "/" + sa.ObjectMeta.Name] = *made_meanwhile;
      return {{}, client::rest::Error(apierrors::NewAlreadyExists({"", "serviceaccounts"}, sa.ObjectMeta.Name))};
    }
    auto c = sa;
    // The UID follows from the name, which lets a test write a matching token secret beforehand:
    // "job-controller" gets "uid-job-controller".
    c.ObjectMeta.UID = "uid-" + sa.ObjectMeta.Name;
    accounts[sa.ObjectMeta.Namespace + "/" + sa.ObjectMeta.Name] = c;
    return {c, {}};
  }
  client::rest::Error GetNamespace(const std::string& name) override {
    base::MutexLock l(mu_);
    // Lookups are not logged, here or for accounts; only writes and reviews appear in `calls`.
    if (namespaces.count(name)) return {};
    return client::rest::Error(apierrors::NewNotFound({"", "namespaces"}, name));
  }
  client::rest::Error CreateNamespace(const std::string& name) override {
    base::MutexLock l(mu_);
    calls.push_back("create namespace " + name);
    namespaces.insert(name);
    return {};
  }
  // The namespace is ignored. Both callbacks hold a bare `this`, so the fake must outlive the
  // returned object; they take the lock when they run, not here.
  std::shared_ptr<client::tools::cache::ListerWatcher> TokenSecrets(const std::string&) override {
    return std::make_shared<client::tools::cache::ListWatch>(
        [this](const metav1::ListOptions&) -> std::pair<machinery::runtime::ObjectPtr, client::rest::Error> {
          base::MutexLock l(mu_);
          v1::SecretList list;
          list.ListMeta.ResourceVersion = "5";
          list.Items = listed;
          return {machinery::runtime::MakeObject(list), {}};
        },
        [this](const metav1::ListOptions&) -> std::pair<std::shared_ptr<watch::Interface>, client::rest::Error> {
          base::MutexLock l(mu_);
          std::vector<watch::Event> events;
          // Each watch opened replays the same events from the start. An entry without a secret
          // becomes an event with a null object, which is how a test sends a bare ERROR.
          for (const auto& [type, s] : watched) {
            events.push_back({type, s ? machinery::runtime::MakeObject(*s) : nullptr});
          }
          return {std::make_shared<ClosedAfter>(std::move(events)), {}};
        });
  }
  client::rest::Error DeleteSecret(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    // Only logged: the secret stays in `listed`, so a later list would return it again.
    calls.push_back("delete secret " + name);
    return {};
  }
  std::pair<apis::authentication::TokenReviewStatus, client::rest::Error> ReviewToken(const std::string& token) override {
    base::MutexLock l(mu_);
    calls.push_back("review " + token);
    apis::authentication::TokenReviewStatus st;
    auto it = reviews.find(token);
    // A token missing from the table makes the review call itself fail, which differs from an
    // entry with an empty user, where the call succeeds and answers "not authenticated".
    if (it == reviews.end()) return {st, client::rest::Error(base::Unavailable("review failed"))};
    st.Authenticated = !it->second.empty();
    st.User.Username = it->second;
    return {st, {}};
  }

  // Tests fill the tables inside a block of their own so that this lock is free again when Config
  // calls back into the fake.
  base::Mutex mu_;
  std::map<std::string, v1::ServiceAccount> accounts GUARDED_BY(mu_);
  std::set<std::string> namespaces GUARDED_BY(mu_);
  std::vector<v1::Secret> listed GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::optional<v1::Secret>>> watched GUARDED_BY(mu_);
  std::map<std::string, std::string> reviews GUARDED_BY(mu_);  // token -> user ("" unauthenticated)
  client::rest::Error get_error GUARDED_BY(mu_);  // every account lookup fails so
  // Another party creates the account just before this one does.
  std::optional<v1::ServiceAccount> made_meanwhile GUARDED_BY(mu_);
  std::vector<std::string> calls GUARDED_BY(mu_);
};

// An empty `uid` or `token` leaves the key out altogether instead of storing an empty value, so a
// test can build a secret with no UID annotation or one still without its token.
v1::Secret TokenSecret(const std::string& name, const std::string& account, const std::string& uid,
                       const std::string& token) {
  v1::Secret s;
  s.ObjectMeta.Namespace = "corv-system";
  s.ObjectMeta.Name = name;
  s.Type = api::kSecretTypeServiceAccountToken;
  s.ObjectMeta.Annotations[api::kServiceAccountNameKey] = account;
  if (!uid.empty()) s.ObjectMeta.Annotations[api::kServiceAccountUIDKey] = uid;
  if (!token.empty()) s.Data[api::kServiceAccountTokenKey] = v1::Bytes(token);
  return s;
}

// The user name a review has to return for a token to count as belonging to job-controller in
// corv-system.
constexpr char kUser[] = "system:serviceaccount:corv-system:job-controller";

// A builder over a fresh fake. The base configuration carries credentials of its own, so a test
// can see them replaced by those of the service account. The wait is 2 s, so a token that never
// comes cannot hold a test for the default 30 s.
struct Fixture {
  Fixture() {
    client::rest::Config base;
    base.Host = "https://127.0.0.1:6443";
    base.CAData = "CA";
    base.BearerToken = "root-token";
    base.Username = "admin";
    base.QPS = 7;
    builder = std::make_unique<SAControllerClientBuilder>(base, api, "corv-system", 2s);
  }
  // Puts the account and its namespace in place, so that Config has nothing to create. The UID
  // equals the one CreateServiceAccount would assign.
  void Account() {
    base::MutexLock l(api->mu_);
    v1::ServiceAccount sa;
    sa.ObjectMeta.Namespace = "corv-system";
    sa.ObjectMeta.Name = "job-controller";
    sa.ObjectMeta.UID = "uid-job-controller";
    api->accounts["corv-system/job-controller"] = sa;
    api->namespaces.insert("corv-system");
  }
  // A copy made under the lock, so it can be compared after the lock is released.
  std::vector<std::string> Calls() {
    base::MutexLock l(api->mu_);
    return api->calls;
  }
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::unique_ptr<SAControllerClientBuilder> builder;
};

// Every name gets the whole base configuration, credentials included, and
// only its own user agent.
TEST(SimpleClientBuilder, EachNameItsOwnUserAgentOverTheSameSettings) {
  client::rest::Config base;
  base.Host = "https://127.0.0.1:6443";
  base.BearerToken = "root-token";
  base.QPS = 20;
  base.Burst = 30;
  // A user agent already set in the base is replaced, not extended: the results start with the
  // default one and this text is gone.
  base.UserAgent = "unicorv/leader-election";
  SimpleControllerClientBuilder b(base);
  auto job = b.Config("job-controller");
  auto rs = b.Config("replicaset-controller");
  ASSERT_TRUE(job.ok() && rs.ok());
  EXPECT_EQ(job->UserAgent, client::rest::DefaultCorvaneUserAgent() + "/job-controller");
  EXPECT_EQ(rs->UserAgent, client::rest::DefaultCorvaneUserAgent() + "/replicaset-controller");
  for (const auto* c : {&*job, &*rs}) {
    EXPECT_EQ(c->Host, base.Host);
    EXPECT_EQ(c->BearerToken, "root-token");
    EXPECT_EQ(c->QPS, 20);
    EXPECT_EQ(c->Burst, 30);
  }
  EXPECT_EQ(base.UserAgent, "unicorv/leader-election");
}

TEST(SAClientBuilder, ListedValidTokenGivesCredentialsOfThatAccountOnly) {
  Fixture f;
  f.Account();
  {
    base::MutexLock l(f.api->mu_);
    // Three of the four must be dropped before any review: "other" names another account, "old"
    // carries uid-earlier where the account has uid-job-controller, and "empty" has no token.
    // "good" has no UID annotation and still qualifies by its account name.
    f.api->listed = {TokenSecret("other", "someone-else", "", "t-other"),
                     TokenSecret("old", "job-controller", "uid-earlier", "t-old"),
                     TokenSecret("empty", "job-controller", "", ""),
                     TokenSecret("good", "job-controller", "", "t-good")};
    f.api->reviews = {{"t-good", kUser}};
  }
  auto c = f.builder->Config("job-controller");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->BearerToken, "t-good");
  // The base's user name "admin" must not remain beside the service account's token.
  EXPECT_EQ(c->Username, "");
  EXPECT_EQ(c->Host, "https://127.0.0.1:6443");
  EXPECT_EQ(c->CAData, "CA");
  EXPECT_EQ(c->QPS, 7);
  EXPECT_NE(c->UserAgent.find(std::string("/") + kUser), std::string::npos) << c->UserAgent;
  // One review in the log shows that the other secrets were passed over without asking the API and
  // without being deleted.
  EXPECT_EQ(f.Calls(), std::vector<std::string>{"review t-good"});
}

// Each case lists t-1 and then brings t-2 by a watch event, so t-2 is reached only if t-1 did not
// end the search. A token that authenticates as another user is treated like a rejected one: its
// secret is deleted and the wait goes on.
TEST(SAClientBuilder, OnlyAPositiveReviewIsAccepted) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> reviews;
    bool ok;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      // The first token is rejected and its secret deleted; the replacement
      // that the watch brings is taken.
      {"rejected then replaced", {{"t-1", ""}, {"t-2", kUser}}, true,
       {"review t-1", "delete secret first", "review t-2"}},
      {"another user", {{"t-1", "system:serviceaccount:corv-system:other"}, {"t-2", kUser}}, true,
       {"review t-1", "delete secret first", "review t-2"}},
      // A failed review is never taken for a success, and deletes nothing.
      {"review unavailable", {}, false, {"review t-1", "review t-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Account();
    {
      base::MutexLock l(f.api->mu_);
      f.api->listed = {TokenSecret("first", "job-controller", "uid-job-controller", "t-1")};
      // A MODIFIED event has to count as well as an ADDED one, since a secret may exist before its
      // token is filled in.
      f.api->watched = {{"MODIFIED", TokenSecret("second", "job-controller", "", "t-2")}};
      f.api->reviews = c.reviews;
    }
    auto got = f.builder->Config("job-controller");
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      // `rfind` with position 0 tests for a prefix; what follows it is left open.
      EXPECT_EQ(got.status().message().rfind("unable to get token for service account: ", 0), 0u);
    } else {
      EXPECT_EQ(got->BearerToken, "t-2");
    }
    EXPECT_EQ(f.Calls(), c.calls);
  }
}

// The list is empty and the watch's only event is an ERROR without an object, so the failure must
// come from that event; the exact message tells it apart from a timeout.
TEST(SAClientBuilder, WatchErrorsEndTheWait) {
  Fixture f;
  f.Account();
  {
    base::MutexLock l(f.api->mu_);
    f.api->watched = {{"ERROR", std::nullopt}};
  }
  auto got = f.builder->Config("job-controller");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "unable to get token for service account: error watching");
}

// No Account() here, so both lookups answer NotFound. The namespace must be created before the
// account inside it, and the token is accepted because its UID annotation equals the UID the fake
// gives the new account.
TEST(SAClientBuilder, MissingAccountAndNamespaceAreMade) {
  Fixture f;
  {
    base::MutexLock l(f.api->mu_);
    f.api->watched = {{"ADDED", TokenSecret("t", "job-controller", "uid-job-controller", "t-1")}};
    f.api->reviews = {{"t-1", kUser}};
  }
  ASSERT_TRUE(f.builder->Config("job-controller").ok());
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"create namespace corv-system", "create account job-controller",
                                                 "review t-1"}));
}

// The account lookup: a racing creation is read back, a lookup that fails
// otherwise is returned as it came and creates nothing.
TEST(SAClientBuilder, AccountLookupRaceAndFailure) {
  {
    // The first lookup finds nothing, the creation answers AlreadyExists, and the second lookup
    // returns the account with uid-theirs.
    Fixture f;
    v1::ServiceAccount theirs;
    theirs.ObjectMeta.Namespace = "corv-system";
    theirs.ObjectMeta.Name = "job-controller";
    theirs.ObjectMeta.UID = "uid-theirs";
    {
      base::MutexLock l(f.api->mu_);
      f.api->namespaces.insert("corv-system");
      f.api->made_meanwhile = theirs;
      // Only a token of the account read back counts.
      f.api->listed = {TokenSecret("mine", "job-controller", "uid-job-controller", "t-mine"),
                       TokenSecret("theirs", "job-controller", "uid-theirs", "t-theirs")};
      // Both tokens would pass a review, so only the comparison with the UID read back can rule
      // out t-mine; the log confirms it was never reviewed.
      f.api->reviews = {{"t-mine", kUser}, {"t-theirs", kUser}};
    }
    auto c = f.builder->Config("job-controller");
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_EQ(c->BearerToken, "t-theirs");
    EXPECT_EQ(f.Calls(), (std::vector<std::string>{"create account job-controller", "review t-theirs"}));
  }
  {
    Fixture f;
    const auto forbidden = client::rest::Error(
        apierrors::NewForbidden({"", "serviceaccounts"}, "job-controller", client::rest::Error(base::Internal("no"))));
    {
      base::MutexLock l(f.api->mu_);
      f.api->get_error = forbidden;
    }
    auto c = f.builder->Config("job-controller");
    ASSERT_FALSE(c.ok());
    // Code and message both equal the original error's, so the builder may not wrap it or add a
    // prefix.
    EXPECT_EQ(c.status().code(), forbidden.ToStatus().code());
    EXPECT_EQ(c.status().message(), forbidden.ToStatus().message());
    EXPECT_TRUE(f.Calls().empty());
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller
