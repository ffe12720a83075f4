/*
 * Pins down the HTTP helpers with tables of inputs and with small fakes in place of real
 * connections. Nothing here opens a socket: errors, requests and transports are built by hand,
 * given to one helper, and the result compared. The proxy and HTTP/2 cases depend on environment
 * variables, so each sets its own through ScopedEnv objects, which have to stay alive while the
 * helper reads them. The transport fakes each show a different face to the look-through helpers:
 * settings, a wrapped layer, a TLS holder, or none of these.
 */
#include "machinery/util/net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "base/testing/scoped_env.h"
#include "machinery/util/net/redirect.h"

namespace unicorv::machinery::util::net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives an error that is neither a UrlError nor an OpError, so a helper can recognise it by its
// text alone.
errors::Error Text(const std::string& s) { return base::UnknownError(s); }

// The two texts are matched differently: "connection reset by peer" must have this exact case,
// while "use of closed network connection" matches in capitals too. The word EOF inside a longer
// text is not enough. Wrapping in a UrlError changes no verdict, so "timeout" stays false.
TEST(ProbableEOFTest, RecognisesAPeerThatWentAway) {
  struct Case {
    errors::Error err;
    bool want;
  };
  auto url = [](errors::Error inner) {
    return errors::Error(std::make_shared<const UrlError>("Get", "https://x/", std::move(inner)));
  };
  for (const Case& c : {
           Case{ErrEOF(), true},
           Case{url(ErrEOF()), true},
           Case{Text("http: can't write HTTP request on broken connection"), true},
           Case{Text("read tcp 1.2.3.4:80: connection reset by peer"), true},
           Case{Text("read tcp: CONNECTION RESET BY PEER"), false},
           Case{Text("write: USE OF CLOSED NETWORK CONNECTION"), true},
           Case{url(Text("use of closed network connection")), true},
           Case{Text("EOF in the middle"), false},
           Case{url(Text("timeout")), false},
       }) {
    EXPECT_EQ(IsProbableEOF(c.err), c.want) << c.err.Text();
  }
}

// The error number decides here, not the text, so a plain error with the same words is refused.
// Unlike IsProbableEOF, the helper does not look inside a UrlError: a wrapped ECONNRESET gives
// false.
TEST(ConnectionResetTest, OnlyASocketErrorWithECONNRESET) {
  auto op = [](int e, const char* text) {
    return errors::Error(std::make_shared<const OpError>("read", "tcp", "1.2.3.4:80", e, text));
  };
  EXPECT_TRUE(IsConnectionReset(op(ECONNRESET, "connection reset by peer")));
  EXPECT_FALSE(IsConnectionReset(op(EPIPE, "broken pipe")));
  EXPECT_FALSE(IsConnectionReset(Text("connection reset by peer")));
  EXPECT_FALSE(IsConnectionReset(
      errors::Error(std::make_shared<const UrlError>("Get", "u", op(ECONNRESET, "reset")))));
}

using ::unicorv::base::testing::ScopedEnv;

// Dereferences the parse result unchecked, so callers must pass a URL that parses.
Request To(const std::string& url) {
  Request r;
  r.url = *ParseUrl(url);
  return r;
}

// Counts its calls through the pointer, so a test can tell "went direct without asking" from "the
// delegate said so". The counter must outlive the returned function.
ProxyFunc Delegate(int* calls) {
  return std::make_shared<const ProxyFn>([calls](const Request&) -> base::Result<std::optional<Url>> {
    ++*calls;
    return std::optional<Url>(*ParseUrl("http://proxy:3128"));
  });
}

TEST(NoProxyCIDRTest, RangesGoDirectEverythingElseToTheDelegate) {
  ScopedEnv env("NO_PROXY", "10.0.0.0/8,example");
  int calls = 0;
  ProxyFunc delegate = Delegate(&calls);
  ProxyFunc p = NewProxierWithNoProxyCIDR(delegate);
  ASSERT_NE(p, delegate);
  EXPECT_EQ((*p)(To("https://10.1.2.3:443/x")).value(), std::nullopt);
  EXPECT_EQ((*p)(To("https://10.1.2.3/x")).value(), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE((*p)(To("http://example:80/")).value().has_value());
  EXPECT_TRUE((*p)(To("http://11.0.0.1/")).value().has_value());
  EXPECT_EQ(calls, 2);
}

// Compares pointers, since the promise is the same object back and not an equivalent wrapper. The
// entry with a leading blank shows that entries are not trimmed before they are parsed as ranges.
TEST(NoProxyCIDRTest, WithoutRangesTheDelegateItselfIsReturned) {
  int calls = 0;
  ProxyFunc delegate = Delegate(&calls);
  for (const char* value : {" 10.0.0.0/8", "example,.corp", "", "\xff\xfe/8"}) {
    ScopedEnv env("NO_PROXY", value);
    EXPECT_EQ(NewProxierWithNoProxyCIDR(delegate), delegate) << value;
  }
}

TEST(EnvironmentProxyTest, FollowsTheProxyVariables) {
  ScopedEnv https("HTTPS_PROXY", "proxy.corp:3128");
  // Both spellings are cleared because either one would supply a proxy for the plain http request
  // below, which must go direct although HTTPS_PROXY is set.
  ScopedEnv http("HTTP_PROXY", nullptr);
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv no("NO_PROXY", "internal.corp,192.168.0.0/16");
  const ProxyFn& env = *ProxyFromEnvironment();
  EXPECT_EQ(env(To("https://api.example/"))->value().String(), "http://proxy.corp:3128");
  EXPECT_EQ(*env(To("http://api.example/")), std::nullopt);
  EXPECT_EQ(*env(To("https://a.internal.corp/")), std::nullopt);
  EXPECT_EQ(*env(To("https://192.168.4.4/")), std::nullopt);
  // Loopback hosts go direct although NO_PROXY lists neither of them.
  EXPECT_EQ(*env(To("https://127.0.0.1:6443/")), std::nullopt);
  EXPECT_EQ(*env(To("https://localhost/")), std::nullopt);
}

// The time-out goes from 0 to 10 s in the first half, while the caller's 5 s and own proxy survive
// in the second. The proxy is compared by pointer, so even an equivalent replacement would fail.
TEST(TransportDefaultsTest, FillsOnlyWhatIsUnset) {
  TransportSettings env;
  env.proxy = ProxyFromEnvironment();
  SetOldTransportDefaults(env);
  EXPECT_NE(env.proxy, nullptr);
  EXPECT_EQ(env.tls_handshake_timeout, std::chrono::seconds(10));

  int calls = 0;
  TransportSettings custom;
  custom.proxy = Delegate(&calls);
  custom.tls_handshake_timeout = std::chrono::seconds(5);
  ProxyFunc mine = custom.proxy;
  SetOldTransportDefaults(custom);
  EXPECT_EQ(custom.proxy, mine);
  EXPECT_EQ(custom.tls_handshake_timeout, std::chrono::seconds(5));
}

TEST(TransportDefaultsTest, Http2UnlessDisabled) {
  {
    // The inner block ends this override before the same variable is cleared for the second half.
    ScopedEnv off("DISABLE_HTTP2", "1");
    TransportSettings t;
    SetTransportDefaults(t);
    EXPECT_FALSE(t.http2);
    // With HTTP/2 off no TLS configuration is created, so the pointer stays null.
    EXPECT_EQ(t.tls, nullptr);
  }
  ScopedEnv on("DISABLE_HTTP2", nullptr);
  TransportSettings t;
  SetTransportDefaults(t);
  EXPECT_TRUE(t.http2);
  ASSERT_NE(t.tls, nullptr);
  EXPECT_THAT(t.tls->next_protos, ElementsAre("h2", "http/1.1"));
  // The protocol list must not grow to four entries when defaults are applied twice. The error
  // that ConfigureHttp2 returns below is not passed on by this call.
  SetTransportDefaults(t);  // a second time only warns
  EXPECT_THAT(t.tls->next_protos, ElementsAre("h2", "http/1.1"));
  EXPECT_FALSE(ConfigureHttp2(t).ok());
}

// Exists for its settings member; the tests never call RoundTrip on it.
class FakeTransport final : public HttpTransport {
 public:
  base::Result<Response> RoundTrip(Request&) override { return base::Unimplemented("fake"); }
};
// Does not own the inner round tripper, which must outlive the layer. Layers can be stacked, as
// &t, &inner, &outer below.
class Layer final : public RoundTripperWrapper {
 public:
  explicit Layer(RoundTripper* inner) : inner_(inner) {}
  base::Result<Response> RoundTrip(Request& r) override { return inner_->RoundTrip(r); }
  RoundTripper* WrappedRoundTripper() const override { return inner_; }

 private:
  RoundTripper* inner_;
};
// Offers a TLS configuration without being an HttpTransport, which makes it the second way for
// TLSClientConfig to succeed.
class Holder final : public RoundTripper, public TlsClientConfigHolder {
 public:
  base::Result<Response> RoundTrip(Request&) override { return base::Unimplemented("holder"); }
  std::shared_ptr<TlsClientConfig> TLSClientConfig() const override { return cfg; }
  std::shared_ptr<TlsClientConfig> cfg = std::make_shared<TlsClientConfig>();
};
// Neither transport, wrapper nor holder, so the helpers have to answer with an error.
class Opaque final : public RoundTripper {
 public:
  base::Result<Response> RoundTrip(Request&) override { return base::Unimplemented("opaque"); }
};

TEST(DialerForTest, LooksThroughWrappers) {
  FakeTransport t;
  bool dialed = false;
  t.settings.dial = [&](std::string_view, std::string_view) -> base::Result<std::unique_ptr<Connection>> {
    dialed = true;
    return base::Unavailable("no network");
  };
  t.settings.tls = std::make_shared<TlsClientConfig>();
  Layer inner(&t), outer(&inner);
  // std::function objects can't be compared, so the test calls the result and checks the flag set
  // by the original dial function.
  auto dial = DialerFor(&outer);
  ASSERT_TRUE(dial.ok());
  ASSERT_TRUE(*dial);
  (void)(*dial)("tcp", "x:1");
  EXPECT_TRUE(dialed);
  EXPECT_EQ(*TLSClientConfig(&outer), t.settings.tls);

  // A null round tripper is no error: the Result is ok and holds an empty function, or a null
  // configuration.
  auto none = DialerFor(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(*TLSClientConfig(nullptr), nullptr);

  Holder h;
  Layer around_holder(&h);
  EXPECT_EQ(*TLSClientConfig(&around_holder), h.cfg);
  Opaque o;
  Layer around_opaque(&o);
  EXPECT_THAT(DialerFor(&around_opaque).status().message(), HasSubstr("unknown transport type"));
  EXPECT_THAT(TLSClientConfig(&o).status().message(), HasSubstr("unknown transport type"));
}

// Uses Add and not Set, so a repeated key gathers several values, which the forwarding test needs.
Request FromPeer(std::string remote, std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request r;
  r.remote_addr = std::move(remote);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const IP& ip : ips) out.push_back(ip.to_string());
  return out;
}

TEST(SourceIPsTest, FallsThroughTheHeadersToTheRemoteAddress) {
  EXPECT_THAT(Texts(SourceIPs(FromPeer("9.9.9.9:1", {{"X-Forwarded-For", "bogus, 1.2.3.4 , 5.6.7.8"}}))),
              ElementsAre("1.2.3.4", "5.6.7.8"));
  EXPECT_THAT(Texts(SourceIPs(FromPeer("9.9.9.9:1", {{"X-Forwarded-For", "bogus"}, {"X-Real-Ip", "7.7.7.7"}}))),
              ElementsAre("7.7.7.7"));
  // X-Real-Ip is not trimmed, unlike the forwarded list: the leading blank makes it unparsable and
  // the remote address wins.
  EXPECT_THAT(Texts(SourceIPs(FromPeer("10.0.0.1:5555", {{"X-Forwarded-For", "bogus"}, {"X-Real-Ip", " 7.7.7.7"}}))),
              ElementsAre("10.0.0.1"));
  EXPECT_THAT(Texts(SourceIPs(FromPeer("10.0.0.1", {}))), ElementsAre("10.0.0.1"));
  EXPECT_THAT(Texts(SourceIPs(FromPeer("[::1]:80", {}))), ElementsAre("::1"));
  // With no parsable address at any step the list is empty, and GetClientIP gives nullopt.
  EXPECT_TRUE(SourceIPs(FromPeer("pipe", {{"X-Forwarded-For", "\xff"}})).empty());
  EXPECT_EQ(GetClientIP(FromPeer("", {})), std::nullopt);
  EXPECT_EQ(GetClientIP(FromPeer("10.0.0.1:5", {}))->to_string(), "10.0.0.1");
}

TEST(ForwardedForTest, FoldsEarlierValuesIntoOne) {
  Request r = FromPeer("1.2.3.4:80", {{"X-Forwarded-For", "a"}, {"x-forwarded-for", "b"}});
  AppendForwardedForHeader(r);
  EXPECT_THAT(*r.header.Values("X-Forwarded-For"), ElementsAre("a, b, 1.2.3.4"));
  Request fresh = FromPeer("[::1]:80", {});
  AppendForwardedForHeader(fresh);
  EXPECT_EQ(fresh.header.Get("X-Forwarded-For"), "::1");
  Request no_port = FromPeer("1.2.3.4", {{"X-Forwarded-For", "a"}});
  AppendForwardedForHeader(no_port);
  EXPECT_THAT(*no_port.header.Values("X-Forwarded-For"), ElementsAre("a"));
}

// The clone's second "A" value must not show in the original, so the header is a deep copy. The
// body is compared by pointer: sharing it works because the string is const.
TEST(CloneTest, HeaderIsCopiedBodyShared) {
  Request r = To("http://h/p");
  r.header.Add("A", "1");
  r.body = std::make_shared<const std::string>("payload");
  Request c = CloneRequest(r);
  c.header.Add("A", "2");
  EXPECT_THAT(*r.header.Values("A"), ElementsAre("1"));
  EXPECT_EQ(c.body, r.body);
  EXPECT_EQ(CloneHeader(nullptr).size(), 0u);
  EXPECT_EQ(CanonicalHeaderKey("x-real-ip"), "X-Real-Ip");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// An empty want, {}, has valid false and blank strings, so a rejected id must not leave partial
// results behind. An empty port after a colon is accepted, an empty name is not, and the scheme is
// case-sensitive.
TEST(SplitSchemeNamePortTest, Table) {
  struct Case {
    std::string id;
    SchemeNamePort want;
  };
  for (const Case& c : {
           Case{"name", {"", "name", "", true}},
           Case{"name:80", {"", "name", "80", true}},
           Case{"https:name:443", {"https", "name", "443", true}},
           Case{"http:name:", {"http", "name", "", true}},
           Case{"ftp:name:21", {}},
           Case{":80", {}},
           Case{"a:b:c:d", {}},
           Case{"", {}},
           Case{"HTTPS:name:443", {}},
       }) {
    EXPECT_EQ(SplitSchemeNamePort(c.id), c.want) << c.id;
  }
}

// A scheme without a known default, such as ws, still gets the colon, giving "host:". IPv6 hosts
// keep their brackets so that the port stays separable.
TEST(CanonicalAddrTest, AddsTheSchemesDefaultPort) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : {Case{"http://host", "host:80"}, Case{"https://[::1]", "[::1]:443"},
                        Case{"https://host:8443", "host:8443"}, Case{"ws://host", "host:"},
                        Case{"https://[::1]:6443/x", "[::1]:6443"}}) {
    EXPECT_EQ(CanonicalAddr(*ParseUrl(c.url)), c.want) << c.url;
  }
  EXPECT_EQ(FormatURL("https", "::1", 443, "/api").String(), "https://[::1]:443/api");
  EXPECT_EQ(FormatURL("http", "host", 80, "").String(), "http://host:80");
}

}  // namespace
}  // namespace unicorv::machinery::util::net
