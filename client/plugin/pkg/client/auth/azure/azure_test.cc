/*
 * Drives the provider end to end against a local HTTPS directory, a fake clock and a backend that
 * records the Authorization header it receives. AzureTest ties these together: Make builds a
 * provider that points at the directory, and Send passes one request through it and returns the
 * header that arrived. The token cache belongs to the process and outlives a single provider, so
 * tests that need an empty entry choose a new cluster address or client. Tests of the device-code
 * wait run Send on a thread and move the clock only once the poll is asleep.
 */
#include "client/plugin/pkg/client/auth/azure/azure.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "base/strings/url.h"
#include "base/testing/temp_dir.h"
#include "machinery/util/framer/io.h"

namespace unicorv::client::plugin::pkg::client::auth::azure {
namespace {

namespace rest = ::unicorv::client::rest;
namespace bhttp = ::unicorv::base::http;
using Settings = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Keeps every table it is given, including those for which it then returns the failure in fail; a
// test sets fail to simulate a write-back that goes wrong.
class RecordingPersister : public rest::AuthProviderConfigPersister {
 public:
  base::Status Persist(const Settings& s) override {
    base::MutexLock l(mu);
    written.push_back(s);
    return fail;
  }
  size_t Count() {
    base::MutexLock l(mu);
    return written.size();
  }
  base::Mutex mu;
  std::vector<Settings> written;
  base::Status fail;
};

// Stands for the API server: answers 200 with an empty body and notes the Authorization header in
// order of arrival.
class Backend : public rest::HTTPClient {
 public:
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    base::MutexLock l(mu);
    auth.push_back(req.header.Get("Authorization"));
    rest::HTTPResponse r;
    r.status = 200;
    r.body = std::make_unique<machinery::util::framer::StringReader>("");
    return r;
  }
  base::Mutex mu;
  std::vector<std::string> auth;
};

// A local HTTPS directory: the device-code endpoint and a token endpoint
// that gives its queued answers in turn (the last one repeats).
struct Directory {
  struct Seen {
    std::string path, query;
    base::strings::QueryValues form;
  };
  struct Reply {
    int status;
    std::string body;
  };
  Directory() {
    dir = tmp_.path();
    auto ca_key = base::tls::NewECKey("P-256").value();
    auto ca = base::tls::MakeCert({.common_name = "ad-ca", .validity = std::chrono::hours(24),
                                   .key_usage = "keyCertSign,cRLSign", .ext_key_usage = "", .is_ca = true},
                                  ca_key.get())
                  .value();
    auto key = base::tls::NewECKey("P-256").value();
    auto leaf = base::tls::MakeCert({.common_name = "ad", .validity = std::chrono::hours(24), .ips = {"127.0.0.1"}},
                                    key.get(), ca.get(), ca_key.get())
                    .value();
    ca_file = dir + "/ca.crt";
    EXPECT_TRUE(base::WriteFileAtomic(ca_file, base::tls::CertPEM(ca.get()).value(), 0644).ok());
    EXPECT_TRUE(base::tls::WriteKeyAndCert(dir + "/ad.key", key.get(), base::tls::KeyForm::kPKCS8, dir + "/ad.crt",
                                           leaf.get())
                    .ok());
    bhttp::ServerOptions o;
    o.tls = bhttp::TlsFiles{.cert_file = dir + "/ad.crt", .key_file = dir + "/ad.key"};
    server = std::make_unique<bhttp::testing::TestServer>(
        [this](bhttp::ServerRequest& r, bhttp::ResponseWriter& w) {
          // The handler works on the same lists as the test, so Requests and SetToken take this
          // lock too.
          base::MutexLock l(mu);
          Seen s{r.path, r.raw_query, {}};
          (void)base::strings::ParseQuery(r.msg.body(), s.form);
          seen.push_back(s);
          // Any other path, or a token request with no answer queued, gets a 404, which the
          // provider reports as a refusal.
          Reply reply{404, ""};
          if (r.path.ends_with("/oauth2/devicecode")) {
            reply = device_code;
          } else if (r.path.ends_with("/oauth2/token") && !token.empty()) {
            reply = token.front();
            // The last answer is never removed, so one queued "authorization_pending" keeps a
            // login pending for as long as the test likes.
            if (token.size() > 1) token.pop_front();
          }
          bhttp::Response res;
          res.result(reply.status);
          res.set(boost::beast::http::field::content_type, "application/json");
          res.body() = reply.body;
          (void)w.Send(std::move(res));
        },
        o);
    EXPECT_TRUE(server->error.ok()) << server->error.ToString();
    endpoint = "https://" + server->addr + "/";
  }
  std::vector<Seen> Requests() {
    base::MutexLock l(mu);
    return seen;
  }
  void SetToken(std::deque<Reply> replies) {
    base::MutexLock l(mu);
    token = std::move(replies);
  }

  base::testing::TempDir tmp_{"azure-test"};
  std::string dir, ca_file, endpoint;
  std::unique_ptr<bhttp::testing::TestServer> server;
  base::Mutex mu;
  std::vector<Seen> seen;
  // The two numbers are JSON strings here; the provider reads them as a 900 second lifetime and a
  // 5 second polling interval.
  Reply device_code{200, R"({"device_code":"dc-1","user_code":"ABCD","verification_url":"https://x/devicelogin",)"
                         R"("expires_in":"900","interval":"5","message":"Go to https://x/devicelogin, enter ABCD"})"};
  std::deque<Reply> token;
};

class AzureTest : public ::testing::Test {
 protected:
  // A moment relative to the fake clock, as decimal seconds: At(0s) is exactly now and so already
  // expired, At(-100s) is long past.
  std::string At(std::chrono::seconds from_now) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + from_now).time_since_epoch()).count());
  }
  // The expiry moment is fixed when the text is built, not when the directory serves it, so
  // stepping the clock in between uses it up.
  std::string TokenAnswer(const std::string& access, const std::string& refresh, std::chrono::seconds ahead = 3600s) {
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in":"3600",)" +
           R"("expires_on":")" + At(ahead) + R"(","resource":"api","token_type":"Bearer"})";
  }
  // The three IDs alone: enough to create a provider, but with no stored token, so the first
  // request has to log in.
  Settings IDs(std::string client = "cid") {
    return {{kClientID, client}, {kTenantID, "tenant-1"}, {kApiserverID, "api"}};
  }
  // A complete stored token, which the provider uses without a login. Removing any one of its keys
  // makes it count as absent.
  Settings Stored(std::string expires_on, std::string client = "cid") {
    Settings s = IDs(client);
    s[kAccessToken] = "stored-at";
    s[kRefreshToken] = "stored-rt";
    s[kExpiresIn] = "3600";
    s[kExpiresOn] = std::move(expires_on);
    return s;
  }
  // Takes the current device_code_timeout, so a test has to change that before calling it. The
  // directory's endpoint overrides the environment named in the settings.
  base::Result<std::shared_ptr<rest::AuthProvider>> Make(const Settings& s, std::string cluster = "https://c1") {
    ProviderOptions o{.clock = &clock, .active_directory_endpoint = ad.endpoint, .ca_file = ad.ca_file,
                      .prompt = [this](std::string_view text) {
                        base::MutexLock l(mu);
                        prompts.emplace_back(text);
                        return base::OkStatus();
                      },
                      .device_code_timeout = device_code_timeout};
    return NewAzureAuthProvider(cluster, s, persister, o);
  }
  // Returns the newest header the backend recorded, or the provider's error when the request never
  // reached it.
  base::Result<std::string> Send(rest::AuthProvider& p, rest::Header h = {}) {
    auto rt = p.WrapTransport(backend);
    UNICORV_ASSIGN_OR_RETURN(auto res, rt->Do(rest::HTTPRequest{.method = "GET", .url = "https://c1/api", .header = h}));
    base::MutexLock l(backend->mu);
    return backend->auth.back();
  }
  size_t Prompts() {
    base::MutexLock l(mu);
    return prompts.size();
  }

  Directory ad;
  base::clock::FakeClock clock;
  std::chrono::nanoseconds device_code_timeout = 15min;
  std::shared_ptr<RecordingPersister> persister = std::make_shared<RecordingPersister>();
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  base::Mutex mu;
  std::vector<std::string> prompts;
};

TEST_F(AzureTest, StoredTokenIsUsedAndWrittenBackOnce) {
  Settings s = Stored(At(600s));
  // Only the write-back is tested with this value: the endpoint from the options wins, and the
  // name is stored as it was spelled.
  s[kEnvironment] = "azurechinacloud";
  s["unused"] = "x";
  auto p = Make(s);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  EXPECT_EQ(*Send(**p), "Bearer stored-at");
  // The second request is served from the cache, which is why the persister is called only once
  // below.
  EXPECT_EQ(*Send(**p), "Bearer stored-at");
  EXPECT_TRUE(ad.Requests().empty());
  ASSERT_EQ(persister->written.size(), 1u);
  Settings want = s;
  want.erase("unused");  // the seven token keys and the environment
  EXPECT_EQ(persister->written[0], want);
  // The moment is a decimal that may carry its sign.
  auto signed_moment = Make(Stored("+" + At(600s)), "https://cluster-signed");
  ASSERT_TRUE(signed_moment.ok()) << signed_moment.status().ToString();
  EXPECT_EQ(*Send(**signed_moment), "Bearer stored-at");
  EXPECT_TRUE(ad.Requests().empty());
}

TEST_F(AzureTest, ExpiredStoredTokenIsRefreshed) {
  // Three ways to be expired: exactly now, in the past, and a text that is no number at all.
  for (std::string expires_on : {At(0s), At(-100s), std::string("soon")}) {
    SCOPED_TRACE(expires_on);
    ad.SetToken({{200, TokenAnswer("new-at", "new-rt")}});
    size_t before = ad.Requests().size();
    persister->written.clear();
    // Each round has its own cluster address; otherwise the fresh token cached in the round before
    // would be used and nothing refreshed.
    auto p = Make(Stored(expires_on), "https://cluster-" + expires_on);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*Send(**p), "Bearer new-at");
    auto reqs = ad.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().path, "/tenant-1/oauth2/token");
    EXPECT_EQ(reqs.back().query, "api-version=1.0");
    EXPECT_EQ(reqs.back().form, (base::strings::QueryValues{{"grant_type", {"refresh_token"}},
                                              {"client_id", {"cid"}},
                                              {"refresh_token", {"stored-rt"}},
                                              {"resource", {"api"}}}));
    ASSERT_EQ(persister->written.size(), 1u);
    Settings want = IDs();
    want[kAccessToken] = "new-at";
    want[kRefreshToken] = "new-rt";
    want[kExpiresIn] = "3600";
    want[kExpiresOn] = At(3600s);
    EXPECT_EQ(persister->written[0], want);
  }
}

// A refresh answer need not carry a new refresh token: the one held goes
// on serving the next refresh, and the file keeps it for the next start.
TEST_F(AzureTest, ARefreshAnswerWithoutARefreshTokenKeepsTheOldOne) {
  // The empty refresh_token counts as missing. Both expiry moments are set now, 60 seconds ahead,
  // so the second token is already past its time when it is served, yet it is used: a token just
  // refreshed is not checked again.
  ad.SetToken({{200, TokenAnswer("new-at", "", 60s)}, {200, TokenAnswer("newer-at", "", 60s)}});
  size_t before = ad.Requests().size();
  auto p = Make(Stored(At(-100s)), "https://cluster-keeps-rt");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*Send(**p), "Bearer new-at");
  ASSERT_EQ(persister->written.size(), 1u);
  EXPECT_EQ(persister->written[0].at(kRefreshToken), "stored-rt");
  // One second past the 60 of the first token, so the cached one needs a refresh, this time from
  // the cache entry and not from the settings.
  clock.Step(61s);
  EXPECT_EQ(*Send(**p), "Bearer newer-at");
  auto reqs = ad.Requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs.back().form.at("refresh_token"), std::vector<std::string>{"stored-rt"});
}

TEST_F(AzureTest, DeviceCodeLoginWaitsForTheSignIn) {
  std::string pending = R"({"error":"authorization_pending","error_description":"waiting"})";
  // Three polls: the first is made at once, the other two after 5 seconds each, so two steps of
  // the clock are enough.
  ad.SetToken({{400, pending}, {400, pending}, {200, TokenAnswer("dc-at", "dc-rt")}});
  Settings s = Stored(At(600s));
  s.erase(kExpiresIn);  // an incomplete stored token is no token
  auto p = Make(s);
  ASSERT_TRUE(p.ok());
  base::Result<std::string> sent = base::Internal("not run");
  std::thread t([&] { sent = Send(**p); });
  for (int i = 0; i < 2; ++i) {
    // Waiting for the sleeper first matters: a step taken before the poll sleeps would not wake
    // it, and the thread would hang.
    clock.BlockUntilWaiters(1);
    clock.Step(5s);
  }
  t.join();
  ASSERT_TRUE(sent.ok()) << sent.status().ToString();
  EXPECT_EQ(*sent, "Bearer dc-at");
  ASSERT_EQ(prompts, std::vector<std::string>{"Go to https://x/devicelogin, enter ABCD\n"});
  auto reqs = ad.Requests();
  // One request for the device code and three polls.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/tenant-1/oauth2/devicecode");
  EXPECT_EQ(reqs[0].form, (base::strings::QueryValues{{"client_id", {"cid"}}, {"resource", {"api"}}}));
  EXPECT_EQ(reqs[3].form, (base::strings::QueryValues{{"grant_type", {"device_code"}},
                                        {"client_id", {"cid"}},
                                        {"code", {"dc-1"}},
                                        {"resource", {"api"}}}));
  ASSERT_EQ(persister->written.size(), 1u);
  EXPECT_EQ(persister->written[0].at(kAccessToken), "dc-at");
}

TEST_F(AzureTest, DeviceCodeWaitEndsAndBlocksNoOtherIdentity) {
  // Shorter than the 900 seconds in the directory's answer, so this limit is the one that applies.
  device_code_timeout = 12s;
  ad.SetToken({{400, R"({"error":"authorization_pending"})"}});
  auto p = Make(IDs());
  ASSERT_TRUE(p.ok());
  base::Result<std::string> sent = base::Internal("not run");
  std::thread t([&] { sent = Send(**p); });
  // Once the poll sleeps, the login is surely under way and its flight is registered when the
  // other client comes in.
  clock.BlockUntilWaiters(1);
  // While that login waits, another client's stored token is served.
  auto other = Make(Stored(At(600s), "other-client"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*Send(**other), "Bearer stored-at");
  // The first sleeper was already awaited above. The steps reach 5, 10 and 15 seconds; at 10 the
  // poll sleeps only the 2 seconds left, and the poll at 15 finds the 12 second deadline passed.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock.BlockUntilWaiters(1);
    clock.Step(5s);
  }
  t.join();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(),
            "acquiring a token for authorization header: acquiring a new fresh token: waiting for device code "
            "authentication to complete: no sign-in within 12s");
  EXPECT_EQ(Prompts(), 1u);
}

TEST_F(AzureTest, ConcurrentRequestsShareOneLogin) {
  ad.SetToken({{400, R"({"error":"authorization_pending"})"}, {200, TokenAnswer("dc-at", "dc-rt")}});
  auto p = Make(IDs());
  // Two providers have two token sources, so sharing can only come from the cache entry for their
  // common key.
  auto q = Make(IDs());  // another configuration of the same identity
  ASSERT_TRUE(p.ok() && q.ok());
  base::Result<std::string> a = base::Internal("not run"), b = base::Internal("not run");
  std::thread ta([&] { a = Send(**p); });
  // The second request starts only after the first has its flight registered, so it cannot become
  // the starter.
  clock.BlockUntilWaiters(1);  // the login is waiting
  std::thread tb([&] { b = Send(**q); });
  // The second request waits for the first one's login; let it get there.
  while (true) {
    {
      base::MutexLock l(backend->mu);
      if (!backend->auth.empty()) break;
    }
    // Stepping only while something sleeps keeps the clock from running ahead of a poll that is
    // still busy with its exchange.
    if (clock.Waiters() > 0) clock.Step(5s);  // only a sleeping poll moves on
    std::this_thread::yield();
  }
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok()) << a.status().ToString() << b.status().ToString();
  // A single prompt shows that only one login ran, whether the second request waited for it or
  // came late and found the token cached.
  EXPECT_EQ(Prompts(), 1u);
  base::MutexLock l(backend->mu);
  EXPECT_EQ(backend->auth, (std::vector<std::string>{"Bearer dc-at", "Bearer dc-at"}));
}

TEST_F(AzureTest, IdentitiesAndClustersNeverShareATokenRecord) {
  Settings a = Stored(At(600s), "client-a");
  Settings b = Stored(At(600s), "client-b");
  // Two clients on one cluster, with different stored tokens, so a mix-up would show in the
  // header.
  b[kAccessToken] = "token-b";
  auto pa = Make(a);
  auto pb = Make(b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_EQ(*Send(**pa), "Bearer stored-at");
  EXPECT_EQ(*Send(**pb), "Bearer token-b");
  Settings c = a;
  c[kAccessToken] = "token-c";
  // Same identity, other cluster: the address is part of the key as well.
  auto pc = Make(c, "https://c2");
  EXPECT_EQ(*Send(**pc), "Bearer token-c");
  // The same cluster and identity: the cached token wins over the file's.
  auto again = Make(c);
  EXPECT_EQ(*Send(**again), "Bearer stored-at");
}

TEST_F(AzureTest, Failures) {
  // The description quotes the refresh token on purpose; the checks below show that the error code
  // reaches the message and the description does not.
  ad.SetToken({{400, R"({"error":"invalid_grant","error_description":"refresh token stored-rt was revoked"})"}});
  auto p = Make(Stored(At(-1s)));
  ASSERT_TRUE(p.ok());
  auto sent = Send(**p);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(),
            "acquiring a token for authorization header: refreshing the expired token: refreshing token: 400 Bad "
            "Request, error \"invalid_grant\"");
  EXPECT_EQ(sent.status().message().find("stored-rt"), std::string::npos);

  // A failed write-back fails the request; the token is cached all the same.
  persister->fail = base::Unavailable("disk full");
  // A new cluster address gives an empty cache entry, so the stored token is read and the
  // write-back is tried.
  auto q = Make(Stored(At(600s)), "https://c2");
  ASSERT_TRUE(q.ok());
  sent = Send(**q);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(),
            "acquiring a token for authorization header: storing the token in configuration: persisting the "
            "configuration: disk full");
  // Served from the cache, so the persister, which would still fail, is not called again.
  EXPECT_EQ(*Send(**q), "Bearer stored-at");

  persister->fail = base::OkStatus();
  Settings broken = Stored(At(600s));
  // This token comes from the settings and so skips the line-break check made on directory
  // answers; the one just before the header is set has to catch it.
  broken[kAccessToken] = "a\r\nX-Evil: 1";
  auto b = Make(broken, "https://c3");
  ASSERT_TRUE(b.ok());
  sent = Send(**b);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(),
            "acquiring a token for authorization header: the access token holds a line break");

  // Each ID in turn is left out; creation itself must fail and name the key, before any request is
  // made.
  for (const char* key : {kClientID, kTenantID, kApiserverID}) {
    Settings s = IDs();
    s.erase(key);
    auto r = Make(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(),
              std::string("creating a new azure token source for device code authentication: ") + key + " is empty");
  }
}

TEST_F(AzureTest, ARequestWithItsOwnAuthorizationIsLeftAlone) {
  // There is no stored token, so if the provider tried to get one the directory would see a
  // request; the empty list below shows that it did not.
  auto p = Make(IDs());
  ASSERT_TRUE(p.ok());
  rest::Header h;
  h.Set("Authorization", "Bearer mine");
  EXPECT_EQ(*Send(**p, h), "Bearer mine");
  EXPECT_TRUE(ad.Requests().empty());
  EXPECT_EQ((*p)->Login().message(), "not yet implemented");
}

TEST_F(AzureTest, RegisteredUnderItsName) {
  ASSERT_TRUE(Register().ok());
  // Creates the provider through the registry with default options. No request is sent, so neither
  // a public directory nor a prompt comes into play.
  auto p = rest::GetAuthProvider("https://c1", {.Name = "azure", .Config = IDs()}, persister);
  EXPECT_TRUE(p.ok()) << p.status().ToString();
}

}  // namespace
}  // namespace unicorv::client::plugin::pkg::client::auth::azure
