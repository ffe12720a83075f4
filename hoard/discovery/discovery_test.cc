/*
 * Checks discovery against a loopback service that speaks the keys protocol over a real key tree,
 * and against small proxies and a resolver made of maps. The fixture joins through a real client
 * while its clock records the back-off waits and returns at once, so retries cost no time. Tests
 * seed keys straight into the tree, run a join and compare the returned text, the error or the
 * log. Where a peer must come late, a latch tells the test that the join has begun its watch.
 */
#include "hoard/discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>

#include "base/http/test_util.h"
#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "hoard/client/form.h"
#include "hoard/client/test_util.h"
#include "hoard/store/store.h"

namespace unicorv::hoard::discovery {
namespace {

using namespace std::chrono_literals;
using client::testing::LoopbackServer;
namespace bh = base::http::bh;

// A discovery service: the keys protocol over a real v2 key tree, with the
// token directory at the root as a public service keeps it.
class FakeService {
 public:
  FakeService() {
    (void)tree->Create("/token", true, "", false, {});
  }

  // Maps a request onto the tree: GET with wait=true is a long poll, other GETs read, PUT creates.
  // The branches leave their outcome in ev, and the tail turns it into an error or an event reply.
  // Another method keeps the initial error.
  void Handle(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    client::Values q = client::ParseQuery(r.raw_query);
    auto flag = [&](const char* name) { return q.count(name) && q[name][0] == "true"; };
    error::ErrorOr<store::EventPtr> ev = error::NewError(error::EcodeClientInternal, "unexpected", 0);
    unsigned ok_status = 200;
    if (r.msg.method() == bh::verb::get && flag("wait")) {
      uint64_t since = q.count("waitIndex") ? std::stoull(q["waitIndex"][0]) : 0;
      auto wt = tree->Watch(r.path, flag("recursive"), false, since);
      if (!wt.ok()) {
        ev = wt.error();
      } else {
        // Signalled after the watch is in place, so a key created once the latch opens reaches it.
        // The exchange lets a single watch count down, because lowering a latch below zero is
        // undefined. The join's watch on its own key is not recursive and does not open it.
        if (flag("recursive") && !signalled.exchange(true)) waiting.count_down();
        auto got = (*wt)->EventChan().Receive(r.gone);
        (*wt)->Remove();
        if (!got) return;
        ev = *got;
      }
    } else if (r.msg.method() == bh::verb::get) {
      // Comes after the wait branch, so these failures hit the plain reads of a check and not a
      // watch.
      if (server_errors > 0) {
        --server_errors;
        return (void)w.Send(Reply(503, "<html>unavailable</html>"));
      }
      if (html) return (void)w.Send(Reply(200, "<html>hello</html>"));
      ev = tree->Get(r.path, flag("recursive"), flag("sorted"));
    } else if (r.msg.method() == bh::verb::put) {
      // Runs before the create, so a test can slip another member in between the join's first
      // check and its own registration.
      if (before_put) before_put();
      client::Values form = client::ParseQuery(r.msg.body());
      // Create fails on a key that exists, which is how a taken id comes back to the join as an
      // error.
      ev = tree->Create(r.path, false, form["value"][0], false, {});
      ok_status = 201;
    }
    base::http::Response res;
    if (!ev.ok()) {
      ev.error().WriteTo(res);
    } else {
      res = Reply(ok_status, store::EventToJson(**ev));
      res.set("X-Hoard-Index", std::to_string(tree->Index()));
    }
    (void)w.Send(std::move(res));
  }

  static base::http::Response Reply(unsigned status, std::string body) {
    base::http::Response res;
    res.result(status);
    res.body() = std::move(body);
    return res;
  }

  std::unique_ptr<store::Store> tree = store::New({});
  std::function<void()> before_put;
  bool html = false;
  std::atomic<int> server_errors{0};  // plain GETs answered 503 with a page
  std::atomic<bool> signalled{false};
  std::latch waiting{1};  // a recursive watch has come in
  // Declared last: the server starts after the fields its handler uses exist and is destroyed
  // before them.
  LoopbackServer server{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Handle(r, w); }};
};

// Records every back-off wait; refuses the `stop_at`-th.
class RecordingClock : public base::clock::FakeClock {
 public:
  // Steps the fake time instead of blocking. With stop_at = 3 the first two waits return true; the
  // third is recorded and then refused, which the join takes as a cancelled sleep.
  bool Sleep(base::clock::Duration d, std::stop_token) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    Step(d);
    return static_cast<int>(waits.size()) < stop_at;
  }
  std::vector<std::chrono::seconds> waits;
  int stop_at = 1 << 30;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  base::Result<std::string> Join(uint64_t id, std::string config, std::string endpoint = "") {
    if (endpoint.empty()) endpoint = svc_.server.URL();
    client::Config cfg;
    cfg.Endpoints = {endpoint};
    auto c = client::New(std::move(cfg));
    if (!c.ok()) return c.status();
    // Kept in the fixture because the Discovery holds a bare pointer to it; a further Join
    // replaces it after the earlier Discovery is gone.
    client_ = std::move(c).value();
    auto d = Discovery::New(endpoint + "/token", client_.get(), types::ID(id), &clock_);
    if (!d.ok()) return d.status();
    return (*d)->JoinCluster(config);
  }
  // Seeds a key directly in the tree, past the HTTP handler, so before_put does not run. A failed
  // ASSERT leaves this helper, not the calling test.
  void Register(const std::string& key, const std::string& value) {
    ASSERT_TRUE(svc_.tree->Create(key, false, value, false, {}).ok());
  }
  bool Exists(const std::string& key) { return svc_.tree->Get(key, false, false).ok(); }

  FakeService svc_;
  RecordingClock clock_;
  std::unique_ptr<client::Client> client_;
};

TEST_F(DiscoveryTest, SizeOneNeedsOnlyThisMember) {
  Register("/token/_config/size", "1");
  auto r = Join(0xab, "me=http://10.0.0.1:2380");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "me=http://10.0.0.1:2380");
  EXPECT_TRUE(Exists("/token/ab"));
}

TEST_F(DiscoveryTest, WaitsForThePeers) {
  Register("/token/_config/size", "2");
  auto join = std::async(std::launch::async, [&] { return Join(0x1, "a=http://10.0.0.1:2380"); });
  // Past this point the join has listed one of two members and is watching, so peer 2 comes
  // through the watch and not through the listing.
  svc_.waiting.wait();
  Register("/token/2", "b=http://10.0.0.2:2380");
  auto r = join.get();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "a=http://10.0.0.1:2380,b=http://10.0.0.2:2380");
}

TEST_F(DiscoveryTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    const base::Status* want;
    bool self_registered;
  };
  // Each case seeds a new service and joins as ab. With size 3 and a, b, c present, the third
  // foreign key fills the last place and nothing is written. With ab itself present, the first
  // check accepts it as the member's own key and the create is what fails; the last column is true
  // there because of the seeded key.
  const Case cases[] = {
      {"missing size", {}, &ErrSizeNotFound(), false},
      {"size not a number", {{"/token/_config/size", "abc"}}, &ErrBadSizeKey(), false},
      {"negative size", {{"/token/_config/size", "-1"}}, &ErrBadSizeKey(), false},
      {"full before registering",
       {{"/token/_config/size", "3"}, {"/token/a", "a=http://a:1"}, {"/token/b", "b=http://b:1"},
        {"/token/c", "c=http://c:1"}},
       &ErrFullCluster(), false},
      {"own id taken", {{"/token/_config/size", "2"}, {"/token/ab", "x=http://x:1"}}, &ErrDuplicateID(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(svc.tree->Create(k, false, v, false, {}).ok());
    client::Config cfg;
    cfg.Endpoints = {svc.server.URL()};
    auto cl = client::New(std::move(cfg));
    auto d = Discovery::New(svc.server.URL() + "/token", cl->get(), types::ID(0xab), &clock_);
    auto r = (*d)->JoinCluster("me=http://me:1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status(), *c.want);
    EXPECT_EQ(svc.tree->Get("/token/ab", false, false).ok(), c.self_registered);
  }
  svc_.html = true;
  EXPECT_EQ(Join(1, "me=http://me:1").status(), ErrBadDiscoveryEndpoint());
}

// A page that is no JSON is a wrong endpoint below 500; under a server
// error it is the service being unwell, and the check is tried again.
TEST_F(DiscoveryTest, ServerErrorsAreRetried) {
  Register("/token/_config/size", "1");
  // Both failures fall on the size read: the first check is followed by a wait of 2 s, the second
  // by 4 s, and the third goes through.
  svc_.server_errors = 2;
  auto r = Join(0xab, "me=http://10.0.0.1:2380");
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r, "me=http://10.0.0.1:2380");
  EXPECT_EQ(clock_.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
}

TEST_F(DiscoveryTest, FullAfterRegisteringLeavesTheRegistration) {
  Register("/token/_config/size", "3");
  Register("/token/a", "a=http://a:1");
  Register("/token/b", "b=http://b:1");
  // The first check finds a and b, leaving one place of three. The hook then creates c ahead of
  // ab, so in creation order ab is fourth and the second check reports a full cluster.
  svc_.before_put = [&] {
    svc_.before_put = nullptr;
    (void)svc_.tree->Create("/token/c", false, "c=http://c:1", false, {});
  };
  auto r = Join(0xab, "me=http://me:1");
  EXPECT_EQ(r.status(), ErrFullCluster());
  EXPECT_TRUE(Exists("/token/ab"));
}

TEST_F(DiscoveryTest, DuplicateNames) {
  Register("/token/_config/size", "2");
  Register("/token/1", "me=http://10.0.0.1:2380");
  // Two keys but one name: the joined text parses to a single map entry where two are expected.
  auto r = Join(0x2, "me=http://10.0.0.2:2380");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "discovery: found duplicate name: me=http://10.0.0.1:2380,me=http://10.0.0.2:2380");
}

// The lines that begin with `prefix`, in the order written.
std::vector<std::string> LinesStartingWith(base::testing::LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& l : log.Lines()) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST_F(DiscoveryTest, UnreachableServiceBacksOffUpToItsCap) {
  base::testing::LogCapture log;
  base::testing::HeldPort nobody;  // held for the test: nothing listens there
  std::string closed = nobody.url();
  // The eleventh sleep is refused, which ends retries that would otherwise go on up to kNRetries.
  // Doubling reaches 256 s at the eighth wait and stays there for the other three.
  clock_.stop_at = 11;
  auto r = Join(1, "me=http://me:1", closed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), base::Code::kCancelled);
  std::vector<int64_t> secs;
  for (auto w : clock_.waits) secs.push_back(w.count());
  EXPECT_THAT(secs, ::testing::ElementsAre(2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256));
  // Each wait is announced with the step, the service and the wait.
  const std::string step = "discovery: cluster status check: error connecting to " + closed + ", retrying in ";
  std::vector<std::string> want;
  for (const char* wait : {"2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s", "4m16s", "4m16s", "4m16s", "4m16s"}) {
    want.push_back(step + wait);
  }
  EXPECT_THAT(LinesStartingWith(log, "discovery: cluster status check: "), ::testing::ElementsAreArray(want));
}

TEST(NodesToClusterTest, ChecksTheJoinedText) {
  auto node = [](std::string v) {
    client::Node n;
    n.Value = std::move(v);
    return n;
  };
  auto ok = NodesToCluster({node("a=http://a:1"), node("b=http://b:1")}, 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "a=http://a:1,b=http://b:1");
  EXPECT_EQ(NodesToCluster({node("a=:::")}, 1).status().message(), "discovery: invalid URL: a=:::");
  // One node against a size of two: a count that differs gets the duplicate-name error even though
  // no name is repeated here.
  EXPECT_EQ(NodesToCluster({node("a=http://a:1")}, 2).status().code(), ErrDuplicateName().code());
}

TEST(ProxyTest, Addresses) {
  auto none = NewProxy("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1:8080", "http://10.0.0.1:8080"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"https://proxy.example:3128", "https://proxy.example:3128"},
  };
  for (const auto& [in, want] : cases) {
    auto p = NewProxy(in);
    ASSERT_TRUE(p.ok()) << in;
    EXPECT_EQ((*p)->String(), want);
  }
  auto bad = NewProxy("bad\x01proxy");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), ::testing::StartsWith("invalid proxy address \"bad\\x01proxy\": "));
}

// For a plain http target the proxy must receive the full URL in the request line and the target's
// own host in the Host header, since these tell it where the request should go.
TEST(ProxyTest, SendsTheAbsoluteURLToTheProxy) {
  std::string target, host;
  LoopbackServer proxy([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    target = std::string(r.msg.target());
    host = std::string(r.msg[bh::field::host]);
    base::http::Response res;
    res.result(200);
    res.body() = R"({"action":"get","node":{"key":"/token/_config/size","value":"3"}})";
    (void)w.Send(std::move(res));
  });
  client::Config cfg;
  cfg.Endpoints = {"http://discovery.example:4001"};
  cfg.Transport = NewProxyTransport(*types::ParseURL(proxy.URL()));
  auto c = client::New(std::move(cfg));
  ASSERT_TRUE(c.ok());
  auto keys = client::NewKeysAPIWithPrefix(c->get(), "");
  auto r = keys->Get(client::Context(), "/token/_config/size");
  ASSERT_TRUE(r.ok()) << client::FailureText(r.failure());
  EXPECT_EQ(r->Node->Value, "3");
  EXPECT_EQ(target, "http://discovery.example:4001/token/_config/size?quorum=false&recursive=false&sorted=false");
  EXPECT_EQ(host, "discovery.example:4001");

}

// An https service behind the proxy: CONNECT, then the service's TLS
// session inside the tunnel, verified against the system's roots (here the
// test's authority, through SSL_CERT_FILE; each case runs in a process of
// its own).
TEST(ProxyTest, AnHTTPSServiceThroughTheTunnel) {
  base::http::testing::TestPki pki;
  ::setenv("SSL_CERT_FILE", pki.ca.cert_file.c_str(), 1);
  base::http::ServerOptions so;
  so.tls = pki.ServerFiles(/*client_auth=*/false);
  std::string target;
  auto service = base::http::Server::New(
      [&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        target = std::string(r.msg.target());
        base::http::Response res;
        res.result(200);
        res.body() = R"({"action":"get","node":{"key":"/token/_config/size","value":"5"}})";
        (void)w.Send(std::move(res));
      },
      so);
  ASSERT_TRUE(service.ok()) << service.status().ToString();
  int lfd = *base::http::Listen("127.0.0.1:0");
  const std::string proxy_addr = base::http::LocalAddress(lfd);
  std::string connect;
  // A proxy for one connection: it takes the CONNECT header, answers 200 and passes the same
  // socket to the TLS service, so no bytes need copying between two sockets.
  std::thread proxy([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The header is read byte by byte up to the blank line. A larger read could swallow the first
    // TLS bytes, and the service would then miss the start of the handshake.
    char c;
    while (!connect.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) connect += c;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(fd, ok.data(), ok.size());
    (*service)->ServeConn(fd);  // the tunnel ends at the service
  });
  client::Config cfg;
  cfg.Endpoints = {"https://localhost:4001"};
  cfg.Transport = NewProxyTransport(*types::ParseURL("http://" + proxy_addr));
  auto c = client::New(std::move(cfg));
  ASSERT_TRUE(c.ok());
  auto keys = client::NewKeysAPIWithPrefix(c->get(), "");
  auto r = keys->Get(client::Context(), "/token/_config/size");
  // Joined before connect is read, since the thread writes it, and before the next ASSERT could
  // return with the thread still joinable.
  proxy.join();
  ::close(lfd);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r.ok()) << client::FailureText(r.failure());
  EXPECT_EQ(r->Node->Value, "5");
  EXPECT_EQ(connect.rfind("CONNECT localhost:4001 HTTP/1.1\r\n", 0), 0u) << connect;
  // Inside the tunnel the client talks to the service itself, so the target is the path alone and
  // not the full URL that a plain http request shows the proxy.
  EXPECT_EQ(target, "/token/_config/size?quorum=false&recursive=false&sorted=false");
}

// Answers from two maps that a test fills; a missing entry gives a no-such-host error. SRV data is
// keyed by service alone, and the expectations pin the protocol and domain passed with it.
class FakeResolver : public Resolver {
 public:
  base::Result<std::vector<SRV>> LookupSRV(std::string_view service, std::string_view proto,
                                           std::string_view domain) override {
    EXPECT_EQ(proto, "tcp");
    EXPECT_EQ(domain, "example.com");
    auto it = srv.find(std::string(service));
    if (it == srv.end()) return base::NotFound("lookup _" + std::string(service) + "._tcp.example.com: no such host");
    return it->second;
  }
  base::Result<std::string> ResolveTCPAddr(std::string_view hostport) override {
    auto it = addrs.find(std::string(hostport));
    if (it == addrs.end()) return base::Unavailable("lookup " + std::string(hostport) + ": no such host");
    return it->second;
  }
  std::map<std::string, std::vector<SRV>> srv;
  std::map<std::string, std::string> addrs;
};

TEST(SRVTest, NamesOwnAndOtherTargets) {
  base::testing::LogCapture log;
  FakeResolver r;
  r.srv["hoard-server-ssl"] = {{"a.example.com.", 2380}};
  r.srv["hoard-server"] = {{"b.example.com.", 2380}, {"gone.example.com.", 2380}, {"c.example.com.", 2380}};
  // The own host and the SRV target a share one address, which is what marks that record as this
  // member although the names differ. The targets' keys keep the final dot because the lookup is
  // made with it.
  r.addrs = {{"me.example.com:2380", "10.0.0.1:2380"},
             {"a.example.com.:2380", "10.0.0.1:2380"},
             {"b.example.com.:2380", "10.0.0.2:2380"},
             {"c.example.com.:2380", "10.0.0.3:2380"}};
  auto own = types::NewURLs({"http://me.example.com:2380"});
  ASSERT_TRUE(own.ok());
  auto got = SRVGetCluster("me", "example.com", "tok", *own, &r);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // The matching record is named me, and the unresolvable target uses up no number, so c is 1 and
  // not 2. The final dots are gone from the text.
  EXPECT_EQ(got->cluster,
            "me=https://a.example.com:2380,0=http://b.example.com:2380,1=http://c.example.com:2380");
  EXPECT_EQ(got->token, "tok");
  // This member's http peer URL found under the https service: said, and
  // kept in the list. An unresolvable target is said and skipped.
  EXPECT_THAT(log.Lines(), ::testing::IsSupersetOf({
      "discovery: got bootstrap from DNS for hoard-server-ssl at https://a.example.com:2380",
      "discovery: bootstrap at https://a.example.com:2380 from DNS for hoard-server-ssl has scheme mismatch "
      "with expected peer http://me.example.com:2380",
      "discovery: couldn't resolve host gone.example.com.:2380 during SRV discovery",
      "discovery: got bootstrap from DNS for hoard-server at http://c.example.com:2380"}));
  EXPECT_THAT(LinesStartingWith(log, "discovery: bootstrap at "), ::testing::SizeIs(1));

  // Only one service: the other's failure is no error, and not told.
  r.srv.erase("hoard-server-ssl");
  // Without the https record no target matches the own URL, so me is absent from the result and
  // the call still succeeds.
  got = SRVGetCluster("me", "example.com", "tok", *own, &r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->cluster, "0=http://b.example.com:2380,1=http://c.example.com:2380");
  EXPECT_THAT(LinesStartingWith(log, "discovery: error querying"), ::testing::IsEmpty());

  // Made-up names count on across the two queries.
  r.srv["hoard-server-ssl"] = {{"b.example.com.", 2380}};
  r.srv["hoard-server"] = {{"c.example.com.", 2380}};
  got = SRVGetCluster("me", "example.com", "tok", *own, &r);
  ASSERT_TRUE(got.ok());
  // The https record takes 0 and the http one goes on with 1; starting again at 0 would give two
  // members the same name.
  EXPECT_EQ(got->cluster, "0=https://b.example.com:2380,1=http://c.example.com:2380");

  r.srv.clear();
  got = SRVGetCluster("me", "example.com", "tok", *own, &r);
  EXPECT_EQ(got.status().message(), "lookup _hoard-server._tcp.example.com: no such host");
  // The capture spans the whole test, so finding exactly these two lines also shows that the
  // earlier calls logged no query error.
  EXPECT_THAT(LinesStartingWith(log, "discovery: error querying"),
              ::testing::ElementsAre(
                  "discovery: error querying DNS SRV records for _hoard-server-ssl lookup "
                  "_hoard-server-ssl._tcp.example.com: no such host",
                  "discovery: error querying DNS SRV records for _hoard-server lookup "
                  "_hoard-server._tcp.example.com: no such host"));
  EXPECT_TRUE(log.Has("discovery: SRV discovery failed: too many errors querying DNS SRV records"));

  auto unresolvable = types::NewURLs({"http://nowhere.example.com:2380"});
  EXPECT_FALSE(SRVGetCluster("me", "example.com", "tok", *unresolvable, &r).ok());
}

}  // namespace
}  // namespace unicorv::hoard::discovery

namespace unicorv::hoard::discovery {
namespace {

TEST(ResolverTest, NameserverSettingAndAbsoluteNames) {
  EXPECT_TRUE(NewResolver("127.0.0.1:53").ok());
  // In turn: a name in place of an address, no port, port 0, a port above 65535, trailing text
  // after the number, and IPv6.
  for (const char* bad : {"localhost:53", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:5x", "[::1]:53"}) {
    EXPECT_FALSE(NewResolver(bad).ok()) << bad;
  }
  // SRV targets come with their final dot; the hosts file names hosts
  // without it.
  auto addr = SystemResolver().ResolveTCPAddr("localhost.:2380");
  ASSERT_TRUE(addr.ok()) << addr.status().ToString();
  EXPECT_EQ(*addr, "127.0.0.1:2380");
}

}  // namespace
}  // namespace unicorv::hoard::discovery
