/*
 * Checks ID-token authentication against local fake issuers over HTTPS. The fixture's endpoint
 * serves a discovery document and a key set, an Issuer signs tokens with the matching private key,
 * and each test reads the authenticator's response to such a token. LaterPass plays the part of
 * the authentication filter: ask, start the wait that was asked for, then ask again with what it
 * found. The stalled-issuer tests use a service that does not finish its answer and a fake clock,
 * so the fetch's time-out comes by stepping the clock once the fetch is known to wait on it. Waits
 * in real time are only guards against a hanging test.
 */
#include "server/plugin/pkg/authenticator/token/oidc/oidc.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <future>
#include <thread>
#include <vector>

#include "base/clock/waiters_testing.h"
#include "base/http/refusing_proxy_testing.h"
#include "base/tls/pem.h"
#include "machinery/reflect/json.h"
#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/stalled_service.h"

namespace unicorv::server::plugin::pkg::authenticator::token::oidc {
namespace {

namespace t = server::authentication::testing;
namespace reflect = machinery::reflect;

// Base64url without padding, the form JWT parts take. The bytes FB FF give "+/8=" in plain base64
// and "-_8" here.
std::string B64URL(std::string_view raw) {
  std::string s = reflect::Base64Encode(raw);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// An issuer: discovery document, key set and ES256 signing.
class Issuer {
 public:
  // A fresh key pair for each Issuer, so a token signed by one does not verify against the key set
  // of another, even under the same key name.
  Issuer() : key_(*base::tls::NewECKey("P-256")) {}

  // The set holds one key, published under whatever `kid` is given; the key material stays the
  // same. A changed name alone is thus enough to play a key rotation.
  std::string JWKS(const std::string& kid) const {
    // An uncompressed P-256 point is 65 bytes: one format byte, 32 of x, 32 of y. Hence x is read
    // from offset 1 and y from offset 33.
    unsigned char pub[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &n);
    std::string x(reinterpret_cast<char*>(pub) + 1, 32), y(reinterpret_cast<char*>(pub) + 33, 32);
    return R"({"keys":[{"kty":"EC","use":"sig","crv":"P-256","kid":")" + kid + R"(","x":")" + B64URL(x) +
           R"(","y":")" + B64URL(y) + R"("}]})";
  }

  // `kid` goes only into the header and does not choose the signing key. The signature covers the
  // two encoded parts with the dot between them, exactly as they are sent.
  std::string Sign(const std::string& claims_json, const std::string& kid = "k1") const {
    std::string input = B64URL(R"({"alg":"ES256","kid":")" + kid + R"("})") + "." + B64URL(claims_json);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    // With no output buffer this call gives only the largest size a signature can have. The second
    // call sets `len` to the real size, which may be smaller, so the parsing below goes by `len`
    // and not by der.size().
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string der(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // OpenSSL gives an ECDSA signature as DER, while ES256 in a JWT wants r and s side by side, 32
    // bytes each, so it is taken apart and written anew.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    unsigned char rs[64];
    // Padded on the left to a fixed width: an r that fits in 31 bytes gets one leading zero.
    // Without it s would start at the wrong offset for some signatures, and tests would fail now
    // and then.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    // r and s above are borrowed from `sig`, so it may be freed only after both are copied out.
    ECDSA_SIG_free(sig);
    return input + "." + B64URL(std::string(reinterpret_cast<char*>(rs), 64));
  }

 private:
  base::tls::Key key_;
};

// `hook` is declared last on purpose: its handler reads the other members through `this`, and
// members are destroyed in reverse order, so the server goes before what it reads.
class OIDCTest : public ::testing::Test {
 protected:
  Issuer issuer;
  std::atomic<bool> up{true};
  std::string kid = "k1";
  // The answers are built at each request, since the base address is known only once the server
  // exists, and so that a changed `kid` or `up` shows in the next fetch.
  t::FakeWebhook hook{[this](const base::http::ServerRequest& r) {
    if (!up) return t::JSONAnswer(503, "{}");
    if (r.path == "/.well-known/openid-configuration") {
      return t::JSONAnswer(200, R"({"issuer":")" + hook.Base() + R"(","jwks_uri":")" + hook.Base() + R"(/keys"})");
    }
    if (r.path == "/keys") return t::JSONAnswer(200, issuer.JWKS(kid));
    return t::JSONAnswer(404, "{}");
  }};

  // Gives null after a recorded failure, so callers assert on the result before using it. The
  // authenticator it returns has already started its background fetch.
  std::shared_ptr<OIDCAuthenticator> Make(std::string username_claim = "sub", std::string groups_claim = "groups") {
    auto a = New({hook.Base(), "my-client", hook.CAFile(), username_claim, groups_claim});
    EXPECT_TRUE(a.ok()) << a.status().message();
    return a.ok() ? *a : nullptr;
  }

  // `aud` is raw JSON, so it can be a quoted string or a list, and `extra` must start with a
  // comma: `,"groups":5` ends up right after the "exp" number. An `exp_delta` of -10 gives a token
  // that expired ten seconds ago.
  std::string Claims(const std::string& extra, const std::string& aud = "\"my-client\"", int64_t exp_delta = 3600) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      base::clock::RealClock::Get().Now().time_since_epoch()).count();
    return R"({"iss":")" + hook.Base() + R"(","aud":)" + aud + R"(,"sub":"u1","iat":)" + std::to_string(now) +
           R"(,"exp":)" + std::to_string(now + exp_delta) + extra + "}";
  }

  // Asked without a Later, so a token that needs the issuer's keys waits for them on the calling
  // thread.
  authn::Response Check(const OIDCAuthenticator& a, const std::string& token) {
    return a.AuthenticateToken(endpoints::request::Context(), token);
  }
};

// A pass asked with a Later, as the authentication filter asks: the wait
// it asked for, started, and what it found handed to the pass asked again.
struct LaterPass {
  authn::Later later;
  std::shared_ptr<void> kept;
  std::shared_ptr<std::promise<std::shared_ptr<const void>>> resumed;
  const void* by = nullptr;

  // The old wait is cleared first, so a wait set afterwards was asked for by this very pass.
  // `found` and `found_by` stay, since they carry the result of the last wait into this pass.
  authn::Response Ask(const OIDCAuthenticator& a, std::string_view token) {
    later.wait = nullptr;
    later.wait_by = nullptr;
    authn::AskingLater asking(&later);
    return a.AuthenticateToken(endpoints::request::Context(), token);
  }
  // Starts the wait the last Ask asked for.
  void Start() {
    by = later.wait_by;
    // A promise can be fulfilled once and hands out its future once, so each wait gets a new one.
    // The callback shares its ownership and may therefore run after this object is gone.
    resumed = std::make_shared<std::promise<std::shared_ptr<const void>>>();
    // The returned handle has to be kept: dropping it gives up the wait, and the callback is then
    // not run.
    kept = later.wait([r = resumed](std::shared_ptr<const void> found) { r->set_value(std::move(found)); });
  }
  // Call at most once for each Start, as the future can be taken only once. On a time-out it
  // returns false and leaves `found` as it was.
  bool Resumed(std::chrono::seconds guard) {
    auto f = resumed->get_future();
    if (f.wait_for(guard) != std::future_status::ready) return false;
    later.found = f.get();
    // The result is marked with the authenticator that asked for the wait, so that another one in
    // a chain does not take it for its own.
    later.found_by = by;
    return true;
  }
};

TEST_F(OIDCTest, ValidTokenGivesIssuerPrefixedNameAndGroups) {
  ASSERT_TRUE(hook.ok());
  auto a = Make();
  ASSERT_TRUE(a);
  authn::Response r = Check(*a, issuer.Sign(Claims(R"(,"groups":["a","b"])")));
  ASSERT_TRUE(r.Succeeded()) << r.error.message();
  EXPECT_EQ(r.user->GetName(), hook.Base() + "#u1");
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"a", "b"}));

  // A plain string in the groups claim counts as a list of one.
  r = Check(*a, issuer.Sign(Claims(R"(,"groups":"single")")));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetGroups(), std::vector<std::string>{"single"});

  // A claim of the wrong type fails the whole token; the groups are not just left out.
  r = Check(*a, issuer.Sign(Claims(R"(,"groups":5)")));
  EXPECT_EQ(r.error.message(), "custom group claim contains invalid type: int64");
}

TEST_F(OIDCTest, RejectedTokens) {
  auto a = Make();
  ASSERT_TRUE(a);
  // Signs the same claims under the same key name "k1", so the key is found in the set and only
  // the signature check can refuse the token.
  Issuer stranger;
  struct Case {
    const char* label;
    std::string token;
  } cases[] = {
      {"not a jwt", "opaque-token"},
      {"wrong audience", issuer.Sign(Claims("", "\"someone-else\""))},
      {"audience list without us", issuer.Sign(Claims("", "[\"x\",\"y\"]"))},
      {"expired", issuer.Sign(Claims("", "\"my-client\"", -10))},
      {"foreign key", stranger.Sign(Claims(""))},
  };
  for (const Case& c : cases) {
    authn::Response r = Check(*a, c.token);
    // Both are checked because a response may also be neither accepted nor failed; a refused token
    // here must carry its reason.
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_FALSE(r.error.ok()) << c.label;
  }
  // The counterpart of the refused list: one matching entry among several audiences is enough.
  EXPECT_TRUE(Check(*a, issuer.Sign(Claims("", "[\"x\",\"my-client\"]"))).Succeeded());
}

// Each case breaks one condition. The string "true" is no boolean and is refused, and a verified
// flag without an address gives no name either.
TEST_F(OIDCTest, EmailClaimNeedsVerifiedEmail) {
  auto a = Make("email", "");
  ASSERT_TRUE(a);
  struct Case {
    std::string extra;
    std::string error;  // "" for success
  } cases[] = {
      {R"(,"email":"a@example.com","email_verified":true)", ""},
      {R"(,"email":"a@example.com")", "'email_verified' claim not present"},
      {R"(,"email":"a@example.com","email_verified":"true")", "malformed claim 'email_verified', expected boolean got string"},
      {R"(,"email":"a@example.com","email_verified":false)", "email not verified"},
      {R"(,"email_verified":true)", "cannot find \"email\" in JWT claims"},
  };
  for (const Case& c : cases) {
    authn::Response r = Check(*a, issuer.Sign(Claims(c.extra)));
    EXPECT_EQ(r.error.message(), c.error) << c.extra;
    if (c.error.empty()) {
      ASSERT_TRUE(r.Succeeded());
      // The address stands alone as the name, without the issuer and "#" that the "sub" claim
      // gets.
      EXPECT_EQ(r.user->GetName(), "a@example.com");
    }
  }
}

TEST_F(OIDCTest, UnreachableIssuerFailsAndIsTriedAgain) {
  // Set before the authenticator is made, so that the background fetch cannot succeed and leave a
  // provider behind.
  up = false;
  auto a = Make();
  ASSERT_TRUE(a);
  a->Close();  // the background attempt is over
  authn::Response r = Check(*a, issuer.Sign(Claims("")));
  EXPECT_TRUE(r.error.message().starts_with("fetch provider config: ")) << r.error.message();
  up = true;
  // The failure just seen is not remembered: with the issuer back, the next token fetches again
  // and passes.
  EXPECT_TRUE(Check(*a, issuer.Sign(Claims(""))).Succeeded());
}

// A token whose key the set lacks, asked with a Later once the interval
// passed, waits for the set fetched again from the loops, and is then
// authenticated from what that fetch brought.
TEST_F(OIDCTest, AKeyRefetchAskedWithALaterIsMadeFromTheLoops) {
  // Started at the real time because Claims stamps tokens with the real clock; from another start
  // they would look expired or not yet issued.
  base::clock::FakeClock clock(base::clock::RealClock::Get().Now());
  OIDCOptions o{hook.Base(), "my-client", hook.CAFile(), "sub", ""};
  o.Clock = &clock;
  auto a = New(o);
  ASSERT_TRUE(a.ok()) << a.status().message();
  // Brings in the set that holds only "k1". Its fetch time on the fake clock is where the refetch
  // interval starts.
  ASSERT_TRUE(Check(**a, issuer.Sign(Claims(""))).Succeeded());

  kid = "k2";
  const std::string rotated = issuer.Sign(Claims(""), "k2");
  LaterPass pass;
  // The clock has not moved since the set was fetched, so the unknown key name fails at once.
  // Otherwise tokens with made-up key names could cause a fetch each.
  authn::Response r = pass.Ask(**a, rotated);
  EXPECT_EQ(r.error.message(), "oidc: failed to verify signature");
  EXPECT_FALSE(pass.later.wait) << "a refetch asked for before its interval";

  // Ten seconds are enough for a new fetch of the key set to be allowed.
  clock.Step(std::chrono::seconds(10));
  r = pass.Ask(**a, rotated);
  ASSERT_TRUE(pass.later.wait) << "no wait asked for the key set";
  EXPECT_TRUE(!r.ok && r.error.ok()) << "a pass that must wait has no say: " << r.error.message();
  pass.Start();
  ASSERT_TRUE(pass.Resumed(std::chrono::seconds(60))) << "the refetch never ended";
  // The second pass finds "k2" in the newly published set, so it succeeds and asks for no further
  // wait.
  r = pass.Ask(**a, rotated);
  ASSERT_TRUE(r.Succeeded()) << r.error.message();
  EXPECT_EQ(r.user->GetName(), hook.Base() + "#u1");
  EXPECT_FALSE(pass.later.wait);
}

// Bad options are refused by New itself, so no authenticator comes into being.
TEST(OIDCConstructionTest, Refusals) {
  auto http = New({"http://issuer.example", "c", "", "sub", ""});
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.status().message(),
            "'oidc-issuer-url' (\"http://issuer.example\") has invalid scheme (\"http\"), require 'https'");
  EXPECT_EQ(New({"https://issuer.example", "c", "", "", ""}).status().message(), "no username claim provided");
  auto ca = New({"https://issuer.example", "c", "/nonexistent/ca.pem", "sub", ""});
  ASSERT_FALSE(ca.ok());
  EXPECT_TRUE(ca.status().message().starts_with("Failed to read the CA file: "));
}

// The issuer's discovery document is fetched through the environment's
// proxy, as every client of the process does.
TEST(OIDCConstructionTest, IssuerReachedThroughTheEnvironmentsProxy) {
  // The proxy settings are in place before New, whose background fetch may start at once, and are
  // undone only after the authenticator is destroyed.
  base::http::testing::RefusingProxy proxy;
  base::http::testing::ProxyEnvironment env(proxy);
  auto a = New({"https://issuer.example:8443", "c", "", "sub", ""});
  ASSERT_TRUE(a.ok()) << a.status().message();
  // A well-formed token needs the issuer's keys: they are fetched now.
  authn::Response r = (*a)->AuthenticateToken(endpoints::request::Context(), "eyJhbGciOiJFUzI1NiJ9.e30.c2ln");
  EXPECT_TRUE(r.error.message().starts_with("fetch provider config: ")) << r.error.message();
  // Needed before the loop, which would pass without checking anything if the proxy had seen no
  // call.
  ASSERT_FALSE(proxy.FirstLines().empty());
  for (const std::string& l : proxy.FirstLines()) EXPECT_EQ(l, "CONNECT issuer.example:8443 HTTP/1.1");
}

// One fetch runs at a time. Tokens that find one under way (here the
// first, in the background) wait for it and share its outcome: an issuer
// that stalls in the middle of its answer ends that fetch at its time-out,
// and every token behind it with that failure, not one more fetch each. The
// next token tries again.
TEST(OIDCStalledIssuerTest, TokensWaitingForAStalledFetchShareItsEndAtItsTimeOut) {
  t::StalledService issuer;
  ASSERT_TRUE(issuer.ok());
  base::clock::FakeClock clock;
  OIDCOptions o{issuer.Base(), "c", issuer.CAFile(), "sub", ""};
  o.Clock = &clock;
  auto a = New(o);
  ASSERT_TRUE(a.ok()) << a.status().message();
  auto check = [&] {
    // Each call blocks, so it gets a thread of its own. The future's destructor waits for that
    // thread, which is why the order of destruction below matters.
    return std::async(std::launch::async, [&] {
      return (*a)->AuthenticateToken(endpoints::request::Context(), "eyJhbGciOiJFUzI1NiJ9.e30.c2ln");
    });
  };
  const std::string stalled = "fetch provider config: " + issuer.Base() +
                              "/.well-known/openid-configuration: no answer within the time-out";
  std::vector<std::future<authn::Response>> tokens;
  // Destroyed first: a stalled fetch ends before the tokens and the
  // authenticator wait for it.
  struct Releaser {
    t::StalledService& s;
    ~Releaser() { s.Release(); }
  } releaser{issuer};

  // Once the issuer has the background call, the tokens that follow are sure to find a fetch under
  // way and not to start one.
  ASSERT_TRUE(issuer.CallsWithin(1, std::chrono::seconds(60)));
  tokens.push_back(check());
  tokens.push_back(check());
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both tokens must be waiting before the clock moves; one that came after the failure would
  // start a second fetch and spoil the count of calls.
  while ((*a)->FetchWaitersForTest() < 2 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ((*a)->FetchWaitersForTest(), 2) << "the tokens do not wait for the fetch under way";
  // The time-out must be set on the fake clock before the step. Set afterwards, it would count
  // from the new time and not be reached.
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60))) << "the fetch has no time-out";
  for (auto& f : tokens) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  clock.Step(std::chrono::seconds(30));
  for (auto& f : tokens) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a token still waits";
    authn::Response r = f.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message(), stalled);
  }
  EXPECT_EQ(issuer.Calls(), 1) << "a waiting token fetched on its own";

  // A failed fetch is tried again by the next token, under the same bound.
  tokens.clear();
  tokens.push_back(check());
  // The second call at the issuer shows that the new token started its own fetch and did not reuse
  // the old failure.
  ASSERT_TRUE(issuer.CallsWithin(2, std::chrono::seconds(60)));
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60)));
  clock.Step(std::chrono::seconds(30));
  ASSERT_EQ(tokens[0].wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(tokens[0].get().error.message(), stalled);
}

// Asked with a Later, tokens behind a stalled issuer return at once and
// wait holding no thread: those that find the background fetch under way
// are resumed with its failure at its time-out, and the next one's wait
// starts a fetch from the loops, bounded by the same time-out.
TEST(OIDCStalledIssuerTest, TokensAskedWithALaterWaitForTheIssuerHoldingNoThread) {
  t::StalledService issuer;
  ASSERT_TRUE(issuer.ok());
  base::clock::FakeClock clock;
  OIDCOptions o{issuer.Base(), "c", issuer.CAFile(), "sub", ""};
  o.Clock = &clock;
  auto a = New(o);
  ASSERT_TRUE(a.ok()) << a.status().message();
  const std::string token = "eyJhbGciOiJFUzI1NiJ9.e30.c2ln";
  const std::string stalled = "fetch provider config: " + issuer.Base() +
                              "/.well-known/openid-configuration: no answer within the time-out";
  struct Releaser {
    t::StalledService& s;
    ~Releaser() { s.Release(); }
  } releaser{issuer};
  ASSERT_TRUE(issuer.CallsWithin(1, std::chrono::seconds(60)));

  LaterPass passes[2];
  // Both passes run on the test's own thread, one after the other, which works only because Ask
  // returns without waiting.
  for (LaterPass& p : passes) {
    authn::Response r = p.Ask(**a, token);
    EXPECT_TRUE(!r.ok && r.error.ok()) << r.error.message();
    ASSERT_TRUE(p.later.wait) << "the token waits on its thread";
    EXPECT_EQ(p.later.wait_by, a->get());
    p.Start();
  }
  // Waiters that hold no thread count here too, so both have joined the background fetch.
  EXPECT_EQ((*a)->FetchWaitersForTest(), 2);
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60)));
  clock.Step(std::chrono::seconds(30));
  for (LaterPass& p : passes) {
    ASSERT_TRUE(p.Resumed(std::chrono::seconds(60))) << "a waiting token was never resumed";
    // Asked again, the pass reports the failure it was resumed with and asks for no second wait,
    // so a dead issuer cannot keep a request going round.
    authn::Response r = p.Ask(**a, token);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message(), stalled);
    EXPECT_FALSE(p.later.wait);
  }
  EXPECT_EQ(issuer.Calls(), 1) << "a waiting token fetched on its own";

  // The next token's wait fetches from the loops; a request whose answer
  // ended (its waiter dropped) is not resumed.
  LaterPass next, gone;
  // The background fetch has failed and left no provider, so this pass asks for a wait, and
  // starting that wait begins the second fetch.
  ASSERT_FALSE(next.Ask(**a, token).ok);
  next.Start();
  ASSERT_TRUE(issuer.CallsWithin(2, std::chrono::seconds(60)));
  ASSERT_FALSE(gone.Ask(**a, token).ok);
  gone.Start();
  EXPECT_EQ((*a)->FetchWaitersForTest(), 2);
  // Dropping the handle takes the waiter out of the count at once, while the fetch goes on for the
  // one still waiting.
  gone.kept.reset();
  EXPECT_EQ((*a)->FetchWaitersForTest(), 1);
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60))) << "the fetch has no time-out";
  clock.Step(std::chrono::seconds(30));
  ASSERT_TRUE(next.Resumed(std::chrono::seconds(60))) << "the loops' fetch never ended";
  EXPECT_EQ(next.Ask(**a, token).error.message(), stalled);
  // Looked at only after the other waiter was resumed, when the fetch has ended; the dropped one
  // was still not called.
  auto dropped = gone.resumed->get_future();
  EXPECT_NE(dropped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(issuer.Calls(), 2);
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
