/*
 * Checks the naming and expiry rules of bootstrap tokens, the cleaner that deletes expired token
 * secrets, and the signer that writes signatures into a config map. Most tests put objects
 * straight into the stores and call a single step, with a fake clock that starts at Now and fakes
 * that record deletes or updates. One test instead runs the cleaner on a thread against a local
 * HTTP server, to see the requests it sends. The signer tests share a fixture that can feed a
 * written config map back into the store.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/http/test_util.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/mutex.h"
#include "base/strings/url.h"
#include "client/corvane/clientset.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/bootstrap/bootstrapsigner.h"
#include "pkg/controller/bootstrap/tokencleaner.h"

namespace unicorv::pkg::controller::bootstrap {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z.
base::clock::Time Now() { return base::clock::Time(std::chrono::seconds(1700000000)); }

// Wraps a typed object in the shared, immutable form that the stores hold and that the cleaner
// takes.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

// Builds a token secret in corv-system. The UID is derived from the name, so a recorded delete
// shows whether it carried the UID of the right secret.
v1::Secret Token(const std::string& name, std::map<std::string, std::string> data) {
  v1::Secret s;
  s.ObjectMeta.Namespace = "corv-system";
  s.ObjectMeta.Name = name;
  s.ObjectMeta.UID = "uid-" + name;
  s.Type = kSecretTypeBootstrapToken;
  for (auto& [k, v] : data) s.Data[k] = v1::Bytes(v);
  return s;
}

TEST(BootstrapTokens, NameRuleAndExpiry) {
  struct NameCase {
    std::string name;
    std::optional<std::string> id;
  };
  // An ID is exactly six characters, and the upper-case one is refused. The last name does have
  // six characters after the prefix, but the sixth is a newline, which must not pass as part of an
  // ID.
  for (const auto& c : std::vector<NameCase>{{"bootstrap-token-abc123", "abc123"},
                                             {"bootstrap-token-ABC123", std::nullopt},
                                             {"bootstrap-token-abc12", std::nullopt},
                                             {"bootstrap-token-abc1234", std::nullopt},
                                             {"bootstrap-tokens-abc123", std::nullopt},
                                             {"bootstrap-token-abc12\n", std::nullopt}}) {
    EXPECT_EQ(ParseSecretName(c.name), c.id) << c.name;
  }
  base::clock::FakeClock clock(Now());
  struct ExpiryCase {
    std::optional<std::string> expiration;
    bool expired;
  };
  // The clock stands at 22:13:20Z. A token whose moment is exactly now is still good;
  // 23:13:19+01:00 is 22:13:19Z and so one second past. A missing or empty expiration never
  // expires, while text that is no time counts as expired.
  for (const auto& c : std::vector<ExpiryCase>{{std::nullopt, false},
                                               {"", false},
                                               {"2023-11-14T22:13:19Z", true},
                                               {"2023-11-14T22:13:20Z", false},
                                               {"2023-11-14T23:13:19+01:00", true},
                                               {"2023-11-14T22:13:21.5Z", false},
                                               {"tomorrow", true}}) {
    std::map<std::string, std::string> data;
    // Without a value the key itself is left out, which is a different case from a key holding "".
    if (c.expiration) data[kBootstrapTokenExpirationKey] = *c.expiration;
    EXPECT_EQ(IsSecretExpired(Token("bootstrap-token-abc123", data), clock), c.expired)
        << c.expiration.value_or("<none>");
  }
}

// Records each delete as "namespace/name uid=..." and answers with one fixed result; a default
// Error means success. The accessor returns a copy made under the lock, so a caller can inspect it
// without holding anything.
class FakeDeleter final : public SecretDeleter {
 public:
  explicit FakeDeleter(Error result = {}) : result_(std::move(result)) {}
  Error Delete(const std::string& ns, const std::string& name, const std::string& uid) override {
    base::MutexLock l(mu_);
    // Recorded before the result is returned, so a delete that is made to fail still counts as
    // attempted.
    deleted_.push_back(ns + "/" + name + " uid=" + uid);
    return result_;
  }
  std::vector<std::string> deleted() {
    base::MutexLock l(mu_);
    return deleted_;
  }

 private:
  const Error result_;
  base::Mutex mu_;
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
};

TEST(TokenCleaner, DeletesExpiredTokensWithTheirUID) {
  base::clock::FakeClock clock(Now());
  auto store = cache::NewStore(cache::MetaNamespaceKeyFunc);
  auto deleter = std::make_shared<FakeDeleter>();
  TokenCleaner cleaner(store, deleter, &clock);
  // Against 22:13:20Z the four tokens have no expiration, one 20 seconds past, one 40 seconds
  // ahead and one that cannot be read as a time. The second and the fourth must go.
  ASSERT_TRUE(store->Add(Ref(Token("bootstrap-token-aaaaaa", {}))).ok());
  ASSERT_TRUE(store->Add(Ref(Token("bootstrap-token-bbbbbb", {{"expiration", "2023-11-14T22:13:00Z"}}))).ok());
  ASSERT_TRUE(store->Add(Ref(Token("bootstrap-token-cccccc", {{"expiration", "2023-11-14T22:14:00Z"}}))).ok());
  ASSERT_TRUE(store->Add(Ref(Token("bootstrap-token-dddddd", {{"expiration", "soon"}}))).ok());
  cleaner.EvalSecrets();
  // Comparing whole vectors also proves that the other two tokens were left alone.
  EXPECT_EQ(deleter->deleted(), (std::vector<std::string>{"corv-system/bootstrap-token-bbbbbb uid=uid-bootstrap-token-bbbbbb",
                                                           "corv-system/bootstrap-token-dddddd uid=uid-bootstrap-token-dddddd"}));
  // The next sweep after a token's moment deletes it too.
  clock.Step(61s);
  // The 61 second step puts the clock at 22:14:21Z, 21 seconds past this token's moment.
  // EvalSecret judges the object it is given, so the same token is simply built again.
  cleaner.EvalSecret(Ref(Token("bootstrap-token-cccccc", {{"expiration", "2023-11-14T22:14:00Z"}})));
  EXPECT_EQ(deleter->deleted().back(), "corv-system/bootstrap-token-cccccc uid=uid-bootstrap-token-cccccc");
}

// A delete that finds the secret gone, or replaced under the same name, is
// quiet; any other failure is logged and left to the next sweep.
TEST(TokenCleaner, OnlyNotFoundAndConflictDeletesAreQuiet) {
  // Built once, so that the line expected in the log is made from the same error text that the
  // deleter returns.
  const Error other_err = apierrors::ToError(apierrors::NewInternalError(Error(base::Internal("disk full"))));
  struct Case {
    const char* name;
    Error result;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"gone", apierrors::ToError(apierrors::NewNotFound({"", "secrets"}, "bootstrap-token-bbbbbb")), false},
      {"replaced", apierrors::ToError(apierrors::NewConflict({"", "secrets"}, "bootstrap-token-bbbbbb", Error())), false},
      {"other", other_err, true},
  };
  const std::string line = "Error deleting Secret: " + other_err.Text();
  for (const auto& c : cases) {
    base::clock::FakeClock clock(Now());
    auto store = cache::NewStore(cache::MetaNamespaceKeyFunc);
    auto deleter = std::make_shared<FakeDeleter>(c.result);
    TokenCleaner cleaner(store, deleter, &clock);
    // The level is set by free functions and not per cleaner, so the old one is saved here and put
    // back before the checks, none of which can then leave it changed for later tests.
    const int old = base::Verbosity();
    base::SetVerbosity(3);
    base::testing::LogCapture log;
    cleaner.EvalSecret(Ref(Token("bootstrap-token-bbbbbb", {{"expiration", "2023-11-14T22:13:00Z"}})));
    base::SetVerbosity(old);
    // The delete is tried exactly once whatever its result: there is no retry within a pass.
    EXPECT_EQ(deleter->deleted().size(), 1u) << c.name;
    EXPECT_TRUE(log.Has("Deleting expired secret corv-system/bootstrap-token-bbbbbb")) << c.name;
    bool any_error_line = false;
    for (const auto& l : log.Lines()) any_error_line |= l.starts_with("Error deleting Secret: ");
    // The quiet cases need a search by prefix, because an unwanted error line could end in any
    // text. The full line is compared only where one is expected.
    EXPECT_EQ(any_error_line, c.logged) << c.name << ": " << ::testing::PrintToString(log.Lines());
    if (c.logged) EXPECT_TRUE(log.Has(line)) << ::testing::PrintToString(log.Lines());
  }
}

// The first delete of the token secret whose ID is `id`, or none.
const std::pair<std::string, std::string>* DeleteOf(const std::vector<std::pair<std::string, std::string>>& deletes,
                                                    const std::string& id) {
  // The pointer refers into `deletes` and is lost when the vector grows, so it may be used only
  // while the lock over that vector is held.
  for (const auto& d : deletes) {
    if (d.first == "/api/v1/namespaces/corv-system/secrets/bootstrap-token-" + id) return &d;
  }
  return nullptr;
}

// What the cleaner asks the server for: only the token secrets of its
// namespace (the field selector keeps every other secret of corv-system out
// of its reach), and an expired one is deleted under its UID.
TEST(TokenCleaner, ListsOnlyTokenSecretsAndDeletesUnderTheUID) {
  namespace bh = boost::beast::http;
  // Filled by the server's handler and read by the test, both under mu. It is declared before the
  // server, whose handler refers to it, and is therefore destroyed after it.
  struct Seen {
    base::Mutex mu;
    base::CondVar cv;
    std::vector<std::pair<std::string, std::string>> lists GUARDED_BY(mu);  // path, field selector
    std::vector<std::pair<std::string, std::string>> deletes GUARDED_BY(mu);  // path, body
  } seen;
  base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::strings::QueryValues q;
    (void)base::strings::ParseQuery(r.raw_query, q);
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    // A watch may be asked for by query or by path. It gets an empty answer and is not recorded,
    // so `lists` holds list requests alone.
    const bool watch = q.contains("watch") || r.path.find("/watch/") != std::string::npos;
    base::MutexLock l(seen.mu);
    if (r.msg.method() == bh::verb::delete_) {
      // The body is kept because the UID a delete insists on travels there and not in the path.
      seen.deletes.emplace_back(r.path, r.msg.body());
      res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Success"})";
    } else if (!watch) {
      seen.lists.emplace_back(r.path, q.contains("fieldSelector") ? q.at("fieldSelector").front() : "");
      // Two tokens with the same expiration, the first with a UID and the second without, so that
      // one list brings out both forms of delete.
      res.body() =
          R"({"kind":"SecretList","apiVersion":"v1","metadata":{"resourceVersion":"5"},"items":[)"
          R"({"metadata":{"name":"bootstrap-token-abcdef","namespace":"corv-system","uid":"u-1","resourceVersion":"5"},)"
          R"("type":"bootstrap.corvane.internal/token","data":{"expiration":"MjAwMC0wMS0wMVQwMDowMDowMFo="}},)"
          R"({"metadata":{"name":"bootstrap-token-ghijkl","namespace":"corv-system","resourceVersion":"5"},)"
          R"("type":"bootstrap.corvane.internal/token","data":{"expiration":"MjAwMC0wMS0wMVQwMDowMDowMFo="}}]})";
    }
    // Wakes the test after each request of any kind; its predicate decides whether the awaited one
    // has come.
    seen.cv.NotifyAll();
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  client::rest::Config cfg;
  cfg.Host = server.Url("");
  cfg.QPS = -1;
  auto cs = client::corvane::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  auto cleaner = TokenCleaner::New(*cs, DefaultTokenCleanerOptions());
  {
    // The end of this block matters. The lock is declared after the thread, so it is released
    // first; then the jthread's destructor asks for a stop and joins. The other order would join
    // while holding a lock that the handler needs to finish its requests.
    std::jthread run([&](std::stop_token stop) { cleaner->Run(stop); });
    base::MutexLock l(seen.mu);
    // Waits for the token listed second, as the checks below need both deletes. Running into the
    // 60 seconds is no failure by itself; the test then fails at the null check of `plain`.
    seen.cv.WaitFor(l, 60s, [&]() REQUIRES(seen.mu) { return DeleteOf(seen.deletes, "ghijkl") != nullptr; });
  }
  // The cleaner has ended, but the server still lives and its handler shares this data, so the
  // lock is taken again.
  base::MutexLock l(seen.mu);
  ASSERT_FALSE(seen.lists.empty());
  EXPECT_EQ(seen.lists.front(), (std::pair<std::string, std::string>{"/api/v1/namespaces/corv-system/secrets",
                                                                     "type=bootstrap.corvane.internal/token"}));
  ASSERT_FALSE(seen.deletes.empty());
  EXPECT_EQ(seen.deletes.front().first, "/api/v1/namespaces/corv-system/secrets/bootstrap-token-abcdef");
  // The first delete must name the UID from the list, so that a secret created anew under the same
  // name would not be removed.
  EXPECT_NE(seen.deletes.front().second.find(R"("uid":"u-1")"), std::string::npos) << seen.deletes.front().second;
  // A secret without a UID is deleted by its name alone.
  const auto* plain = DeleteOf(seen.deletes, "ghijkl");
  ASSERT_NE(plain, nullptr);
  // With no UID known, the body must not carry a precondition at all, not even an empty one.
  EXPECT_EQ(plain->second.find("preconditions"), std::string::npos) << plain->second;
}

// Keeps a full copy of each config map it is asked to write and reports success. It does not touch
// the store, so the signer sees its own write only if the test puts it there.
class FakeUpdater final : public ConfigMapUpdater {
 public:
  Error Update(const v1::ConfigMap& cm) override {
    base::MutexLock l(mu_);
    updates_.push_back(cm);
    return {};
  }
  std::vector<v1::ConfigMap> updates() {
    base::MutexLock l(mu_);
    return updates_;
  }

 private:
  base::Mutex mu_;
  std::vector<v1::ConfigMap> updates_ GUARDED_BY(mu_);
};

// A signer over stores that the test fills by hand, with no informers and no thread, so a pass
// runs only when a test calls for one. Without a `sign` argument the real signature is computed.
struct SignerFixture {
  explicit SignerFixture(BootstrapSigner::SignFunc sign = nullptr)
      : signer(config_maps, secrets, updater, DefaultBootstrapSignerOptions(), &clock, std::move(sign)) {}
  void PutConfigMap(std::map<std::string, std::string> data) {
    v1::ConfigMap cm;
    cm.ObjectMeta.Namespace = "corv-public";
    cm.ObjectMeta.Name = "cluster-info";
    cm.Data = std::move(data);
    // Update also adds an object that is not there yet, so one helper serves both first use and
    // replacement. A failed ASSERT leaves only this helper; the test itself goes on.
    ASSERT_TRUE(config_maps->Update(Ref(cm)).ok());
  }
  void PutToken(const v1::Secret& s) { ASSERT_TRUE(secrets->Update(Ref(s)).ok()); }
  // The written config map becomes the cached one.
  std::optional<v1::ConfigMap> SignAndObserve() {
    // The signer does not report whether it wrote, so the number of recorded updates is compared
    // before and after. No value means the pass made no write.
    size_t before = updater->updates().size();
    signer.SignConfigMap();
    auto all = updater->updates();
    if (all.size() == before) return std::nullopt;
    // Without this step the next pass would start from the old config map and write again, and the
    // checks for "no write" could not hold.
    EXPECT_TRUE(config_maps->Update(Ref(all.back())).ok());
    return all.back();
  }

  base::clock::FakeClock clock{Now()};
  std::shared_ptr<cache::Store> config_maps = cache::NewStore(cache::MetaNamespaceKeyFunc);
  std::shared_ptr<cache::Store> secrets = cache::NewStore(cache::MetaNamespaceKeyFunc);
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  // Declared last because its constructor uses the stores, the updater and the clock, which must
  // be built by then; it is also destroyed before them.
  BootstrapSigner signer;
};

// A complete token that may sign. `usage` is free text so that tests can pass something other than
// "true", which alone gives that right.
v1::Secret Signing(const std::string& id, const std::string& secret, std::string usage = "true") {
  return Token("bootstrap-token-" + id,
               {{"token-id", id}, {"token-secret", secret}, {"usage-bootstrap-signing", usage}});
}

// The detached form keeps the header and the signature around an empty
// payload; anything but three parts is no compact signature.
TEST(BootstrapSigner, StripContentTable) {
  struct Case {
    std::string compact;
    std::optional<std::string> detached;
  };
  // Only the number of dots counts: ".." has three empty parts and passes, while "h.p" and
  // "h.p.s.x" have two and four.
  for (const auto& c : std::vector<Case>{{"h.p.s", "h..s"},
                                         {"h..s", "h..s"},
                                         {"..", ".."},
                                         {"h.p", std::nullopt},
                                         {"h.p.s.x", std::nullopt},
                                         {"hps", std::nullopt}}) {
    auto got = StripContent(c.compact);
    if (c.detached) {
      ASSERT_TRUE(got.ok()) << c.compact << ": " << got.status().ToString();
      EXPECT_EQ(*got, *c.detached) << c.compact;
    } else {
      EXPECT_EQ(got.status().message(), "compact JWS format must have three parts") << c.compact;
    }
  }
}

TEST(BootstrapSigner, SignsWithEveryValidTokenAndOnlyWhenSomethingChanged) {
  // Pins the result for one fixed content, ID and secret, so any change in the header text or the
  // encoding shows. The same string is expected below, which proves that the signer passes these
  // three values on.
  EXPECT_EQ(*ComputeDetachedSig("apiVersion: v1\n", "abcdef", "0123456789abcdef"),
            "eyJhbGciOiJIUzI1NiIsImtpZCI6ImFiY2RlZiJ9..K1chermAQEq0rdqy-ehj0VDfmA_ytv8Wzh9g26FldrE");
  SignerFixture f;
  // One key is the content to sign, one belongs to somebody else and must survive, and one is the
  // signature of a token that no longer exists and must go.
  f.PutConfigMap({{"corvconfig", "apiVersion: v1\n"}, {"other", "kept"}, {"jws-corvconfig-gone00", "stale"}});
  f.PutToken(Signing("abcdef", "0123456789abcdef"));
  // This token and the three after it each break a single rule: usage other than "true", an ID
  // unlike the name, an empty secret, and a past expiration. A check that stopped working would
  // show up as an extra signature.
  f.PutToken(Signing("nosign", "s", "yes"));
  auto mismatch = Signing("zzzzzz", "s");
  mismatch.Data["token-id"] = v1::Bytes("yyyyyy");
  f.PutToken(mismatch);
  auto nosecret = Signing("nosecr", "");
  f.PutToken(nosecret);
  auto expired = Signing("expire", "s");
  expired.Data["expiration"] = v1::Bytes("2000-01-01T00:00:00Z");
  f.PutToken(expired);

  auto written = f.SignAndObserve();
  ASSERT_TRUE(written);
  // The whole map is compared, so an extra key fails the test just as a lost one does.
  EXPECT_EQ(written->Data, (std::map<std::string, std::string>{
                               {"corvconfig", "apiVersion: v1\n"},
                               {"other", "kept"},
                               {"jws-corvconfig-abcdef",
                                "eyJhbGciOiJIUzI1NiIsImtpZCI6ImFiY2RlZiJ9..K1chermAQEq0rdqy-ehj0VDfmA_ytv8Wzh9g26FldrE"}}));
  EXPECT_FALSE(f.SignAndObserve());  // unchanged inputs: no write

  // A token no longer allowed to sign loses its signature.
  f.PutToken(Signing("abcdef", "0123456789abcdef", "false"));
  written = f.SignAndObserve();
  ASSERT_TRUE(written);
  // The secret has the same name and so replaces the earlier one. Its signature is then claimed by
  // no token, which is by itself reason enough to write.
  EXPECT_EQ(written->Data.count("jws-corvconfig-abcdef"), 0u);
}

TEST(BootstrapSigner, ConfigMapWithoutContentIsNeverChanged) {
  SignerFixture f;
  // There is a stale signature here but no content. The pass ends before it looks at signatures,
  // so even this one stays.
  f.PutConfigMap({{"jws-corvconfig-old000", "stale"}});
  f.PutToken(Signing("abcdef", "k"));
  EXPECT_FALSE(f.SignAndObserve());
  SignerFixture g;  // and no config map at all
  g.PutToken(Signing("abcdef", "k"));
  EXPECT_FALSE(g.SignAndObserve());
}

TEST(BootstrapSigner, FailedSigningKeepsTheOldSignature) {
  // Fails for one ID and gives a readable "sig-<id>" for the rest, so the outcome of each token
  // can be told apart in the written map.
  SignerFixture f([](const std::string&, const std::string& id, const std::string&) -> base::Result<std::string> {
    if (id == "broken") return base::Internal("can't HS256-sign the given token");
    return std::string("sig-") + id;
  });
  f.PutConfigMap({{"corvconfig", "c"}, {"jws-corvconfig-broken", "old"}});
  f.PutToken(Signing("broken", "k"));
  f.PutToken(Signing("abcdef", "k"));
  auto written = f.SignAndObserve();
  ASSERT_TRUE(written);
  // The write is caused by the other token alone, and it must carry this old value along instead
  // of dropping it.
  EXPECT_EQ(written->Data.at("jws-corvconfig-broken"), "old");
  EXPECT_EQ(written->Data.at("jws-corvconfig-abcdef"), "sig-abcdef");
  // Signing fails again on the second pass, but a kept signature is not a change, so there is no
  // endless series of writes.
  EXPECT_FALSE(f.SignAndObserve());
}

// Each taken key runs one signing pass.
TEST(BootstrapSigner, AQueuedKeyRunsASigningPass) {
  SignerFixture f;
  f.PutConfigMap({{"corvconfig", "c"}});
  f.PutToken(Signing("abcdef", "k"));
  f.signer.Poke();
  f.signer.Poke();  // the key is queued once
  // Called directly, as no thread serves the queue here. The poke has to come first, since taking
  // from an empty queue would wait.
  ASSERT_TRUE(f.signer.ServiceConfigMapQueue());
  auto written = f.updater->updates();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Data.count("jws-corvconfig-abcdef"), 1u);
}

TEST(BootstrapSigner, DuplicateTokenIDsSignOnce) {
  SignerFixture f;
  auto a = Signing("abcdef", "k1");
  auto b = Signing("abcdef", "k2");
  // Another namespace gives the second secret its own key in the store. Both are therefore listed,
  // and only the check on IDs can bring them down to one.
  b.ObjectMeta.Namespace = "elsewhere";
  f.PutToken(a);
  f.PutToken(b);
  // Only the number is checked, because which of the two secrets wins depends on the order in
  // which the store lists them.
  EXPECT_EQ(f.signer.GetTokens().size(), 1u);
}

}  // namespace
}  // namespace unicorv::pkg::controller::bootstrap
