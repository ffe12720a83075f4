/*
 * Checks how a client's settings become a working HTTP sender: TLS trust and certificates,
 * credential headers, settings refused at build time, sharing of senders, debug tracing and the
 * choice of proxy. The end-to-end tests start a Recorder, build a sender from a Config that trusts
 * its CA, send with Get and then read what the server saw through Last. The wrapper tests use no
 * network: a Fake sits underneath and keeps the request that reached it. Environment variables
 * belong to the whole process, so the tests that set them put them back or unset them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "client/rest/round_trippers.h"
#include "client/rest/http2_transport.h"
#include "client/rest/transport.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::rest {
namespace {

using base::http::testing::TestPki;
using base::http::testing::TestServer;
namespace bh = base::http::bh;

// What the server saw of one request: the client certificate's common names
// and every header.
struct Seen {
  std::vector<std::string> peer_names;
  std::multimap<std::string, std::string> headers;
  // Compares names byte for byte, so ask with the spelling that was sent. Equal keys of a multimap
  // keep their insertion order, so repeated headers come back in the order the server listed them.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

// A loopback HTTPS server that requires a client certificate of the test CA.
class Recorder {
 public:
  Recorder()
      : server_(
            [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
              Seen s;
              s.peer_names = r.conn.peer_cert_common_names;
              for (const auto& f : r.msg) s.headers.emplace(std::string(f.name_string()), std::string(f.value()));
              {
                // Recorded before the answer goes out, so once Get has returned, Last() already
                // includes that request. The lock is needed because the handler need not run on
                // the test's thread.
                base::MutexLock l(mu_);
                seen_.push_back(std::move(s));
              }
              base::http::Response res{bh::status::ok, 11};
              res.set("X-Answer", "yes");
              res.body() = "ok";
              (void)w.Send(std::move(res));
            },
            ServerOptions()) {}

  std::string Url() const { return server_.Url("/apis/g/v1/boxes", true); }
  const base::Status& error() const { return server_.error; }
  // Hands out a copy made under the lock, so a later request cannot change what a test is looking
  // at. With no request yet, it is an empty Seen.
  Seen Last() {
    base::MutexLock l(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  // Must stay declared above server_: ServerOptions() reads its files while server_ is being
  // constructed.
  TestPki pki;

 private:
  base::http::ServerOptions ServerOptions() { return {.tls = pki.ServerFiles(/*client_auth=*/true)}; }
  base::Mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so that the handler's lock and list exist before the server starts, and are
  // destroyed only after it is gone.
  TestServer server_;
};

// Sends one GET, drains and drops the body, and returns the HTTP status. A failed connection or
// handshake comes back as an error, which callers turn into 0 with value_or(0) so that a
// comparison with 200 fails.
base::Result<int> Get(HTTPClient& c, const std::string& url, Header h = {}) {
  HTTPRequest req{.method = "GET", .url = url, .header = std::move(h)};
  UNICORV_ASSIGN_OR_RETURN(HTTPResponse res, c.Do(req));
  (void)ReadAll(*res.body);
  return res.status;
}

// The settings that reach the Recorder successfully. Tests start from these and change one thing,
// so a different outcome can be put down to that change.
Config WithClientCert(const TestPki& pki) {
  Config c;
  c.CAFile = pki.ca.cert_file;
  c.CertFile = pki.client.cert_file;
  c.KeyFile = pki.client.key_file;
  return c;
}

TEST(Transport, ServerSeesCertificateTokenAgentAndImpersonation) {
  Recorder rec;
  ASSERT_TRUE(rec.error().ok()) << rec.error().ToString();
  Config c = WithClientCert(rec.pki);
  c.BearerToken = "tok-123";
  c.UserAgent = "boxer/1.0";
  // Lists fan out into repeated headers: two groups give two Impersonate-Group lines, and the one
  // extra key "Scopes" with two values gives two Impersonate-Extra-Scopes lines.
  c.Impersonate = {.UserName = "alice", .Groups = {"g1", "g2"}, .Extra = {{"Scopes", {"view", "edit"}}}};
  auto rt = TransportFor(c);
  ASSERT_TRUE(rt.ok()) << rt.status().ToString();
  ASSERT_EQ(Get(**rt, rec.Url()).value_or(0), 200);
  Seen s = rec.Last();
  EXPECT_EQ(s.peer_names, std::vector<std::string>{"client-a"});
  EXPECT_EQ(s.Values("Authorization"), std::vector<std::string>{"Bearer tok-123"});
  EXPECT_EQ(s.Values("User-Agent"), std::vector<std::string>{"boxer/1.0"});
  EXPECT_EQ(s.Values("Impersonate-User"), std::vector<std::string>{"alice"});
  EXPECT_EQ(s.Values("Impersonate-Group"), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(s.Values("Impersonate-Extra-Scopes"), (std::vector<std::string>{"view", "edit"}));

  // The caller's own Authorization, agent and impersonation stay as sent.
  Header own;
  own.Set("Authorization", "Bearer mine");
  own.Set("User-Agent", "me");
  own.Set("Impersonate-User", "bob");
  ASSERT_EQ(Get(**rt, rec.Url(), own).value_or(0), 200);
  s = rec.Last();
  EXPECT_EQ(s.Values("Authorization"), std::vector<std::string>{"Bearer mine"});
  EXPECT_EQ(s.Values("User-Agent"), std::vector<std::string>{"me"});
  EXPECT_EQ(s.Values("Impersonate-User"), std::vector<std::string>{"bob"});
  // Impersonation is left alone as a whole once the caller names a user: g1 and g2 from the Config
  // are not added to bob, who would otherwise be sent with alice's groups.
  EXPECT_TRUE(s.Values("Impersonate-Group").empty());
}

TEST(Transport, BasicAuthFromPemDataThroughTheRestClient) {
  Recorder rec;
  ASSERT_TRUE(rec.error().ok()) << rec.error().ToString();
  Config c;
  c.Host = "https://" + rec.Url().substr(8, rec.Url().find('/', 8) - 8);
  c.APIPath = "/apis";
  // The PEM contents go in place of paths here, so this covers the in-memory form of all three TLS
  // inputs.
  c.CAData = *base::ReadFile(rec.pki.ca.cert_file);
  c.CertData = *base::ReadFile(rec.pki.client.cert_file);
  c.KeyData = *base::ReadFile(rec.pki.client.key_file);
  c.Username = "ann";
  // Basic authentication splits at the first colon only, so a colon or a space inside the password
  // must come through unchanged.
  c.Password = "pw:with colon";
  c.Impersonate.Groups = {"only-group"};
  // The codec factory is given a plain pointer to the scheme, so the scheme is static to outlive
  // everything that may hold the factory.
  static machinery::runtime::Scheme scheme;
  c.NegotiatedSerializer = std::make_shared<machinery::runtime::serializer::CodecFactory>(&scheme);
  auto client = UnversionedRESTClientFor(c);
  ASSERT_TRUE(client.ok()) << client.status().ToString();
  auto [body, err] = (*client)->Get().AbsPath({"/apis/g/v1/boxes"}).DoRaw();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, "ok");
  Seen s = rec.Last();
  EXPECT_EQ(s.peer_names, std::vector<std::string>{"client-a"});
  // base64("ann:pw:with colon")
  EXPECT_EQ(s.Values("Authorization"), std::vector<std::string>{"Basic YW5uOnB3OndpdGggY29sb24="});
  // Groups without a user name still send an empty user header.
  EXPECT_EQ(s.Values("Impersonate-User"), std::vector<std::string>{""});
  EXPECT_EQ(s.Values("Impersonate-Group"), std::vector<std::string>{"only-group"});
}

// Every case still builds a sender; the refusal shows only when a request is sent. The CA data
// cases leave the correct CAFile in place, so they also show that data takes precedence over the
// file.
TEST(Transport, WrongTrustOrMissingCertificateIsRefused) {
  Recorder rec;
  ASSERT_TRUE(rec.error().ok()) << rec.error().ToString();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  } cases[] = {
      {"other CA file", [&](Config& c) { c.CAFile = rec.pki.other_ca.cert_file; }},
      {"other CA data", [&](Config& c) { c.CAData = *base::ReadFile(rec.pki.other_ca.cert_file); }},
      // CA data without any certificate trusts nothing, not the system roots.
      {"CA data without certificates", [&](Config& c) { c.CAData = "no pem here"; }},
      {"no client certificate",
       [&](Config& c) {
         // Certificate and key go together: clearing just one would leave half a pair instead of a
         // client without a certificate.
         c.CertFile.clear();
         c.KeyFile.clear();
       }},
      {"server name the certificate lacks", [](Config& c) { c.ServerName = "elsewhere.example"; }},
      {"client certificate of another CA",
       [&](Config& c) {
         // The stranger's certificate and key match each other, so construction succeeds and it is
         // the server that turns the client away.
         c.CertFile = rec.pki.stranger.cert_file;
         c.KeyFile = rec.pki.stranger.key_file;
       }},
  };
  for (const auto& tc : cases) {
    Config c = WithClientCert(rec.pki);
    tc.change(c);
    auto rt = TransportFor(c);
    ASSERT_TRUE(rt.ok()) << tc.name << ": " << rt.status().ToString();
    EXPECT_FALSE(Get(**rt, rec.Url()).ok()) << tc.name;
  }
}

// A CA file that holds nothing is a CA given: it trusts no server, and the
// system's roots (here pointed at the test CA) do not stand in for it.
TEST(Transport, EmptyCAFileTrustsNoServer) {
  Recorder rec;
  ASSERT_TRUE(rec.error().ok()) << rec.error().ToString();
  std::string empty = (rec.pki.dir / "empty-ca.crt").string();
  ASSERT_TRUE(base::WriteFileAtomic(empty, "", 0644).ok());
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because a later setenv may invalidate the pointer getenv returned. The optional keeps
  // "was unset" apart from "was empty", which decides below between setenv and unsetenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", rec.pki.ca.cert_file.c_str(), 1);
  // The control case: with no CA given, the system's roots are used, and these now hold the test
  // CA. Without its success, the other sender's failure would prove nothing about the empty file.
  Config system_roots = WithClientCert(rec.pki);
  system_roots.CAFile.clear();
  Config empty_file = WithClientCert(rec.pki);
  empty_file.CAFile = empty;
  auto by_roots = TransportFor(system_roots);
  auto by_empty = TransportFor(empty_file);
  ASSERT_TRUE(by_roots.ok() && by_empty.ok());
  // Both requests run while the variable is still set, so the result does not depend on whether
  // roots are loaded at construction or at the handshake.
  auto roots_got = Get(**by_roots, rec.Url());
  auto empty_got = Get(**by_empty, rec.Url());
  // Put back before the two results are checked, since a failing ASSERT leaves the test at once.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(roots_got.ok()) << roots_got.status().ToString();  // the fixture's roots do reach the server
  EXPECT_FALSE(empty_got.ok());
}

TEST(Transport, ServerNameAndInsecureAreHonoured) {
  Recorder rec;
  ASSERT_TRUE(rec.error().ok()) << rec.error().ToString();
  Config named = WithClientCert(rec.pki);
  named.ServerName = "localhost";  // the URL says 127.0.0.1; the certificate names both
  Config insecure = WithClientCert(rec.pki);
  // A CA together with the insecure flag is refused at construction, as ConstructionRefusals
  // shows, so the CA has to go first.
  insecure.CAFile.clear();
  insecure.Insecure = true;
  for (const Config* c : {&named, &insecure}) {
    auto rt = TransportFor(*c);
    ASSERT_TRUE(rt.ok()) << rt.status().ToString();
    EXPECT_EQ(Get(**rt, rec.Url()).value_or(0), 200);
    // Not verifying the server does not stop the client from presenting its own certificate.
    EXPECT_EQ(rec.Last().peer_names, std::vector<std::string>{"client-a"});
  }
}

// These settings must fail in TransportFor itself, before any connection, so key files are enough
// and no server is started.
TEST(Transport, ConstructionRefusals) {
  TestPki pki;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // part of the message
  } cases[] = {
      {"CA and insecure", [](Config& c) { c.Insecure = true; },
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"own transport with TLS", [](Config& c) { c.Transport = DefaultHTTPClient(); },
       "using a custom transport with TLS certificate options or the insecure flag is not allowed"},
      {"basic and bearer",
       [](Config& c) {
         c.Username = "u";
         c.BearerToken = "t";
       },
       "username/password or bearer token may be set, but not both"},
      {"key of another certificate", [&](Config& c) { c.KeyFile = pki.stranger.key_file; }, "does not match"},
      {"missing CA file", [&](Config& c) { c.CAFile = (pki.dir / "absent.crt").string(); }, "absent.crt"},
      {"token with a line break", [](Config& c) { c.BearerToken = "abc\r\nX-Evil: 1"; }, "the bearer token"},
      {"agent with a line break", [](Config& c) { c.UserAgent = "a\nb"; }, "the user agent"},
      {"extra value with a line break", [](Config& c) { c.Impersonate.Extra = {{"k", {"v\n"}}}; },
       "an impersonation extra value"},
      {"extra key not a token", [](Config& c) { c.Impersonate.Extra = {{"bad key:", {"v"}}}; },
       "not a valid header name"},
  };
  for (const auto& tc : cases) {
    // The starting Config already holds a CA and a client pair, which is why setting only Insecure
    // or only Transport is enough to cause a conflict.
    Config c = WithClientCert(pki);
    tc.change(c);
    auto rt = TransportFor(c);
    ASSERT_FALSE(rt.ok()) << tc.name;
    EXPECT_NE(rt.status().message().find(tc.want), std::string::npos) << tc.name << ": " << rt.status().message();
    // "abc" begins the token of the line-break case. An error may say which setting is bad but
    // must not quote a credential.
    EXPECT_EQ(rt.status().message().find("abc"), std::string::npos) << "the token leaked: " << tc.name;
  }
}

TEST(Transport, CacheIsKeyedByFileContents) {
  TestPki pki;
  std::string copy = (pki.dir / "ca-copy.crt").string();
  // Same bytes under another path, so a cache keyed by path would give two senders and one keyed
  // by contents gives one.
  std::filesystem::copy_file(pki.ca.cert_file, copy);
  TransportConfig a{.TLS = {.CAFile = pki.ca.cert_file}};
  TransportConfig b{.TLS = {.CAFile = copy}};
  auto ra = NewTransport(a), rb = NewTransport(b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(*ra, *rb);  // same bytes, one sender
  // Only the file changes; b still names the same path. A different sender below therefore means
  // that NewTransport read the file again.
  ASSERT_TRUE(base::WriteFileAtomic(copy, *base::ReadFile(pki.other_ca.cert_file), 0644).ok());
  auto again = NewTransport(b);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *ra);  // a renewed file makes a new sender
  // The server name takes part in the key, because senders that verify different names must not be
  // shared even when their CA is the same.
  TransportConfig named{.TLS = {.ServerName = "other", .CAFile = pki.ca.cert_file}};
  EXPECT_NE(*NewTransport(named), *ra);
  // Bytes given win over a file, which is then not read.
  TransportConfig given{.TLS = {.CAFile = (pki.dir / "absent.crt").string(),
                                .CAData = *base::ReadFile(pki.ca.cert_file)}};
  auto rg = NewTransport(given);
  ASSERT_TRUE(rg.ok()) << rg.status().message();
  // Bytes given directly and a file with the same contents lead to the same cache entry.
  EXPECT_EQ(*rg, *ra);
  // Nothing to set: the process's default sender itself.
  EXPECT_EQ(*NewTransport(TransportConfig{}), DefaultHTTPClient());
}

// Answers 200 with a header and keeps the last request.
class Fake final : public HTTPClient {
 public:
  // Keeps a copy of the request as it arrives at the bottom of the chain, which shows what the
  // wrappers above added.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    last = req;
    HTTPResponse res;
    res.status = 200;
    res.header.Set("X-Answer", "yes");
    return res;
  }
  HTTPRequest last;
};

TEST(Wrappers, OwnTransportGetsBearerAndCallerRequestStaysUntouched) {
  auto fake = std::make_shared<Fake>();
  // A bearer token is allowed beside an own transport, unlike TLS settings: it is only a header,
  // which a wrapper can add above any sender.
  TransportConfig c{.BearerToken = "t0k", .Transport = fake};
  auto rt = NewTransport(c);
  ASSERT_TRUE(rt.ok()) << rt.status().ToString();
  HTTPRequest req{.method = "GET", .url = "http://127.0.0.1/x"};
  ASSERT_TRUE((*rt)->Do(req).ok());
  EXPECT_EQ(fake->last.header.Get("Authorization"), "Bearer t0k");
  // The wrapper must add the header to a copy, so a caller can reuse its request without carrying
  // credentials it never set.
  EXPECT_FALSE(req.header.Has("Authorization"));
  auto* w = dynamic_cast<RoundTripperWrapper*>(rt->get());
  ASSERT_NE(w, nullptr);
  // The first unwrapping already gives the fake, so the token adds exactly one layer here.
  EXPECT_EQ(w->WrappedRoundTripper().get(), fake.get());
}

TEST(Wrappers, AuthProxyHeadersReplaceClientSuppliedOnes) {
  Header h;
  h.Set("X-Remote-User", "mallory");
  h.Add("X-Remote-Group", "admins");
  // Lower case on purpose: removal has to ignore case, or this value would remain beside the new
  // one.
  h.Set("x-remote-extra-scopes", "all");
  // No new extra replaces this key. It must still vanish, so everything under the extra prefix is
  // cleared, not just the names about to be set; a leftover would pass for something the proxy
  // asserted.
  h.Set("X-Remote-Extra-Other", "x");
  h.Set("Accept", "json");
  SetAuthProxyHeaders(h, "alice", {"a", "b"}, {{"Scopes", {"view"}}});
  std::map<std::string, std::vector<std::string>> want = {
      {"Accept", {"json"}},
      {"X-Remote-User", {"alice"}},
      {"X-Remote-Group", {"a", "b"}},
      {"X-Remote-Extra-Scopes", {"view"}},
  };
  // Compares the complete header map, so a leftover fails the test, and so does losing the
  // unrelated Accept.
  EXPECT_EQ(h.fields(), want);
}

TEST(Wrappers, DebugTraceMasksCredentialsAtEveryLevel) {
  auto fake = std::make_shared<Fake>();
  HTTPRequest req{.method = "GET", .url = "https://h/x"};
  req.header.Set("Authorization", "Bearer sekrit-token");
  req.header.Set("Accept", "a/b");
  // Detail grows with the level: nothing at 5, one summary line at 6, request headers from 7,
  // response headers at 8. At 9 a single curl command takes the place of the request lines, and
  // the response headers stay.
  struct Case {
    int verbosity;
    // Prefixes, because the summary lines go on with a duration that differs from run to run.
    std::vector<std::string> want_prefixes;  // the lines in order, by prefix
  } cases[] = {
      {9, {"curl -k -v -XGET  -H \"Accept: a/b\" -H \"Authorization: Bearer <masked>\" https://h/x",
           "GET https://h/x 200 OK in ", "Response Headers:", "    X-Answer: yes"}},
      {8, {"GET https://h/x", "Request Headers:", "    Accept: a/b", "    Authorization: Bearer <masked>",
           "Response Status: 200 OK in ", "Response Headers:", "    X-Answer: yes"}},
      {7, {"GET https://h/x", "Request Headers:", "    Accept: a/b", "    Authorization: Bearer <masked>",
           "Response Status: 200 OK in "}},
      {6, {"GET https://h/x 200 OK in "}},
      {5, {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> lines;
    auto rt = DebugWrappers(fake, tc.verbosity, [&](const std::string& l) { lines.push_back(l); });
    // Below 6 there is nothing to trace, so the sender itself comes back and no wrapper is added.
    if (tc.verbosity < 6) EXPECT_EQ(rt, fake);
    ASSERT_TRUE(rt->Do(req).ok());
    // An ASSERT, since the loop below indexes want_prefixes by the position in lines.
    ASSERT_EQ(lines.size(), tc.want_prefixes.size()) << tc.verbosity;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(tc.want_prefixes[i])) << tc.verbosity << ": " << lines[i];
      // Searches the full line, as the prefix check above says nothing about what follows the
      // prefix.
      EXPECT_EQ(lines[i].find("sekrit"), std::string::npos) << lines[i];
    }
  }
  // A password in the URL is a credential too (it goes out as basic
  // authentication): the user stays, the password is masked.
  HTTPRequest with_password{.method = "GET", .url = "https://u:sekrit@h/x?q=1"};
  for (int verbosity : {9, 8, 6}) {
    std::vector<std::string> lines;
    auto rt = DebugWrappers(fake, verbosity, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(rt->Do(with_password).ok());
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l.find("sekrit"), std::string::npos) << verbosity << ": " << l;
    // The first line carries the URL at each of these levels, so it is where the masked password
    // must appear.
    EXPECT_NE(lines[0].find("https://u:xxxxx@h/x?q=1"), std::string::npos) << lines[0];
  }
  // Only a password is masked. A lone user stays, an "@" in the query is not the end of user
  // information, and in "u:p:q" the user ends at the first colon, so all of "p:q" is replaced.
  EXPECT_EQ(RedactedURL("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(RedactedURL("https://h/x?a=b@c:d"), "https://h/x?a=b@c:d");
  EXPECT_EQ(RedactedURL("https://u:p:q@h"), "https://u:xxxxx@h");
}

}  // namespace
}  // namespace unicorv::client::rest

namespace unicorv::client::rest {
namespace {

// The environment's proxy settings, and a plain request sent to the proxy
// in absolute form (a base/http server stands in for the proxy).
TEST(EnvironmentProxyTest, NoProxyNamesRangesAndLoopbackGoDirect) {
  TestServer proxy([](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::ok, 11};
    // Echoes the request target, so the body shows the exact form in which the request reached the
    // proxy.
    res.body() = "proxied " + std::string(r.msg.target());
    (void)w.Send(std::move(res));
  });
  ::setenv("HTTP_PROXY", ("http://" + proxy.addr).c_str(), 1);
  ::setenv("HTTPS_PROXY", ("http://" + proxy.addr).c_str(), 1);
  ::setenv("NO_PROXY", "10.0.0.0/8,skip.example", 1);
  // The variables are set first, so it does not matter whether they are read here or when choose
  // is called.
  auto choose = EnvironmentProxy();
  struct Case {
    std::string url, proxy;
  } cases[] = {{"http://10.1.2.3/x", ""},
               {"https://skip.example/x", ""},
               {"http://127.0.0.1:1/x", ""},
               {"http://localhost/x", ""},
               {"http://11.1.2.3/x", "http://" + proxy.addr},
               {"https://corvane.example:8443/x", "http://" + proxy.addr}};
  for (const Case& c : cases) {
    auto p = choose(c.url);
    ASSERT_TRUE(p.ok()) << c.url;
    EXPECT_EQ(*p, c.proxy) << c.url;
  }
  auto rt = NewTLSTransport({.proxy = EnvironmentProxy()});
  // The target address is not contacted: the local proxy answers by itself. Port and query are
  // there to show that the whole URL is passed on.
  HTTPRequest req{.method = "GET", .url = "http://11.1.2.3:8080/api?watch=1"};
  auto res = rt->Do(req);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(*ReadAll(*res->body), "proxied http://11.1.2.3:8080/api?watch=1");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
}

}  // namespace
}  // namespace unicorv::client::rest
