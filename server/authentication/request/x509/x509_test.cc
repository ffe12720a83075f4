/*
 * Exercises the client-certificate authenticator with chains minted in memory by a test CA and
 * placed on a request's connection. Three outcomes are told apart throughout: a user, an error
 * when a presented chain fails verification, and neither of them (ok false, error ok) when the
 * request has nothing to say about identity. Later tests reuse one authenticator and move a fake
 * clock, to show how long a kept verification stands. The last test sends certificates through a
 * real TLS handshake instead of building the request by hand.
 */
#include "server/authentication/request/x509/x509.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http/peer_certs.h"
#include "base/http/test_util.h"
#include "server/authentication/testing/certs.h"

namespace unicorv::server::authentication::request::x509 {
namespace {

namespace t = authentication::testing;
using authenticator::Response;

// Members are initialised in declaration order: root must come before inter, which it signs, and
// before opts, which reads its PEM. GoogleTest builds a new fixture for each test, so a test may
// change opts without affecting the others.
class X509Test : public ::testing::Test {
 protected:
  t::Issued root = t::NewCA("root");
  t::Issued inter = t::Issue(root, "intermediate", {}, "", /*is_ca=*/true);
  t::Issued other_root = t::NewCA("other");
  // Only root is a trust anchor; inter has to travel in the chain, and other_root is unknown to
  // the authenticator.
  VerifyOptions opts = *OptionsFromPEM(root.pem);

  // Builds a new authenticator from opts as they stand at the call, so a test that replaces the
  // clock must do it before calling this.
  Response Auth(const std::vector<const t::Issued*>& chain) {
    base::http::ServerRequest req = t::RequestWithChain(chain);
    return New(opts, CommonNameUserConversion())->AuthenticateRequest(endpoints::request::Context(), req);
  }
};

TEST_F(X509Test, CommonNameAndOrganisationsBecomeTheUser) {
  t::Issued leaf = t::Issue(root, "alice", {"system:masters", "devs"});
  Response r = Auth({&leaf});
  ASSERT_TRUE(r.Succeeded()) << r.error.message();
  EXPECT_EQ(r.user->GetName(), "alice");
  // The comparison is ordered: groups must come out in the order the organisations were given to
  // Issue.
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"system:masters", "devs"}));
  EXPECT_EQ(r.user->GetUID(), "");
}

TEST_F(X509Test, VerificationCases) {
  t::Issued via_inter = t::Issue(inter, "bob");
  t::Issued no_cn = t::Issue(root, "");
  t::Issued server_only = t::Issue(root, "srv", {}, "serverAuth");
  t::Issued foreign = t::Issue(other_root, "mallory");

  Response r = Auth({&via_inter, &inter});  // the CA file holds only the root
  ASSERT_TRUE(r.Succeeded()) << r.error.message();
  EXPECT_EQ(r.user->GetName(), "bob");

  // Root did not sign this leaf itself, so without inter there is no path from it to a trusted
  // certificate.
  r = Auth({&via_inter});  // intermediate missing
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.ok());

  // The chain itself is good but its empty common name yields no user. That is reported as no
  // answer, not as an error.
  r = Auth({&no_cn});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.ok());

  r = Auth({&server_only});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.ok()) << "server-only key usage must fail verification";

  r = Auth({&foreign});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.ok());

  // A TLS connection on which the client presented no certificate is no error either.
  r = Auth({});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.ok());
}

// Extended key usages, where a certificate of the chain names any, must
// allow client authentication.
TEST_F(X509Test, ExtendedKeyUsages) {
  const struct {
    const char* usages;
    bool accepted;
  } cases[] = {
      {"", true},
      {"clientAuth", true},
      {"serverAuth,clientAuth", true},
      {"anyExtendedKeyUsage", true},
      {"serverAuth", false},
      {"codeSigning,emailProtection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usages);
    t::Issued leaf = t::Issue(root, "eve", {}, c.usages);
    Response r = Auth({&leaf});
    EXPECT_EQ(r.Succeeded(), c.accepted) << r.error.message();
    if (!c.accepted) {
      // Checking the reason keeps a chain refused for some other cause from passing as a key usage
      // refusal.
      EXPECT_NE(r.error.message().find("incompatible key usage"), std::string::npos) << r.error.message();
    }
  }
  // An intermediate's usages bind the leaves below it.
  t::Issued server_ca = t::Issue(root, "server-ca", {}, "serverAuth", /*is_ca=*/true);
  // Issue gives this leaf clientAuth by default, so its own usages would pass; the refusal comes
  // from server_ca's serverAuth.
  t::Issued below = t::Issue(server_ca, "eve");
  EXPECT_FALSE(Auth({&below, &server_ca}).Succeeded());
}

TEST_F(X509Test, ExpiredCertificateFailsAtTheClocksTime) {
  t::Issued leaf = t::Issue(root, "alice");
  // 24 * 400 hours is 400 days from now, beyond the end of the leaf's validity. Starting from the
  // real time matters because the certificates were made a moment ago.
  base::clock::FakeClock later(base::clock::RealClock::Get().Now() + std::chrono::hours(24 * 400));
  opts.clock = &later;
  Response r = Auth({&leaf});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.ok());
}

// One authenticator sees the same chain again and again (a connection's
// requests): the kept verification answers the same user, and stops
// standing once the clock passes the certificate's end.
TEST_F(X509Test, RepeatedChainKeepsItsUserUntilTheCertificateExpires) {
  t::Issued leaf = t::Issue(root, "alice", {"devs"});
  // Declared before auth, and so destroyed after it: opts carries only a pointer to the clock.
  base::clock::FakeClock clock(base::clock::RealClock::Get().Now());
  opts.clock = &clock;
  auto auth = New(opts, CommonNameUserConversion());
  base::http::ServerRequest req = t::RequestWithChain({&leaf});
  // The first round has to verify the chain; the next two present the same request and must give
  // the same name and groups.
  for (int i = 0; i < 3; ++i) {
    Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
    ASSERT_TRUE(r.Succeeded()) << "request " << i << ": " << r.error.message();
    EXPECT_EQ(r.user->GetName(), "alice");
    EXPECT_EQ(r.user->GetGroups(), std::vector<std::string>{"devs"});
  }
  // The authenticator and request stay the same and only the time moves, so a failure here shows
  // that the kept result is held to the validity period too.
  clock.SetTime(clock.Now() + std::chrono::hours(24 * 400));
  Response late = auth->AuthenticateRequest(endpoints::request::Context(), req);
  EXPECT_FALSE(late.ok);
  EXPECT_FALSE(late.error.ok());
  // Another chain on the same thread is verified on its own.
  t::Issued stranger = t::Issue(other_root, "mallory");
  base::http::ServerRequest other = t::RequestWithChain({&stranger});
  EXPECT_FALSE(auth->AuthenticateRequest(endpoints::request::Context(), other).ok);
}

// A connection's first request verifies the certificates its handshake
// decoded and keeps the outcome on the connection: its later requests, on
// any handler thread, read it; none decodes the bytes (shown with bytes
// that would not decode), until the clock passes the certificate's end.
TEST_F(X509Test, AConnectionKeepsItsVerificationForItsRequestsOnEveryThread) {
  t::Issued leaf = t::Issue(root, "alice", {"devs"});
  base::clock::FakeClock clock(base::clock::RealClock::Get().Now());
  opts.clock = &clock;
  auto auth = New(opts, CommonNameUserConversion());
  base::http::ServerRequest first = t::RequestWithChain({&leaf});
  auto decoded = std::make_shared<std::vector<base::tls::Cert>>();
  // The real bytes are parsed here, before they are overwritten below; the order of these steps
  // matters.
  decoded->push_back(*base::tls::ParseCertDER(first.conn.peer_cert_chain.front()));
  first.conn.memo = std::make_shared<base::http::ConnMemo>();
  first.conn.memo->Keep(base::http::kPeerCertsKey, decoded);
  // From here on the bytes cannot yield a certificate, so the success that follows must come from
  // the decoded ones in the memo.
  first.conn.peer_cert_chain = {"not a certificate"};
  Response r = auth->AuthenticateRequest(endpoints::request::Context(), first);
  ASSERT_TRUE(r.Succeeded()) << r.error.message();

  // Copying the request shares the connection's memo through its shared pointer. The second copy
  // has its memo removed and is left with only the undecodable bytes.
  base::http::ServerRequest later = first;
  base::http::ServerRequest elsewhere = later;
  elsewhere.conn.memo = nullptr;
  Response on_conn, without;
  // A new thread has no per-thread state from the first call, so only the connection's memo can
  // supply the answer. Joining before the checks makes both results safe to read.
  std::thread([&] {
    on_conn = auth->AuthenticateRequest(endpoints::request::Context(), later);
    without = auth->AuthenticateRequest(endpoints::request::Context(), elsewhere);
  }).join();
  ASSERT_TRUE(on_conn.Succeeded()) << on_conn.error.message();
  EXPECT_EQ(on_conn.user->GetName(), "alice");
  EXPECT_FALSE(without.ok) << "bytes that do not decode are no chain";

  clock.SetTime(clock.Now() + std::chrono::hours(24 * 400));
  EXPECT_FALSE(auth->AuthenticateRequest(endpoints::request::Context(), later).ok);
}

TEST_F(X509Test, VerifierChecksAllowedNamesAndRejectHookRunsOnEveryFailure) {
  // This inner authenticator ignores the request and names a fixed user, so seeing "from-headers"
  // proves the verifier handed over to it instead of using the certificate's name.
  auto inner = authenticator::MakeRequestFunc([](const endpoints::request::Context&,
                                                 base::http::ServerRequest&) {
    return Response::Authenticated(user::MakeInfo("from-headers", "", std::vector<std::string>{}));
  });
  int rejected = 0;
  auto verifier = NewVerifier(opts, inner, {"front-proxy"},
                              [&](base::http::ServerRequest&) { ++rejected; });
  t::Issued proxy = t::Issue(root, "front-proxy");
  // Signed by the trusted root, so verification passes and only the list of allowed names can
  // refuse it.
  t::Issued stranger = t::Issue(root, "stranger");

  base::http::ServerRequest req = t::RequestWithChain({&proxy});
  Response r = verifier->AuthenticateRequest(endpoints::request::Context(), req);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "from-headers");
  EXPECT_EQ(rejected, 0);

  req = t::RequestWithChain({&stranger});
  r = verifier->AuthenticateRequest(endpoints::request::Context(), req);
  EXPECT_EQ(r.error.message(), "x509: subject with cn=stranger is not allowed");
  EXPECT_EQ(rejected, 1);

  // No certificate at all gives no error, yet the hook still runs and the count goes from 1 to 2.
  base::http::ServerRequest plain;
  r = verifier->AuthenticateRequest(endpoints::request::Context(), plain);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(rejected, 2);
}

}  // namespace
}  // namespace unicorv::server::authentication::request::x509

namespace unicorv::server::authentication::request::x509 {
namespace {

// Over a real TLS connection: the chain the client sent reaches the
// authenticator through the connection, verified or not at the handshake.
TEST(X509OverTlsTest, ClientCertificateFromTheConnection) {
  base::http::testing::TestPki pki;
  auto opts = OptionsFromFile(pki.ca.cert_file);
  ASSERT_TRUE(opts.ok()) << opts.status().message();
  auto auth = New(*opts, CommonNameUserConversion());
  base::http::ServerOptions so;
  // The server asks for a client certificate without demanding a valid one, so a client with none,
  // or with one from a stranger, still completes the handshake and the authenticator decides.
  so.tls = pki.ServerFiles(/*client_auth=*/false);
  so.tls->request_client_cert = true;
  // The handler uses auth by reference; auth is declared earlier, so it outlives the server.
  base::http::testing::TestServer ts(
      [&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        authenticator::Response res = auth->AuthenticateRequest(endpoints::request::Context(), r);
        std::string who = res.Succeeded() ? res.user->GetName() : (res.error.ok() ? "none" : "error");
        (void)w.Send(base::http::PlainError(200, who));
      },
      so);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  // A null leaf makes a client that presents no certificate. The expected bodies end in a newline
  // that the handler's text lacks: "client-a" arrives as "client-a\n".
  struct Case {
    const base::http::testing::KeyCert* leaf;
    const char* want;
  } cases[] = {{&pki.client, "client-a\n"}, {nullptr, "none\n"}, {&pki.stranger, "error\n"}};
  for (const Case& c : cases) {
    base::http::ClientOptions co;
    co.tls = pki.ClientFiles(c.leaf);
    base::http::Client client(co);
    auto res = client.Do(ts.Url("/", true), base::http::Request{base::http::bh::verb::get, "/", 11});
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    EXPECT_EQ(res->body(), c.want);
  }
}

}  // namespace
}  // namespace unicorv::server::authentication::request::x509
