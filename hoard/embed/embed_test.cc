/*
 * Checks the configuration rules by calling Config and TLSInfo directly, and the running store by
 * dialling its real ports. The configuration tests are mostly tables whose rows change a fresh
 * record and name the expected text. Tests of the ports start the store through StartHoard, or
 * through the Store helper, which adds the version-3 services and waits for ReadyNotify after a
 * successful start. Certificates come from MakePKI, which must run before the helpers that read or
 * extend its directory. The store runs in the test's own process, so captured handlers, metrics
 * and descriptors can be inspected from the test.
 */
#include "hoard/embed/hoard.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/testing/held_port.h"
#include "base/testing/temp_dir.h"
#include "hoard/embed/config.h"
#include "hoard/embed/single_member.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/quota.h"
#include "hoard/hoardserver/api/v3rpc/metrics.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::embed {
namespace {

// Takes the defaults through the static bootstrap path: NewConfig writes the initial cluster text
// from the advertised peer URL, and PeerURLsMapAndToken parses that text back, with neither a
// discovery URL nor a DNS domain set.
TEST(ConfigTest, DefaultsAndDerivedValues) {
  Config c = NewConfig();
  EXPECT_EQ(c.Name, "default");
  EXPECT_EQ(c.InitialCluster, "default=http://localhost:2380");
  // ElectionMs over TickMs, 1000 / 100, gives 10.
  EXPECT_EQ(c.ElectionTicks(), 10u);
  EXPECT_TRUE(c.IsNewCluster());
  EXPECT_TRUE(c.Validate().ok());
  std::map<std::string, std::vector<std::string>> m;
  std::string token;
  ASSERT_TRUE(c.PeerURLsMapAndToken(&m, &token).ok());
  EXPECT_EQ(m.at("default"), std::vector<std::string>{"http://localhost:2380"});
  EXPECT_EQ(token, "hoard-cluster");
}

// Member IDs are made from these texts, so every reader of the initial
// cluster must read it alike: trimmed, schemes lower-cased, sorted.
TEST(ConfigTest, StaticInitialClusterReadAsTheStoreReadsIt) {
  using Map = std::map<std::string, std::vector<std::string>>;
  // A row gives either a map or an error. In the "bare name" row the text has no URL at all, so
  // the message ends right after its colon and space with nothing quoted.
  struct Case {
    const char* name;
    std::string text;
    Map want;
    std::string error;  // empty: parsed
  } cases[] = {
      {"padded URL", "a= http://10.0.0.1:2380 ", Map{{"a", {"http://10.0.0.1:2380"}}}, ""},
      {"upper-case scheme", "a=HTTP://10.0.0.1:2380", Map{{"a", {"http://10.0.0.1:2380"}}}, ""},
      {"one name twice", "a=http://10.0.0.2:2380,a=http://10.0.0.1:2380",
       Map{{"a", {"http://10.0.0.1:2380", "http://10.0.0.2:2380"}}}, ""},
      {"empty pieces", ",a=http://10.0.0.1:2380,,", Map{{"a", {"http://10.0.0.1:2380"}}}, ""},
      {"bare name", "a", {}, "URL scheme must be http, https, unix, or unixs: "},
      {"no port", "a=http://10.0.0.1", {}, "URL address does not have the form \"host:port\": http://10.0.0.1"},
      {"a path", "a=http://10.0.0.1:2380/", {}, "URL must not contain a path: http://10.0.0.1:2380/"},
  };
  for (const auto& c : cases) {
    Config cfg = NewConfig();
    cfg.InitialCluster = c.text;
    // The stale entry shows that the output map is cleared before parsing: a good text leaves no
    // trace of it, and a refused text leaves the map empty rather than half filled.
    Map m{{"stale", {}}};
    std::string token;
    base::Status st = cfg.PeerURLsMapAndToken(&m, &token);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.ToString();
      EXPECT_EQ(m, c.want) << c.name;
      EXPECT_EQ(token, "hoard-cluster") << c.name;
    } else {
      EXPECT_EQ(st.message(), c.error) << c.name;
      EXPECT_TRUE(m.empty()) << c.name;
    }
  }
}

// Covers the two sources other than a static text. The discovery URL goes through
// PeerURLsMapAndToken, while the SRV answers are handed straight to SRVClusterFound, so no DNS
// query is made.
TEST(ConfigTest, InitialClusterFromEachBootstrapSource) {
  Config d = NewConfig();
  // Validate counts the initial cluster, the discovery URL and the DNS domain as sources and
  // refuses more than one, so the default text goes before a discovery URL is set.
  d.InitialCluster.clear();
  d.Durl = "http://127.0.0.1:1/token-a";
  d.Name = "m1";
  std::map<std::string, std::vector<std::string>> m;
  std::string token;
  ASSERT_TRUE(d.PeerURLsMapAndToken(&m, &token).ok());
  // The map is built from Name and the advertised peer URLs, which is why m1 appears although the
  // record was made for "default".
  EXPECT_EQ(m, (std::map<std::string, std::vector<std::string>>{{"m1", {"http://localhost:2380"}}}));
  EXPECT_EQ(token, d.Durl);  // two discovery services, two clusters

  const std::string missing = "cannot find local hoard member \"m1\" in SRV records";
  // The rows vary two things: whether the answer names m1, and whether https peers come without a
  // CA file. Just the second puts the domain into ServerName, and a CA file of the user's own
  // leaves it empty.
  struct Case {
    const char* name;
    std::string cluster, ca;
    std::string error;  // empty: found
    std::string server_name;
  } cases[] = {
      {"plain peers", "m1=http://10.0.0.1:2380,m2=http://10.0.0.2:2380", "", "", ""},
      {"https peers without a CA file", "m1=https://10.0.0.1:2380", "", "", "example.test"},
      {"https peers with a CA file", "m1=https://10.0.0.1:2380", "/ca.pem", "", ""},
      {"this member missing", "m2=http://10.0.0.2:2380", "", missing, ""},
      // An answer that does not parse names no member at all.
      {"malformed", "m1", "", missing, ""},
      {"this member, then a malformed entry", "m1=http://10.0.0.1:2380,m2", "", missing, ""},
  };
  for (const auto& c : cases) {
    Config s = NewConfig();
    s.Name = "m1";
    s.DNSCluster = "example.test";
    s.PeerTLSInfo.CAFile = c.ca;
    // Both outputs start with values that cannot come from the call. A refused answer must empty
    // the map but leave the token as it was, since SRVClusterFound assigns the token last, after
    // the parse and the look-up of this member's name.
    m = {{"stale", {}}};
    token = "unset";
    base::Status st = s.SRVClusterFound(c.cluster, "hoard-cluster", &m, &token);
    EXPECT_EQ(s.PeerTLSInfo.ServerName, c.server_name) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.ToString();
      EXPECT_EQ(token, "hoard-cluster") << c.name;
      EXPECT_TRUE(m.count("m1")) << c.name;
    } else {
      EXPECT_EQ(st.message(), c.error) << c.name;
      EXPECT_TRUE(m.empty()) << c.name;
      EXPECT_EQ(token, "unset") << c.name;
    }
  }
  // A tab in the name must show as an escape in the message, because the name goes through
  // types::Quote. The expected literal therefore holds a backslash followed by a t, not a tab.
  Config odd = NewConfig();
  odd.Name = "m\t1";
  odd.DNSCluster = "example.test";
  EXPECT_EQ(odd.SRVClusterFound("m2=http://10.0.0.2:2380", "hoard-cluster", &m, &token).message(),
            "cannot find local hoard member \"m\\t1\" in SRV records");
}

// Passes the machine's address in as an argument instead of looking it up, so the results do not
// depend on the network of the host running the test. UpdateDefaultClusterFromName differs just in
// supplying the looked-up answer.
TEST(ConfigTest, UpdateDefaultClusterFromHost) {
  const pkg::netutil::HostAnswer v4{"10.0.0.7", base::OkStatus()};
  struct Case {
    const char* name;
    pkg::netutil::HostAnswer machine;
    std::function<void(Config*)> f;
    std::string want_host, want_ap, want_ac, want_cluster;
  };
  const Case cases[] = {
      {"peer on every address", v4, [](Config* c) { c->LPUrls = {"https://0.0.0.0:2380"}; }, "10.0.0.7",
       "http://10.0.0.7:2380", kDefaultClientURL, "default=http://localhost:2380"},
      {"client on every address", v4, [](Config* c) { c->LCUrls = {"http://0.0.0.0:4001"}; }, "10.0.0.7",
       kDefaultPeerURL, "http://10.0.0.7:4001", "default=http://localhost:2380"},
      {"advertised peer URL set by the user", v4,
       [](Config* c) {
         // An advertised URL other than the default is the user's choice, so DefaultPeerHost is
         // false and nothing is replaced. The returned host is then empty even though the look-up
         // had an answer.
         c->LPUrls = {"http://0.0.0.0:2380"};
         c->APUrls = {"http://10.1.1.1:2380"};
       },
       "", "http://10.1.1.1:2380", kDefaultClientURL, "default=http://localhost:2380"},
      {"listening on one address", v4, [](Config* c) { c->LPUrls = {"http://127.0.0.1:2380"}; }, "",
       kDefaultPeerURL, kDefaultClientURL, "default=http://localhost:2380"},
      {"named member, cluster follows the new URL", v4,
       [](Config* c) {
         c->Name = "n1";
         c->LPUrls = {"http://0.0.0.0:2390"};
       },
       "10.0.0.7", "http://10.0.0.7:2390", kDefaultClientURL, "n1=http://10.0.0.7:2390"},
      {"named member, cluster given by the user", v4,
       [](Config* c) {
         // The cluster text no longer equals the default one passed in, so it counts as given by
         // the user and is kept, although the member has a name of its own.
         c->Name = "n1";
         c->InitialCluster = "n1=http://10.9.9.9:2380";
       },
       "", kDefaultPeerURL, kDefaultClientURL, "n1=http://10.9.9.9:2380"},
      {"no default host: the name rule only", {"", base::Unavailable("no default route")},
       [](Config* c) {
         c->Name = "n1";
         c->LPUrls = {"http://0.0.0.0:2380"};
       },
       "", kDefaultPeerURL, kDefaultClientURL, "n1=http://localhost:2380"},
      {"IPv6 default host", {"fd00::7", base::OkStatus()}, [](Config* c) { c->LPUrls = {"http://0.0.0.0:2380"}; },
       "fd00::7", "http://[fd00::7]:2380", kDefaultClientURL, "default=http://localhost:2380"},
  };
  for (const auto& tc : cases) {
    Config c = NewConfig();
    // Taken before the row's change, because the rename compares the cluster text with the one the
    // program began with. Reading it after the change would make a user's own text look like the
    // default.
    const std::string default_cluster = c.InitialCluster;
    tc.f(&c);
    auto got = c.UpdateDefaultClusterFromHost(default_cluster, tc.machine);
    EXPECT_EQ(got.host, tc.want_host) << tc.name;
    EXPECT_EQ(got.status, tc.machine.status) << tc.name;
    EXPECT_EQ(c.APUrls, std::vector<std::string>{tc.want_ap}) << tc.name;
    EXPECT_EQ(c.ACUrls, std::vector<std::string>{tc.want_ac}) << tc.name;
    EXPECT_EQ(c.InitialCluster, tc.want_cluster) << tc.name;
  }
}

// A row breaks one rule of an otherwise valid record and expects the whole message. Validate
// returns the first problem it meets, with the listen URLs checked before the cluster state, the
// sources and the timings.
TEST(ConfigTest, ValidateFailures) {
  struct Case {
    const char* name;
    std::function<void(Config*)> f;
    std::string want;
  };
  // The "two sources" row sets just the discovery URL: NewConfig has already filled the initial
  // cluster, which makes two. In the "election short" row 5 * 100 = 500 is more than 499, so the
  // smallest election timeout for the default tick is 500.
  const Case cases[] = {
      {"state", [](Config* c) { c->ClusterState = "New"; }, "unexpected clusterState \"New\""},
      {"state quoted", [](Config* c) { c->ClusterState = "new\""; }, "unexpected clusterState \"new\\\"\""},
      {"two sources", [](Config* c) { c->Durl = "http://d"; }, ErrBootstrapConflict().message()},
      {"election short", [](Config* c) { c->ElectionMs = 499; },
       "--election-timeout[499ms] should be at least as 5 times as --heartbeat-interval[100ms]"},
      {"no heartbeat", [](Config* c) { c->TickMs = 0; }, "--heartbeat-interval[0ms] should be at least 1ms"},
      {"election long", [](Config* c) { c->ElectionMs = 50001; },
       "--election-timeout[50001ms] is too long, and should be set less than 50000ms"},
      {"no port", [](Config* c) { c->LCUrls = {"http://127.0.0.1"}; },
       "URL address does not have the form \"host:port\": http://127.0.0.1"},
      {"IPv6 without port", [](Config* c) { c->LPUrls = {"http://[::1]"}; },
       "URL address does not have the form \"host:port\": http://[::1]"},
      {"colons past the host", [](Config* c) { c->LCUrls = {"http://a:b:2379"}; },
       "URL address does not have the form \"host:port\": http://a:b:2379"},
      {"advertise", [](Config* c) { c->ACUrls.clear(); }, ErrAdvertiseClientURLsRequired().message()},
  };
  for (const auto& tc : cases) {
    Config c = NewConfig();
    tc.f(&c);
    EXPECT_EQ(c.Validate().message(), tc.want) << tc.name;
  }
  // The boundary itself passes: 5 * 100 is not greater than 500.
  Config ok = NewConfig();
  ok.ElectionMs = 500;
  EXPECT_TRUE(ok.Validate().ok());
}

// Steps one record through the CA settings in turn. The pair of files alone is enough for a
// server, and what makes it ask for client certificates is CAFile or ClientCertAuth, as
// RequiresClientCert says.
TEST(ConfigTest, TLSFilesOfAServer) {
  TLSInfo t{.CertFile = "c.pem", .KeyFile = "k.pem"};
  auto f = t.ServerFiles();
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->client_cert_auth);
  t.TrustedCAFile = "ca.pem";
  EXPECT_FALSE(t.ServerFiles()->client_cert_auth);  // a trusted CA alone asks for nothing
  // Both CA fields now name the same file, which is allowed; two different names are refused in
  // the table below. CAFile being set is what turns client verification on here, since
  // ClientCertAuth is still false.
  t.CAFile = "ca.pem";
  f = t.ServerFiles();
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->client_cert_auth);
  EXPECT_EQ(f->trusted_ca_file, "ca.pem");

  // The rows follow the order of the checks in ServerFiles: a missing key, two CA files that
  // differ, then required client certificates with no CA to verify them.
  struct Case {
    TLSInfo t;
    std::string want;
  } cases[] = {
      {{.CertFile = "c.pem"}, "KeyFile and CertFile must both be present[key: , cert: c.pem]"},
      {{.CertFile = "c.pem", .KeyFile = "k.pem", .CAFile = "a.pem", .TrustedCAFile = "b.pem"},
       "give client CAs in one file: ca a.pem and trusted-ca b.pem differ"},
      // Client certificates without a CA to check them against would be
      // checked against the system's roots.
      {{.CertFile = "c.pem", .KeyFile = "k.pem", .ClientCertAuth = true},
       "client certificate authentication needs a CA file to verify clients against"},
  };
  // Compares the beginning of the message because the last refusal goes on with the record's
  // String() in brackets.
  for (const auto& c : cases) {
    auto got = c.t.ServerFiles();
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_TRUE(got.status().message().starts_with(c.want)) << got.status().message();
  }
  // String() prints the ClientCertAuth field itself, so it reads false here even though CAFile
  // makes the server ask for client certificates.
  EXPECT_EQ(t.String(), "cert = c.pem, key = k.pem, ca = ca.pem, trusted-ca = ca.pem, client-cert-auth = false");
}

// A client of servers checks them under ServerName against the system's
// roots, but against a CA of the user's own under the name it dials.
TEST(ConfigTest, TLSFilesOfAClient) {
  // In the last row both CA files are given and differ. ServerFiles refuses that, but ClientFiles
  // takes it and prefers TrustedCAFile, so b.pem is expected.
  struct Case {
    TLSInfo t;
    std::string trusted_ca, server_name;
  } cases[] = {
      {{.ServerName = "example.com"}, "", "example.com"},
      {{.TrustedCAFile = "ca.pem", .ServerName = "example.com"}, "ca.pem", ""},
      {{.CAFile = "ca.pem", .ServerName = "example.com"}, "ca.pem", ""},
      {{.CAFile = "a.pem", .TrustedCAFile = "b.pem"}, "b.pem", ""},
  };
  for (const auto& c : cases) {
    auto f = c.t.ClientFiles();
    EXPECT_EQ(f.trusted_ca_file, c.trusted_ca) << c.t.String();
    EXPECT_EQ(f.server_name, c.server_name) << c.t.String();
  }
}

// A small KV service over the server, enough to see gRPC arrive through the
// sniffing listener.
class RangeOnly final : public ::hoardserverpb::KV::Service {
 public:
  // The server is borrowed. It is the one StartHoard passes to RegisterServices, so calls may
  // reach this service only while that store exists.
  explicit RangeOnly(hoardserver::HoardServer* s) : s_(s) {}
  grpc::Status Range(grpc::ServerContext*, const ::hoardserverpb::RangeRequest* req,
                     ::hoardserverpb::RangeResponse* resp) override {
    // The context bounds the read at ten seconds, whatever deadline the caller set. An error
    // becomes UNKNOWN with the store's message, so a caller cannot tell kinds of failure apart by
    // code.
    auto r = s_->Range(hoardserver::Context::WithTimeout(std::chrono::seconds(10)), *req);
    if (!r.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, r.status().message());
    *resp = *r;
    return grpc::Status::OK;
  }

 private:
  hoardserver::HoardServer* s_;
};

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" is
// found once in "aaa". The text looked for must not be empty, or the search would stay where it
// is.
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// An out-of-range quota setting is reported once, not once per write.
TEST(V3ServerAdapterTest, QuotaWarningLoggedOnceForManyWrites) {
  // One value below zero and one just above the largest quota, the two sides of the valid range.
  // They log different warnings, so the expected text is chosen by the sign further down.
  for (int64_t configured : {int64_t{-1}, hoardserver::kMaxQuotaBytes + 1}) {
    ::unicorv::base::testing::TempDir tmp_dir;
    hoardserver::ServerConfig sc;
    sc.data_dir = tmp_dir.path();
    sc.peer_urls = {kDefaultPeerURL};
    sc.client_urls = {kDefaultClientURL};
    sc.initial_peer_urls_map = {{"default", {kDefaultPeerURL}}};
    sc.initial_cluster_token = "hoard-cluster";
    sc.tick_ms = 10;
    sc.quota_backend_bytes = configured;
    auto s = hoardserver::HoardServer::New(sc);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    ASSERT_TRUE((*s)->Start().ok());
    const char* warning = configured < 0 ? "disabling backend quota" : "exceeds maximum quota";
    // The log goes to either stream, as logging was set up or not.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
      // The adapter is made and used while output is being captured, so the warning is caught
      // whether it is logged on construction or at the first check. Fifty checks would show fifty
      // lines if it were logged for each write.
      V3ServerAdapter adapter(s->get());
      ::hoardserverpb::PutRequest put;
      put.set_key("k");
      put.set_value("v");
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(adapter.QuotaAvailable(put));
    }
    // Fetching the captured text also ends the capture. Both streams must be fetched before the
    // next round of the loop can start capturing again.
    std::string logged = ::testing::internal::GetCapturedStdout();
    logged += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(logged, warning), 1u) << configured << ": " << logged;
    EXPECT_TRUE((*s)->Stop().ok());
  }
}

TEST(StartHoardTest, OnePortServesGrpcAndHttp1) {
  ::unicorv::base::testing::TempDir tmp_dir;
  std::string dir = tmp_dir.path();
  Config c = SingleMemberConfig(dir);
  // Declared ahead of the store so that it is destroyed after it: the gRPC server keeps a plain
  // pointer to the registered service. It is filled inside the callback because the HoardServer it
  // needs is made by StartHoard.
  std::unique_ptr<RangeOnly> svc;
  Services services;
  services.RegisterServices = [&svc](grpc::ServerBuilder& b, hoardserver::HoardServer& s) {
    svc = std::make_unique<RangeOnly>(&s);
    b.RegisterService(svc.get());
  };
  auto h = StartHoard(c, std::move(services));
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  // Waits for the member to be ready, so that the put below is not made against a store still
  // starting.
  ASSERT_TRUE((*h)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
  std::string addr = (*h)->ClientAddrs().at(0);

  ::hoardserverpb::PutRequest put;
  put.set_key("k");
  put.set_value("v");
  // RangeOnly implements no Put, so the value is written through the server in the process.
  // Reading it back over gRPC then shows that the port leads to the same store.
  ASSERT_TRUE((*h)->Server().Put(hoardserver::Context::WithTimeout(std::chrono::seconds(10)), put).ok());

  auto stub = ::hoardserverpb::KV::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ::hoardserverpb::RangeRequest rr;
  rr.set_key("k");
  ::hoardserverpb::RangeResponse resp;
  grpc::Status st = stub->Range(&ctx, rr, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.kvs_size(), 1);
  EXPECT_EQ(resp.kvs(0).value(), "v");

  // An HTTP/1 request on the same port reaches the HTTP/1 side.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Writes the request by hand on a plain socket, dialling the port taken from the address the
  // store reported. The size sent is one less than the array's, leaving out its closing NUL.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  const char req[] = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req, sizeof(req) - 1), static_cast<ssize_t>(sizeof(req) - 1));
  char buf[64] = {};
  ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
  // Twelve characters are "HTTP/1.1 200", enough to tell that an HTTP/1 handler answered with
  // success.
  EXPECT_EQ(std::string(buf).substr(0, 12), "HTTP/1.1 200");
  close(fd);
  EXPECT_TRUE((*h)->Stop().ok());
  // Frees the store explicitly once it is stopped, while the service it was given and its data
  // directory still exist.
  h->reset();
}

// A store with the real version-3 services on its client port.
class Store {
 public:
  // `in_process`: whole unary KV calls over TLS are served without the gRPC server.
  explicit Store(const std::function<void(Config*)>& tweak, bool in_process = false) {
    dir_ = temp_dir_.path();
    Config c = SingleMemberConfig(dir_ + "/data");
    tweak(&c);
    Services services;
    // Runs with the server StartHoard made, which does not exist before that call, so the adapter
    // and the services over it are built here. Both are kept as members because the gRPC builder
    // and the service object hold plain pointers.
    services.RegisterServices = [this](grpc::ServerBuilder& b, hoardserver::HoardServer& s) {
      adapter_ = std::make_unique<V3ServerAdapter>(&s);
      rpc_ = std::make_unique<v3rpc::Server>(adapter_.get());
      rpc_->RegisterOn(b);
      (void)rpc_->Start();
    };
    // Returns the adapter itself, not a second one, so calls served in the process and calls
    // relayed to gRPC end in the same object. Reading the member at call time matters: it is still
    // null when this function is assigned.
    if (in_process) services.UnaryServer = [this]() -> v3rpc::V3Server* { return adapter_.get(); };
    auto h = StartHoard(c, std::move(services));
    // A failed start is kept here and not reported, so a test can compare its message. h_ then
    // stays null, and H() must not be called unless started is OK.
    started = h.status();
    if (!h.ok()) return;
    h_ = std::move(*h);
    EXPECT_TRUE(h_->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
  }
  ~Store() {
    // The services stop before the store they call into. Each pointer is checked because a start
    // that failed may have left either of them unset. A test may have stopped the store already,
    // so the results are dropped.
    if (rpc_) (void)rpc_->Stop();
    if (h_) (void)h_->Stop();
  }
  // Valid after a successful start; otherwise there is nothing to refer to.
  Hoard& H() { return *h_; }
  const std::string& Dir() const { return dir_; }

  base::Status started;

 private:
  // The order of these members matters, as they are destroyed from the last to the first: the
  // store goes first, then the services, then the adapter they point to, and the directory holding
  // the data goes at the end.
  base::testing::TempDir temp_dir_{"embed"};
  std::string dir_;
  std::unique_ptr<V3ServerAdapter> adapter_;
  std::unique_ptr<v3rpc::Server> rpc_;
  std::unique_ptr<Hoard> h_;
};

// The target is a plain "/" because the path comes from the URL given to the client's Do. The
// number 11 is how Beast writes HTTP/1.1.
base::http::Request Post(std::string body) {
  base::http::Request r{base::http::bh::verb::post, "/", 11};
  r.set(base::http::bh::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

// The port's gRPC server is built by the first connection or call that
// needs it, whatever its kind, and every call that races that start is
// served; a stop before it, or after it, ends everything.
TEST(StartHoardTest, TheGRPCServerIsBuiltByItsFirstCallAndCallsRacingItAreServed) {
  namespace pb = ::hoardserverpb;
  // A function rather than a value, so that a call's thirty seconds begin when the call does and
  // not when the table is built.
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(30); };
  struct Case {
    const char* name;
    std::function<grpc::Status(const std::string& addr)> call;
  };
  // The kinds differ in how a call reaches the port: a unary call, two kinds of stream and a JSON
  // request over HTTP/1. Each entry turns its result into a grpc::Status, so that the loop below
  // can judge them alike.
  const std::vector<Case> cases = {
      {"unary",
       [&](const std::string& addr) {
         auto kv = pb::KV::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
         grpc::ClientContext ctx;
         ctx.set_deadline(deadline());
         pb::PutRequest put;
         put.set_key("k");
         pb::PutResponse resp;
         return kv->Put(&ctx, put, &resp);
       }},
      {"watch stream",
       [&](const std::string& addr) {
         auto w = pb::Watch::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
         grpc::ClientContext ctx;
         ctx.set_deadline(deadline());
         auto stream = w->Watch(&ctx);
         pb::WatchRequest req;
         req.mutable_create_request()->set_key("k");
         pb::WatchResponse resp;
         // A watch has no natural end, so the "created" answer is taken as success. The stream is
         // then cancelled before Finish, whose status would report that cancellation and is
         // dropped.
         if (!stream->Write(req) || !stream->Read(&resp) || !resp.created()) {
           return grpc::Status(grpc::StatusCode::UNKNOWN, "no created answer");
         }
         ctx.TryCancel();
         (void)stream->Finish();
         return grpc::Status::OK;
       }},
      {"lease keep-alive stream",
       [&](const std::string& addr) {
         auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
         auto lease = pb::Lease::NewStub(ch);
         pb::LeaseGrantRequest grant;
         grant.set_ttl(60);
         pb::LeaseGrantResponse granted;
         grpc::ClientContext gctx;
         gctx.set_deadline(deadline());
         if (auto st = lease->LeaseGrant(&gctx, grant, &granted); !st.ok()) return st;
         // A ClientContext serves a single call, so the stream needs one apart from the grant's.
         // The grant comes first because a keep-alive renews a lease that exists, and its ID is
         // known only from the answer.
         grpc::ClientContext ctx;
         ctx.set_deadline(deadline());
         auto stream = lease->LeaseKeepAlive(&ctx);
         pb::LeaseKeepAliveRequest req;
         req.set_id(granted.id());
         pb::LeaseKeepAliveResponse resp;
         // An answer alone is not enough: a remaining time of zero or less is counted as no
         // renewal.
         if (!stream->Write(req) || !stream->Read(&resp) || resp.ttl() <= 0) {
           return grpc::Status(grpc::StatusCode::UNKNOWN, "no renewal");
         }
         (void)stream->WritesDone();
         return stream->Finish();
       }},
      {"gateway JSON",
       [&](const std::string& addr) {
         base::http::Client client;
         auto put = client.Do("http://" + addr + "/v3alpha/kv/put", Post(R"({"key":"Zm9v","value":"YmFy"})"));
         // Separates a request that got no HTTP answer from one answered with an error, whose body
         // is kept as the message.
         if (!put.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, put.status().ToString());
         if (put->result_int() != 200u) return grpc::Status(grpc::StatusCode::UNKNOWN, put->body());
         return grpc::Status::OK;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each kind of call, because the point is the first call to a port whose gRPC
    // server has not been built. Reusing a store would let the first kind build it for the rest.
    Store s([](Config*) {});
    ASSERT_TRUE(s.started.ok()) << s.started.ToString();
    EXPECT_FALSE(s.H().GRPCServerBuilt());
    const std::string addr = s.H().ClientAddrs().at(0);
    // Each on a connection of its own, all at once.
    constexpr int kRacing = 8;
    // Sized before the threads start, so each writes an element of its own and needs no lock; a
    // growing vector could move the elements under them.
    std::vector<grpc::Status> got(kRacing);
    {
      // The threads are joined when this vector goes out of scope, so the results below are read
      // after the last call has ended.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kRacing; ++i) callers.emplace_back([&, i] { got[i] = c.call(addr); });
    }
    for (const auto& st : got) EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_TRUE(s.H().GRPCServerBuilt());
    EXPECT_TRUE(s.H().Stop().ok());
  }
  // Stopped before any call needed it: nothing to build, and none is built.
  Store idle([](Config*) {});
  ASSERT_TRUE(idle.started.ok()) << idle.started.ToString();
  EXPECT_TRUE(idle.H().Stop().ok());
  EXPECT_FALSE(idle.H().GRPCServerBuilt());
}

// Sends one request to each kind of route on the client port, the gateway, a user handler and the
// version-2 API, and looks at which of them carry cross-origin headers. The peer listener is asked
// last.
TEST(StartHoardTest, ClientPortServesGatewayUserHandlersAndNotFound) {
  Store s([](Config* c) {
    // The single allowed origin. The version-2 request below comes from it, while the preflight
    // comes from another one.
    ASSERT_TRUE(c->CorsInfo->Set("http://a.example").ok());
    c->UserHandlers["/hello"] = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      (void)w.Send(base::http::PlainError(200, "hi"));
    };
  });
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  std::string base = "http://" + s.H().ClientAddrs().at(0);
  base::http::Client client;

  auto put = client.Do(base + "/v3alpha/kv/put", Post(R"({"key":"Zm9v","value":"YmFy"})"));
  ASSERT_TRUE(put.ok()) << put.status().ToString();
  EXPECT_EQ(put->result_int(), 200u) << put->body();
  auto range = client.Do(base + "/v3alpha/kv/range", Post(R"({"key":"Zm9v"})"));
  ASSERT_TRUE(range.ok());
  // The put was the first write to a new store, hence revision 2 with version 1. The numbers are
  // quoted because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_NE(range->body().find(R"("kvs":[{"key":"Zm9v","create_revision":"2","mod_revision":"2","version":"1","value":"YmFy"}],"count":"1")"),
            std::string::npos)
      << range->body();

  auto hello = client.Do(base + "/hello", base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(hello.ok());
  // The handler passed "hi"; the line feed is added by PlainError.
  EXPECT_EQ(hello->body(), "hi\n");
  // The v2 API under "/", with cross-origin headers for allowed origins.
  base::http::Request get{base::http::bh::verb::get, "/", 11};
  get.set("Origin", "http://a.example");
  auto v2 = client.Do(base + "/version", get);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->result_int(), 200u);
  EXPECT_NE(v2->body().find("\"hoardserver\":\"3.1.5\""), std::string::npos) << v2->body();
  EXPECT_EQ((*v2)["Access-Control-Allow-Origin"], "http://a.example");
  // A preflight from an origin that is not allowed still gets 200, but without the header that
  // names an allowed origin, and it is the missing header that makes a browser refuse.
  base::http::Request preflight{base::http::bh::verb::options, "/v2/keys/x", 11};
  preflight.set("Origin", "http://b.example");
  auto pre = client.Do(base + "/v2/keys/x", preflight);
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->result_int(), 200u);
  EXPECT_EQ((*pre)["Access-Control-Allow-Origin"], "");
  // The gateway is not behind the cross-origin handler.
  EXPECT_EQ((*range)["Access-Control-Allow-Origin"], "");

  // The peer listener serves the peer handler.
  auto peer = client.Do("http://" + s.H().PeerAddrs().at(0) + "/members",
                        base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(peer.ok()) << peer.status().ToString();
  EXPECT_EQ(peer->result_int(), 200u) << peer->body();
  EXPECT_NE(peer->body().find("\"name\":\"default\""), std::string::npos) << peer->body();
}

TEST(StartHoardTest, ProfilingIsServedOnTheClientPortOnlyWhenOnAndNeverOverAUserHandler) {
  // Runs the same requests with profiling off and on. The paths must answer 404 in the first
  // round, so that the 200 of the second can be put down to the setting.
  for (bool on : {false, true}) {
    Store s([on](Config* c) {
      c->EnablePprof = on;
      // Takes a path under the profiler's own prefix. It must answer "mine" in both rounds, which
      // shows that turning profiling on does not replace a handler the program registered.
      c->UserHandlers["/debug/pprof/symbol"] = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        (void)w.Send(base::http::PlainError(200, "mine"));
      };
    });
    ASSERT_TRUE(s.started.ok()) << s.started.ToString();
    std::string base = "http://" + s.H().ClientAddrs().at(0);
    base::http::Client client;
    auto get = [&](const std::string& path) {
      return client.Do(base + path, base::http::Request{base::http::bh::verb::get, "/", 11});
    };
    auto index = get("/debug/pprof/");
    ASSERT_TRUE(index.ok()) << index.status().ToString();
    EXPECT_EQ(index->result_int(), on ? 200u : 404u) << on << index->body();
    auto threads = get("/debug/pprof/threads");
    ASSERT_TRUE(threads.ok());
    EXPECT_EQ(threads->result_int(), on ? 200u : 404u) << on << threads->body();
    auto symbol = get("/debug/pprof/symbol");
    ASSERT_TRUE(symbol.ok());
    EXPECT_EQ(symbol->body(), "mine\n") << on;
    // The command line, NUL after each argument, and every thread's stack.
    auto cmdline = get("/debug/pprof/cmdline");
    ASSERT_TRUE(cmdline.ok());
    EXPECT_EQ(cmdline->result_int(), on ? 200u : 404u) << on;
    // The NUL is added as a character, because a string literal containing it would be cut there
    // when turned into a std::string. Finding it right after the program's name shows where the
    // first argument ends.
    if (on) EXPECT_NE(cmdline->body().find(std::string("unicorv_hoard_embed_test") + '\0'), std::string::npos);
    for (const char* path : {"/debug/pprof/goroutine", "/debug/pprof/block"}) {
      auto got = get(path);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->result_int(), on ? 200u : 404u) << on << path << got->body();
    }
  }
}

// A CA, an intermediate CA under it, a client leaf "alice" under the
// intermediate and a server leaf for 127.0.0.1 under the CA.
void MakePKI(const std::string& d) {
  // The extensions decide what each certificate is good for. The intermediate must be marked as a
  // CA, or the client leaf it signs would not verify.
  std::ofstream(d + "/int.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
  std::ofstream(d + "/client.ext") << "extendedKeyUsage=clientAuth\n";
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n";
  // The commands run in order since later ones need earlier results: the CA signs the intermediate
  // and the server, then the intermediate signs the client. The text closes a bracket that is
  // opened where it is run, so the redirection covers the whole group.
  std::string cmd = "cd " + d + " && set -e && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=test-ca && "
      "for n in int client server; do openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout $n.key -out $n.csr -subj /CN=$n; done && "
      "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem -days 2 -extfile int.ext && "
      "openssl x509 -req -in client.csr -CA int.pem -CAkey int.key -CAcreateserial -out client.pem -days 2 "
      "-extfile client.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile server.ext && "
      "cat client.pem int.pem > client-chain.pem) >/dev/null 2>&1";
  // On failure the assertion leaves just this helper; the calling test goes on and fails later for
  // want of the files.
  ASSERT_EQ(std::system(("(" + cmd).c_str()), 0);
}

// Reads through stream buffer iterators, which keep white space and line ends as they are. A file
// that cannot be opened gives an empty string and no error.
std::string ReadWhole(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client port over TLS on a port of the kernel's, with MakePKI's
// server leaf and client certificates of its CA required.
void ServeClientTLS(Config* c, const std::string& pki) {
  // Port 0 lets the kernel pick a free port, so tests must take the real one from ClientAddrs().
  c->LCUrls = {"https://127.0.0.1:0"};
  c->ClientTLSInfo.CertFile = pki + "/server.pem";
  c->ClientTLSInfo.KeyFile = pki + "/server.key";
  // Just the root CA is given. A client whose certificate was signed by the intermediate must
  // therefore send the intermediate along.
  c->ClientTLSInfo.CAFile = pki + "/ca.pem";
  c->ClientTLSInfo.ClientCertAuth = true;
}

// gRPC credentials trusting MakePKI's CA, with its client leaf and chain
// when `with_cert`.
grpc::SslCredentialsOptions PKICredentials(const std::string& d, bool with_cert = true) {
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = read(d + "/ca.pem");
  // Without these two fields the handshake still checks the server, but offers no client
  // certificate, which the tests use as the anonymous case.
  if (with_cert) {
    o.pem_private_key = read(d + "/client.key");
    // The chain file holds the leaf followed by the intermediate, which the server needs to link
    // the leaf to its root.
    o.pem_cert_chain = read(d + "/client-chain.pem");
  }
  return o;
}

// A client certificate of MakePKI's CA for `cn`, as `cn`.pem and .key.
void MakeClientCert(const std::string& d, const std::string& cn) {
  // Signs straight under the root, so the certificate needs no chain file. It uses ca.pem, ca.key
  // and client.ext, so MakePKI must have run in the same directory. The name becomes both the
  // subject and part of a shell command, and must be a plain word.
  const std::string cmd = "cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                          cn + ".key -out " + cn + ".csr -subj /CN=" + cn + " && openssl x509 -req -in " + cn +
                          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + cn + ".pem -days 2 -extfile client.ext";
  ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cn;
}

// Requests waiting for the client port's handler threads wait in a line a
// certificate name, each name with its share of what may wait: one name
// that keeps every thread busy and fills its line is refused at once, and
// another name and a reserved one still wait their turn and are served.
TEST(StartHoardTest, RequestsWaitingForAThreadAreSharedOutByCertificateName) {
  ::unicorv::base::testing::TempDir tmp_pki;
  const std::string pki = tmp_pki.path();
  MakePKI(pki);
  for (const char* cn : {"holder-a", "holder-b", "unicorv"}) MakeClientCert(pki, cn);
  constexpr int kThreads = 16;  // 32 may wait: 2 a name, 8 kept for "unicorv"
  // Guards the two values the handlers share with the test: how many have started and whether they
  // may finish. These are declared before the store, because its handlers refer to them until the
  // store is gone.
  base::Mutex mu;
  base::CondVar cv;
  int blocked = 0;
  bool released = false;
  Store s([&](Config* c) {
    ServeClientTLS(c, pki);
    c->ClientMaxHandlerThreads = kThreads;
    c->ClientReservedCertNames = {"unicorv"};
    // Holds its thread until the test lets go. Raising the counter first tells the test that this
    // request has a thread and is not merely in the line.
    c->UserHandlers["/hold"] = [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      {
        base::MutexLock l(mu);
        ++blocked;
        cv.NotifyAll();
        cv.Wait(l, [&]() REQUIRES(mu) { return released; });
      }
      (void)w.Send(base::http::PlainError(200, "held"));
    };
  });
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  const std::string url = "https://" + s.H().ClientAddrs().at(0) + "/hold";
  // Lets the held handlers finish, and any that start later run straight through, since the flag
  // is never set back.
  auto release = [&] {
    base::MutexLock l(mu);
    released = true;
    cv.NotifyAll();
  };
  base::Mutex done_mu;
  base::CondVar done_cv;
  int done = 0;
  // Each on a connection of its own, answered on a thread of the test's.
  auto ask = [&](const std::string& cn) {
    // The launch policy forces a thread per request; a deferred one would not be sent until its
    // future was read. The name is copied because the caller's string may be gone before the
    // thread reads it.
    return std::async(std::launch::async, [&, cn] {
      base::http::ClientOptions o;
      o.tls = base::http::TlsFiles{pki + "/" + cn + ".pem", pki + "/" + cn + ".key", pki + "/ca.pem"};
      // A client made for this one request has a connection of its own, with the certificate that
      // decides whose share the request counts against.
      auto res = base::http::Client(o).Do(url, base::http::Request{base::http::bh::verb::get, "/", 11});
      base::MutexLock l(done_mu);
      ++done;
      done_cv.NotifyAll();
      // A request with no HTTP answer is -1, so it cannot be mistaken for the 429 of a refusal.
      return res.ok() ? static_cast<int>(res->result_int()) : -1;
    });
  };
  std::vector<std::future<int>> running, name_a, others;
  // One at a time, each on its thread before the next: a burst of them
  // would wait for threads to start, past the name's share.
  for (int i = 0; i < kThreads; ++i) {
    running.push_back(ask("holder-a"));
    base::MutexLock l(mu);
    // Waits for the exact count before sending the next, so after sixteen rounds sixteen handlers
    // hold the sixteen threads and nothing is in the line.
    cv.Wait(l, [&]() REQUIRES(mu) { return blocked == i + 1; });
  }
  // Past the two of its share waiting, the name's third is refused at once
  // (the guard is for a refusal that never comes, not a measure of it).
  for (int i = 0; i < 3; ++i) name_a.push_back(ask("holder-a"));
  bool refused_one = false;
  {
    base::MutexLock l(done_mu);
    // Every handler is still held at this point, so a request that finishes cannot have been
    // served. The first one to count as done must therefore be one that was turned away.
    refused_one = done_cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(done_mu) { return done >= 1; });
  }
  // Lets the handlers go before the assertion can leave the test: a future from std::async waits
  // for its call when destroyed, and calls that are never released would block there for good.
  if (!refused_one) release();
  ASSERT_TRUE(refused_one) << "the name's request past its share waited with the others";
  // Sent while holder-a still fills the threads and its own part of the line. That these five are
  // served shows that one name's waiting requests do not use up the room of others.
  others.push_back(ask("holder-b"));
  for (int i = 0; i < 4; ++i) others.push_back(ask("unicorv"));
  release();
  for (auto& f : running) EXPECT_EQ(f.get(), 200);
  std::multiset<int> a;
  for (auto& f : name_a) a.insert(f.get());
  // Which of the three is refused depends on the order of arrival, so the answers are compared as
  // a multiset and not one by one.
  EXPECT_EQ(a, (std::multiset<int>{200, 200, 429}));
  for (auto& f : others) EXPECT_EQ(f.get(), 200);
}

TEST(StartHoardTest, TLSListenerTakesClientIdentityFromTheVerifiedLeaf) {
  ::unicorv::base::testing::TempDir tmp_pki;
  std::string pki = tmp_pki.path();
  MakePKI(pki);
  Store s([&](Config* c) {
    // One listener, both plain and TLS.
    c->LCUrls = {"https://127.0.0.1:0", "http://127.0.0.1:0"};
    c->ClientTLSInfo.CertFile = pki + "/server.pem";
    c->ClientTLSInfo.KeyFile = pki + "/server.key";
    c->ClientTLSInfo.CAFile = pki + "/ca.pem";
    c->ClientTLSInfo.ClientCertAuth = true;
    c->UserHandlers["/whoami"] = [](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      // Lists every name the connection carries, each closed by a semicolon, so an intermediate
      // taken for an identity would show as a second entry.
      std::string names;
      for (const auto& n : r.conn.peer_cert_common_names) names += n + ";";
      (void)w.Send(base::http::PlainError(200, names));
    };
  });
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  // Two URLs were configured, both with port 0, and a single address comes back. The plain and the
  // TLS requests below therefore go to the same port.
  ASSERT_EQ(s.H().ClientAddrs().size(), 1u);
  std::string addr = s.H().ClientAddrs().at(0);
  std::string base = "https://" + addr;

  // In the clear there is no client identity, and gRPC works as well.
  base::http::Client plain;
  auto plain_who = plain.Do("http://" + addr + "/whoami", base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(plain_who.ok()) << plain_who.status().ToString();
  // The empty list of names, followed by the line feed PlainError adds.
  EXPECT_EQ(plain_who->body(), "\n");
  {
    auto kv = ::hoardserverpb::KV::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::hoardserverpb::RangeResponse resp;
    // The empty request is meant to fail. INVALID_ARGUMENT has to come from the service, whereas a
    // connection that did not get through would fail with another code.
    EXPECT_TRUE(kv->Range(&ctx, ::hoardserverpb::RangeRequest(), &resp).error_code() ==
                grpc::StatusCode::INVALID_ARGUMENT);  // reached the service: the key is missing
  }

  base::http::ClientOptions with_cert;
  // Uses the chain file and not the bare leaf, because the server knows just the root.
  with_cert.tls = base::http::TlsFiles{pki + "/client-chain.pem", pki + "/client.key", pki + "/ca.pem"};
  base::http::Client client(with_cert);
  auto who = client.Do(base + "/whoami", base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(who.ok()) << who.status().ToString();
  // The intermediate the client sent along names nobody.
  EXPECT_EQ(who->body(), "client;\n");

  // The gateway reaches the services over the listener's own TLS port.
  auto put = client.Do(base + "/v3alpha/kv/put", Post(R"({"key":"Zm9v","value":"YmFy"})"));
  ASSERT_TRUE(put.ok()) << put.status().ToString();
  EXPECT_EQ(put->result_int(), 200u) << put->body();

  base::http::ClientOptions no_cert;
  no_cert.tls = base::http::TlsFiles{"", "", pki + "/ca.pem"};
  base::http::Client anonymous(no_cert);
  // Differs from the accepted client in the missing key pair alone and trusts the same CA. The
  // request must fail outright rather than come back with an HTTP status.
  EXPECT_FALSE(anonymous.Do(base + "/whoami", base::http::Request{base::http::bh::verb::get, "/", 11}).ok());

  // gRPC on the same port, with and without a client certificate.
  for (bool cert : {true, false}) {
    grpc::SslCredentialsOptions o = PKICredentials(pki, cert);
    auto kv = ::hoardserverpb::KV::NewStub(grpc::CreateChannel(addr, grpc::SslCredentials(o)));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::hoardserverpb::RangeRequest rr;
    rr.set_key("foo");
    ::hoardserverpb::RangeResponse resp;
    grpc::Status st = kv->Range(&ctx, rr, &resp);
    // The same expectation covers both rounds: the call succeeds exactly when a certificate was
    // sent.
    EXPECT_EQ(st.ok(), cert) << st.error_message();
    if (cert && st.ok()) {
      ASSERT_EQ(resp.kvs_size(), 1);
      // The pair that the gateway's put stored, read back here through gRPC, so both ways in lead
      // to one store.
      EXPECT_EQ(resp.kvs(0).value(), "bar");
    }
  }
}

// Unary KV calls over TLS give the same answers, statuses and call counts
// whether the port serves them in the process or relays them to the gRPC
// server; a method it does not take in the process still reaches gRPC.
TEST(StartHoardTest, TLSUnaryCallsAnswerTheSameServedInProcessOrRelayed) {
  ::unicorv::base::testing::TempDir tmp_pki;
  std::string pki = tmp_pki.path();
  MakePKI(pki);
  namespace pb = ::hoardserverpb;
  // What one run left behind, in a form that can be compared with the other run's by equality.
  struct Seen {
    std::vector<std::string> answers;  // code, message and the response's fields, call by call
    std::map<std::string, double> counts;
    bool grpc_built = false;
  };
  // Takes a snapshot of the process's counters. They go on growing from one store to the next, so
  // a single reading says nothing about a run; the difference between two readings does.
  auto counts = [] {
    v3rpc::GrpcMetrics& m = v3rpc::Metrics();
    std::map<std::string, double> out;
    for (const auto& [service, method] : std::vector<std::pair<const char*, const char*>>{
             {"hoardserverpb.KV", "Put"},
             {"hoardserverpb.KV", "Range"},
             {"hoardserverpb.KV", "Txn"},
             {"hoardserverpb.KV", "DeleteRange"},
             {"hoardserverpb.KV", "Compact"},
             {"hoardserverpb.Lease", "LeaseGrant"},
             {"hoardserverpb.Lease", "LeaseRevoke"}}) {
      out[std::string("started ") + method] = m.started.With({"unary", service, method})->Value();
      out[std::string("sent ") + method] = m.msg_sent.With({"unary", service, method})->Value();
      out[std::string("received ") + method] = m.msg_received.With({"unary", service, method})->Value();
      for (const char* code : {"OK", "InvalidArgument", "NotFound", "FailedPrecondition"}) {
        out[std::string("handled ") + method + " " + code] = m.handled.With({"unary", service, method, code})->Value();
      }
    }
    out["sent bytes"] = m.sent_bytes.Value();
    out["received bytes"] = m.received_bytes.Value();
    return out;
  };
  // Runs the same calls against a store of its own. That store ends with the function, so the two
  // runs follow one another and their counts do not mix.
  auto run = [&](bool in_process) {
    Store s(
        [&](Config* c) {
          ServeClientTLS(c, pki);
        },
        in_process);
    Seen seen;
    EXPECT_TRUE(s.started.ok()) << s.started.ToString();
    // An EXPECT followed by a return, because ASSERT macros return no value and cannot be used in
    // a function that has to.
    if (!s.started.ok()) return seen;
    grpc::SslCredentialsOptions o = PKICredentials(pki);
    auto kv = pb::KV::NewStub(grpc::CreateChannel(s.H().ClientAddrs().at(0), grpc::SslCredentials(o)));
    // One call on `stub`, its answer kept without the member's own IDs.
    auto call_on = [&](auto& stub, auto method, const auto& req, auto resp, bool leader) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      if (leader) ctx.AddMetadata("hasleader", "true");
      grpc::Status st = (stub.*method)(&ctx, req, &resp);
      // These fields may differ between two separate stores without the answers being different.
      // The revision stays in, so both runs must also move the store forward in the same steps.
      if (resp.has_header()) {
        resp.mutable_header()->clear_cluster_id();
        resp.mutable_header()->clear_member_id();
        resp.mutable_header()->clear_raft_term();
      }
      // The code and the message come before the fields, so a failed call is compared as closely
      // as a successful one.
      seen.answers.push_back(std::to_string(st.error_code()) + " " + st.error_message() + " " +
                             resp.ShortDebugString());
    };
    auto call = [&](auto method, const auto& req, auto resp, bool leader = false) {
      call_on(*kv, method, req, resp, leader);
    };
    // Read once the store is up, so that whatever starting it counted is left out of the
    // difference.
    const std::map<std::string, double> before = counts();
    pb::PutRequest put;
    put.set_key("k");
    put.set_value(std::string(300, 'v'));
    call(&pb::KV::Stub::Put, put, pb::PutResponse{});
    // Asks for the pair being replaced, so this answer carries the 300-byte value of the first put
    // back to the client. The check on sent bytes at the end relies on it.
    put.set_prev_kv(true);
    put.set_value("w");
    call(&pb::KV::Stub::Put, put, pb::PutResponse{}, true);
    call(&pb::KV::Stub::Put, pb::PutRequest{}, pb::PutResponse{});  // no key
    pb::RangeRequest range;
    range.set_key("k");
    call(&pb::KV::Stub::Range, range, pb::RangeResponse{});
    range.set_serializable(true);
    call(&pb::KV::Stub::Range, range, pb::RangeResponse{});
    call(&pb::KV::Stub::Range, pb::RangeRequest{}, pb::RangeResponse{});
    pb::TxnRequest txn;
    // Compares with "w", the value the second put left, so the transaction takes its success
    // branch and the range in it returns the key.
    auto* cmp = txn.add_compare();
    cmp->set_key("k");
    cmp->set_target(pb::Compare::VALUE);
    cmp->set_value("w");
    txn.add_success()->mutable_request_range()->set_key("k");
    call(&pb::KV::Stub::Txn, txn, pb::TxnResponse{});
    pb::DeleteRangeRequest del;
    del.set_key("k");
    call(&pb::KV::Stub::DeleteRange, del, pb::DeleteRangeResponse{});
    auto lease = pb::Lease::NewStub(grpc::CreateChannel(s.H().ClientAddrs().at(0), grpc::SslCredentials(o)));
    auto lease_call = [&](auto method, const auto& req, auto resp) { call_on(*lease, method, req, resp, false); };
    pb::LeaseGrantRequest grant;
    // A fixed ID makes the answers of both runs equal, where an ID chosen by the server could
    // differ. It also lets the second grant collide with the first on purpose, and the second
    // revoke find nothing.
    grant.set_id(7);
    grant.set_ttl(60);
    lease_call(&pb::Lease::Stub::LeaseGrant, grant, pb::LeaseGrantResponse{});
    lease_call(&pb::Lease::Stub::LeaseGrant, grant, pb::LeaseGrantResponse{});  // taken
    pb::LeaseRevokeRequest revoke;
    revoke.set_id(7);
    lease_call(&pb::Lease::Stub::LeaseRevoke, revoke, pb::LeaseRevokeResponse{});
    lease_call(&pb::Lease::Stub::LeaseRevoke, revoke, pb::LeaseRevokeResponse{});  // gone
    // In the process, none of the calls so far needs the gRPC server.
    seen.grpc_built = s.H().GRPCServerBuilt();
    pb::CompactionRequest compact;
    compact.set_revision(1);
    call(&pb::KV::Stub::Compact, compact, pb::CompactionResponse{});
    // Both readings come from the same function, so each name looked up in the earlier one is
    // there.
    for (const auto& [name, n] : counts()) seen.counts[name] = n - before.at(name);
    return seen;
  };
  const Seen relayed = run(false);
  const Seen in_process = run(true);
  // Failures inside the runs were recorded but did not stop the test. Comparing two runs that
  // broke early could match by accident, so it ends here instead.
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(in_process.answers, relayed.answers);
  EXPECT_EQ(in_process.counts, relayed.counts);
  // Three puts, three ranges, one transaction, one delete, four lease calls and the compaction
  // make 13.
  ASSERT_EQ(relayed.answers.size(), 13u);
  // The third call is the put without a key. Code 3 is gRPC's INVALID_ARGUMENT, and the text ends
  // in a space because the response after it has no fields to print.
  EXPECT_EQ(relayed.answers[2], "3 hoardserver: key is not provided ");
  // Three puts were sent and the one without a key was refused, which leaves two. These absolute
  // numbers guard against two runs that agree because neither counted anything.
  EXPECT_EQ(relayed.counts.at("handled Put OK"), 2);
  EXPECT_EQ(relayed.counts.at("handled Range InvalidArgument"), 1);
  EXPECT_EQ(relayed.counts.at("handled LeaseGrant OK"), 1);
  EXPECT_EQ(relayed.counts.at("handled LeaseRevoke OK"), 1);
  EXPECT_EQ(relayed.counts.at("handled LeaseRevoke NotFound"), 1);
  EXPECT_GT(relayed.counts.at("sent bytes"), 300);
  EXPECT_TRUE(relayed.grpc_built);
  EXPECT_FALSE(in_process.grpc_built);
}

// A watch whose request is still coming holds no handler thread: with the
// port's one, a put and a linearizable range (run on their connection's
// loop) and a serializable range (read on that thread) are all answered
// while the watch is open, and the watch sees the put.
TEST(StartHoardTest, TLSCallsThatWaitForNothingNeedNoHandlerThread) {
  ::unicorv::base::testing::TempDir tmp_pki;
  std::string pki = tmp_pki.path();
  MakePKI(pki);
  namespace pb = ::hoardserverpb;
  Store s(
      [&](Config* c) {
        ServeClientTLS(c, pki);
        // One thread is the least the port can have, so a watch that held it would leave the calls
        // below waiting until their deadlines.
        c->ClientMaxHandlerThreads = 1;
      },
      true);
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  grpc::SslCredentialsOptions o = PKICredentials(pki);
  // The KV and the watch stubs share this channel, so the short calls travel beside the open
  // watch.
  auto channel = grpc::CreateChannel(s.H().ClientAddrs().at(0), grpc::SslCredentials(o));
  auto kv = pb::KV::NewStub(channel);
  auto watch = pb::Watch::NewStub(channel);
  grpc::ClientContext wctx;
  wctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto rw = watch->Watch(&wctx);
  pb::WatchRequest create;
  create.mutable_create_request()->set_key("k");
  ASSERT_TRUE(rw->Write(create));
  pb::WatchResponse created;
  // Reading the creation answer makes sure the watch is open on the server before the put, so the
  // put's event is one it has to deliver.
  ASSERT_TRUE(rw->Read(&created));
  ASSERT_TRUE(created.created());

  // Five seconds is far below the watch's sixty, so a call stuck behind the watch fails on its own
  // while the watch is still open.
  auto deadline = [](grpc::ClientContext& ctx, int seconds) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  };
  {
    grpc::ClientContext ctx;
    deadline(ctx, 5);
    pb::PutRequest put;
    put.set_key("k");
    put.set_value("v");
    pb::PutResponse resp;
    grpc::Status st = kv->Put(&ctx, put, &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx, 5);
    pb::RangeRequest range;
    range.set_key("k");
    pb::RangeResponse resp;
    grpc::Status st = kv->Range(&ctx, range, &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    ASSERT_EQ(resp.kvs_size(), 1);
    EXPECT_EQ(resp.kvs(0).value(), "v");
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx, 5);
    pb::RangeRequest range;
    range.set_key("k");
    // Lets the member answer from its own data without the round a linearizable read needs, which
    // is why it is served by another path.
    range.set_serializable(true);
    pb::RangeResponse resp;
    grpc::Status st = kv->Range(&ctx, range, &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(resp.kvs_size(), 1);
  }
  pb::WatchResponse event;
  // The event has been waiting since the put and is read last, after the calls have shown that
  // none of them needed the watch to end.
  ASSERT_TRUE(rw->Read(&event));
  ASSERT_EQ(event.events_size(), 1);
  EXPECT_EQ(event.events(0).kv().key(), "k");
  wctx.TryCancel();
  (void)rw->Finish();
}

// A plain connection to a loopback port, "host:port"; -1 when refused.
int ConnectLoopback(const std::string& addr) {
  // Uses the port after the last colon and ignores the host, always dialling the loopback address.
  // The caller owns the returned descriptor; on a refusal it is closed here.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the peer sent until it closed or `seconds` passed with nothing more.
std::string ReadUntilClosed(int fd, int seconds, bool* closed) {
  std::string got;
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time limit starts again with each piece that arrives, so a slow but steady sender can
    // take longer in total. Running out of time returns what came so far and leaves closed false.
    if (poll(&p, 1, seconds * 1000) <= 0) return got;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream and a read error such as a reset both count as closed.
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// A JSON or version-2 request whose body is still coming waits on its
// connection's loop, not on a handler: with the port's one handler thread
// another request is answered meanwhile. The body must come whole within
// the port's message limit, or its connection is closed; one that comes
// whole reaches its handler.
TEST(StartHoardTest, ABodyStillComingHoldsNoHandlerAndHasADeadline) {
  ::unicorv::base::testing::TempDir tmp_dir;
  Config c = SingleMemberConfig(tmp_dir.path());
  // With one thread, a handler waiting for the unfinished body would leave none for the other
  // requests.
  c.ClientMaxHandlerThreads = 1;
  c.ClientMessageTimeoutMs = 1000;
  auto h = StartHoard(c, Services{});
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  ASSERT_TRUE((*h)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
  const std::string addr = (*h)->ClientAddrs().at(0);
  auto send = [](int fd, std::string_view text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  int stalled = ConnectLoopback(addr);
  ASSERT_GE(stalled, 0);
  // Announces 20 bytes of body and sends the 6 of "value=", so 14 never come and the request can
  // never be complete.
  ASSERT_TRUE(send(stalled,
                   "PUT /v2/keys/a HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 20\r\n\r\nvalue="));
  for (int i = 0; i < 3; ++i) {
    int other = ConnectLoopback(addr);
    ASSERT_GE(other, 0);
    // Asks the server to close after its answer, so that the read ends at once and does not wait
    // out its thirty seconds.
    ASSERT_TRUE(send(other, "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(other, 30, &closed).substr(0, 12), "HTTP/1.1 200") << i;
    close(other);
  }
  bool closed = false;
  // No answer of any kind comes before the close. The limit of one second leaves ample room within
  // the thirty this read allows.
  EXPECT_EQ(ReadUntilClosed(stalled, 30, &closed), "");
  EXPECT_TRUE(closed) << "the stalled body's connection stayed open";
  close(stalled);

  // The body arrives in two writes, "val" and "ue=v", 3 + 4 = 7 bytes as announced, so the server
  // has to put it together before the handler sees it.
  int whole = ConnectLoopback(addr);
  ASSERT_GE(whole, 0);
  ASSERT_TRUE(send(whole,
                   "PUT /v2/keys/a HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Connection: close\r\nContent-Length: 7\r\n\r\nval"));
  ASSERT_TRUE(send(whole, "ue=v"));
  const std::string answer = ReadUntilClosed(whole, 30, &closed);
  close(whole);
  // 201 means the key was created, so the unfinished put of the same key above had written
  // nothing.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 201") << answer;
  EXPECT_NE(answer.find("\"value\":\"v\""), std::string::npos) << answer;
  EXPECT_TRUE((*h)->Stop().ok());
  h->reset();
}

TEST(StartHoardTest, FailedStartClosesWhatItOpened) {
  base::testing::HeldPort peer;  // the store's listener may take it, nothing else
  Store s([&](Config* c) {
    // The peer listener can be opened and the first client URL is valid, so the failure comes from
    // the second client URL, after the peer address was accepted.
    c->LPUrls = {peer.url()};
    c->LCUrls = {"http://127.0.0.1:0", "https://127.0.0.1:0"};
  });
  EXPECT_EQ(s.started.message(),
            "TLS key/cert (--cert-file, --key-file) must be provided for client url https://127.0.0.1:0 with HTTPs "
            "scheme");
  // The peer port is free again: no listener is left on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // On Linux this option lets the bind succeed beside a bound socket that also set it and is not
  // listening, but a listener left on the port would still make it fail.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(peer.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  close(fd);
}

// Listeners on unix sockets (named, as peer URLs are, by a host:port text in
// the working directory) take the place of a socket file an earlier run left
// and leave no file behind when the store stops.
TEST(StartHoardTest, UnixSocketListenersLeaveNoFileBehind) {
  base::testing::TempDir tmp("embed-unix");
  // The socket names are relative, so the process has to work inside the temporary directory while
  // the store runs. The old directory is kept to be restored at the end, because the setting
  // belongs to the whole process.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  {
    // An ordinary file under the socket's name would make a bind there fail, so the listener can
    // come up only if the file is removed first.
    std::ofstream("client.sock:1") << "left by an earlier run";
    auto started = StartHoard(SingleMemberConfig(tmp.path() + "/data", "unix://client.sock:1", "unix://peer.sock:2"));
    ASSERT_TRUE(started.ok()) << started.status().ToString();
    EXPECT_TRUE((*started)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
    for (const char* name : {"client.sock:1", "peer.sock:2"}) {
      // Checks the type as well as the name, since the file written above would also exist under
      // it.
      EXPECT_TRUE(std::filesystem::is_socket(name)) << name;
    }
    EXPECT_TRUE((*started)->Stop().ok());
    for (const char* name : {"client.sock:1", "peer.sock:2"}) {
      EXPECT_FALSE(std::filesystem::exists(name)) << name;
    }
  }
  std::filesystem::current_path(cwd);
}

TEST(StartHoardTest, APeerURLOverTLSNeedsAKeyPair) {
  // The peer key pair is left empty and PeerAutoTLS is off, so there is nothing the listener could
  // present.
  Store s([](Config* c) { c->LPUrls = {"https://127.0.0.1:0"}; });
  EXPECT_EQ(s.started.message(), "cannot listen on TLS for https://127.0.0.1:0: KeyFile and CertFile are not presented");
}

// A member with a log restarts as the member and cluster the log records:
// a new name, new peer URLs or a new token neither refuse the directory nor
// give the member another identity.
TEST(StartHoardTest, ARestartKeepsTheStoredIdentityWhateverTheConfigurationSays) {
  base::testing::TempDir tmp("embed-restart");
  // The directory outlives the separate stores started in it; it is what carries the identity from
  // one start to the next.
  const std::string dir = tmp.path() + "/data";
  std::unique_ptr<RangeOnly> svc;
  // Starts a store over the shared directory with a fresh configuration changed by the row. The
  // service is replaced each time, so the store of the previous start must be gone before this is
  // called, as the scopes below arrange.
  auto start = [&](const std::function<void(Config*)>& tweak) {
    Config c = SingleMemberConfig(dir);
    tweak(&c);
    Services services;
    services.RegisterServices = [&svc](grpc::ServerBuilder& b, hoardserver::HoardServer& s) {
      svc = std::make_unique<RangeOnly>(&s);
      b.RegisterService(svc.get());
    };
    return StartHoard(c, std::move(services));
  };
  // The identity of the first run, which every later start has to show again.
  uint64_t id = 0, cluster = 0;
  {
    auto h = start([](Config*) {});
    ASSERT_TRUE(h.ok()) << h.status().ToString();
    ASSERT_TRUE((*h)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
    ::hoardserverpb::PutRequest put;
    put.set_key("k");
    put.set_value("v");
    ASSERT_TRUE((*h)->Server().Put(hoardserver::Context::WithTimeout(std::chrono::seconds(10)), put).ok());
    id = (*h)->Server().ID();
    cluster = (*h)->Server().ClusterID();
    // Stopped and then destroyed at the end of the scope, before another store opens the same
    // directory.
    ASSERT_TRUE((*h)->Stop().ok());
  }
  // The name and URL rows also rebuild the initial cluster text, so each is a consistent
  // configuration that would make a different member on an empty directory. The last row's text
  // cannot be parsed at all, yet the start must succeed.
  const struct {
    const char* name;
    std::function<void(Config*)> tweak;
  } cases[] = {
      {"another name",
       [](Config* c) {
         c->Name = "renamed";
         c->InitialCluster = c->InitialClusterFromName(c->Name);
       }},
      {"other peer URLs",
       [](Config* c) {
         c->APUrls = {"http://127.0.0.2:2390"};
         c->InitialCluster = c->InitialClusterFromName(c->Name);
       }},
      {"another token", [](Config* c) { c->InitialClusterToken = "another-cluster"; }},
      {"an initial cluster that does not parse", [](Config* c) { c->InitialCluster = "no-equals-sign"; }},
  };
  // The rows run one after another on the same data, so a start that stored the new settings would
  // be noticed by the rows that follow.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = start(tc.tweak);
    ASSERT_TRUE(h.ok()) << h.status().ToString();
    ASSERT_TRUE((*h)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
    EXPECT_EQ((*h)->Server().ID(), id);
    EXPECT_EQ((*h)->Server().ClusterID(), cluster);
    ::hoardserverpb::RangeRequest rr;
    rr.set_key("k");
    auto got = (*h)->Server().Range(hoardserver::Context::WithTimeout(std::chrono::seconds(10)), rr);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    // The value written in the first run is still there, so the start took up the old data and did
    // not merely report the old IDs.
    ASSERT_EQ(got->kvs_size(), 1);
    EXPECT_EQ(got->kvs(0).value(), "v");
    EXPECT_TRUE((*h)->Stop().ok());
  }
}

TEST(StartHoardTest, AutoCompactionRetentionReachesTheServer) {
  // Only the server checks the retention, so its refusal shows the value got there.
  Store s([](Config* c) { c->AutoCompactionRetention = -1; });
  // The retention is set in the embedding configuration and the message comes back through the
  // start status.
  EXPECT_EQ(s.started.message(), "compactor: retention must be a positive number of hours");
}

// Sends a GET of /version and tells whether an answer came within `wait`.
bool Answered(int fd, std::chrono::milliseconds wait, bool send = true) {
  const char req[] = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  // With send false it waits for the answer to a request written earlier on the same connection.
  // Writing again would leave two answers to come.
  if (send && write(fd, req, sizeof(req) - 1) != static_cast<ssize_t>(sizeof(req) - 1)) return false;
  pollfd p{fd, POLLIN, 0};
  // No data in time counts as unanswered, and so does a connection that was closed, because the
  // read below then returns nothing.
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char buf[4096];
  return read(fd, buf, sizeof(buf)) > 0;
}

TEST(StartHoardTest, ClientConnectionsBeyondTheDescriptorLimitWaitForOneToClose) {
  // A soft limit of 154 while the listener is made gives it room for 4.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit alone, so it can be raised again without privileges. The listener works
  // out its room while the store starts.
  low.rlim_cur = 154;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Store s([](Config*) {});
  // Restored right after the start, before the assertion on it, so that neither the test's own
  // connections nor later tests run under the low limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  const std::string addr = s.H().ClientAddrs().at(0);

  std::vector<int> open;
  // An answer on each connection shows that the port has taken it. The descriptors are kept open,
  // which leaves one of the four slots.
  for (int i = 0; i < 3; i++) {
    open.push_back(ConnectLoopback(addr));
    ASSERT_TRUE(Answered(open.back(), std::chrono::seconds(10))) << i;
  }
  {
    // A gRPC connection takes the fourth slot and frees it when it goes.
    grpc::ChannelArguments args;
    // Gives the channel a connection that no other channel shares, so destroying the stub closes
    // it and frees the slot.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = ::hoardserverpb::KV::NewStub(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::hoardserverpb::RangeRequest rr;
    rr.set_key("k");
    ::hoardserverpb::RangeResponse resp;
    ASSERT_TRUE(stub->Range(&ctx, rr, &resp).ok());
    // The connection itself succeeds because the kernel completes it from the listener's backlog;
    // it is the missing answer that shows the store has not taken it. Its request stays written
    // and is answered later.
    int waiting = ConnectLoopback(addr);
    EXPECT_FALSE(Answered(waiting, std::chrono::milliseconds(500))) << "served past the limit";
    open.push_back(waiting);
  }
  // The connection that waited is served once the gRPC one is gone.
  EXPECT_TRUE(Answered(open.back(), std::chrono::seconds(10), false));

  int fifth = ConnectLoopback(addr);
  EXPECT_FALSE(Answered(fifth, std::chrono::milliseconds(500))) << "served past the limit";
  // Closing any one of the served connections must be enough to let the waiting one in.
  close(open.front());
  // Waits without sending, as the request went out with the first attempt.
  EXPECT_TRUE(Answered(fifth, std::chrono::seconds(10), false));
  close(fifth);
  // Begins at 1, because the first descriptor was closed above and its number may belong to
  // something else by now.
  for (size_t i = 1; i < open.size(); i++) close(open[i]);
}

// The accepted ends of this process's connections to a local port.
std::vector<int> AcceptedSockets(int port) {
  std::vector<int> out;
  // The client and server ends of a connection are both in this process, so both appear in the
  // list. They differ in which side has the port: the accepted end has it as its local one.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof(self), b = sizeof(peer);
    // Descriptors that are not sockets fail the call, and sockets of another family are passed
    // over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 || self.sin_family != AF_INET) continue;
    // The listening socket has the same local port but no peer, so this call fails for it and it
    // is left out. The descriptors returned still belong to the server and are not the caller's to
    // close.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(self.sin_port) == port) out.push_back(fd);
  }
  return out;
}

// Small frames behind an unacknowledged one (the events of a busy watch)
// must go out at once, not after the peer's delayed acknowledgement.
TEST(StartHoardTest, ClientConnectionsSendWithoutDelay) {
  Store s([](Config*) {});
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  const std::string addr = s.H().ClientAddrs().at(0);
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  grpc::ChannelArguments args;
  // Keeps the gRPC connection apart from those of earlier tests, so it is opened to this store.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = ::hoardserverpb::KV::NewStub(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ::hoardserverpb::RangeRequest rr;
  rr.set_key("k");
  ::hoardserverpb::RangeResponse resp;
  // The finished call, like the HTTP/1 answer below, shows that the connection was accepted and is
  // being served before its options are read.
  ASSERT_TRUE(stub->Range(&ctx, rr, &resp).ok());
  int http1 = ConnectLoopback(addr);
  ASSERT_TRUE(Answered(http1, std::chrono::seconds(10)));

  auto accepted = AcceptedSockets(port);
  ASSERT_GE(accepted.size(), 2u) << "the gRPC and the HTTP/1 connection";
  for (int fd : accepted) {
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    // The option is read from the server's own descriptor. From the client's side it could not be
    // seen.
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << "descriptor " << fd;
  }
  close(http1);
}

// Puts the version-3 services directly over a HoardServer through the adapter, without StartHoard
// or its shared port, so a failure here points to the adapter or the services.
TEST(V3ServerAdapterTest, ServicesRunOverTheServer) {
  ::unicorv::base::testing::TempDir tmp_dir;
  std::string dir = tmp_dir.path();
  hoardserver::ServerConfig sc;
  sc.data_dir = dir;
  sc.peer_urls = {kDefaultPeerURL};
  sc.client_urls = {kDefaultClientURL};
  sc.initial_peer_urls_map = {{"default", {kDefaultPeerURL}}};
  sc.initial_cluster_token = "hoard-cluster";
  sc.tick_ms = 10;
  auto s = hoardserver::HoardServer::New(sc);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  ASSERT_TRUE((*s)->Start().ok());
  ASSERT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
  // The adapter points to the server and the gRPC server to the adapter, so they are declared in
  // that order and destroyed in the opposite one.
  V3ServerAdapter adapter(s->get());
  v3rpc::Server grpc_server(&adapter);
  // Named before Start, which opens the port; the number the kernel chose is then read with
  // Port().
  grpc_server.ListenOn("127.0.0.1:0");
  auto started = grpc_server.Start();
  ASSERT_TRUE(started.ok()) << started.ToString();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_server.Port()), grpc::InsecureChannelCredentials());
  auto kv = ::hoardserverpb::KV::NewStub(ch);
  {
    grpc::ClientContext ctx;
    ::hoardserverpb::PutRequest p;
    p.set_key("k");
    p.set_value("v");
    ::hoardserverpb::PutResponse resp;
    grpc::Status st = kv->Put(&ctx, p, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The answer's header carries the ID of the real server, so it was filled in from it and not
    // left at zero.
    EXPECT_EQ(resp.header().member_id(), (*s)->ID());
    EXPECT_GT(resp.header().revision(), 1);
  }
  {
    grpc::ClientContext ctx;
    ::hoardserverpb::RangeRequest r;
    r.set_key("k");
    ::hoardserverpb::RangeResponse resp;
    ASSERT_TRUE(kv->Range(&ctx, r, &resp).ok());
    ASSERT_EQ(resp.kvs_size(), 1);
    EXPECT_EQ(resp.kvs(0).value(), "v");
  }
  {
    auto cluster = ::hoardserverpb::Cluster::NewStub(ch);
    grpc::ClientContext ctx;
    ::hoardserverpb::MemberAddRequest add;
    add.add_peerurls("http://127.0.0.1:9999");
    ::hoardserverpb::MemberAddResponse resp;
    // Taken through the log: the membership lists the member, not started
    // yet (the one member may grow, to move its data).
    ASSERT_TRUE(cluster->MemberAdd(&ctx, add, &resp).ok());
    EXPECT_NE(resp.member().id(), 0u);
    EXPECT_EQ(resp.member().peerurls_size(), 1);
    grpc::ClientContext lctx;
    ::hoardserverpb::MemberListResponse list;
    ASSERT_TRUE(cluster->MemberList(&lctx, ::hoardserverpb::MemberListRequest(), &list).ok());
    // The original member and the one just added.
    EXPECT_EQ(list.members_size(), 2);
  }
  (void)grpc_server.Stop();
  // Comes after the gRPC server has been stopped, so no call can still arrive for a store that is
  // shutting down.
  EXPECT_TRUE((*s)->Stop().ok());
  s->reset();
}

// A watch call over the TLS port whose client does not read holds its
// events within its certificate name's part of the port's answer budget:
// past it the watch is cancelled (no compaction revision, the unsent
// events dropped) and nothing of it follows; within it every event comes.
// A charge key the client names itself is not taken.
TEST(StartHoardTest, UnreadWatchEventsPastTheNamesPartCancelTheWatch) {
  ::unicorv::base::testing::TempDir tmp_pki;
  std::string pki = tmp_pki.path();
  MakePKI(pki);
  namespace pb = ::hoardserverpb;
  Store s(
      [&](Config* c) {
        ServeClientTLS(c, pki);
        // A name may hold an eighth of 1 MiB.
        c->ClientMaxHeldAnswerMB = 1;
      },
      true);
  ASSERT_TRUE(s.started.ok()) << s.started.ToString();
  grpc::SslCredentialsOptions o = PKICredentials(pki);
  // The writer under a name of its own (the server's leaf is a client's
  // too): its answers are not refused for what the watches hold.
  grpc::SslCredentialsOptions w = PKICredentials(pki, false);
  // The name on this leaf differs from "client", so the writer's answers count against a part of
  // their own. The leaf is accepted as a client's because its extensions allow that use.
  w.pem_private_key = ReadWhole(pki + "/server.key");
  w.pem_cert_chain = ReadWhole(pki + "/server.pem");
  auto kv = pb::KV::NewStub(grpc::CreateChannel(s.H().ClientAddrs().at(0), grpc::SslCredentials(w)));
  auto put = [&](const std::string& k, size_t n) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::PutRequest req;
    req.set_key(k);
    req.set_value(std::string(n, 'v'));
    pb::PutResponse resp;
    grpc::Status st = kv->Put(&ctx, req, &resp);
    return st.ok();
  };
  // The last two fields are independent: a key sent by the client must not change the outcome, so
  // the third row expects the same cancel as the first.
  struct Case {
    const char* name;
    size_t value;    // bytes of each value written
    bool own_key;    // the client names a charge key itself
    bool cancelled;  // the watch ends cancelled before all its events came
  };
  // An eighth of 1 MiB is 128 KiB. Thirty-two values of 64 KiB come to 2 MiB, far past it even
  // after what the connection itself takes in, while thirty-two of 1 KiB come to 32 KiB and fit.
  constexpr int kValues = 32;
  const Case cases[] = {
      {"unread events past the part", 64 << 10, false, true},
      {"unread events within the part", 1 << 10, false, false},
      {"a charge key of the client's own", 64 << 10, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix for each row, so a watch sees the writes of its own row and the count of events can
    // be exact.
    const std::string prefix = "/w" + std::to_string(n++) + "/";
    // A connection of its own, its windows not grown by the traffic: what
    // the client does not read stays with the server.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    auto watch = pb::Watch::NewStub(
        grpc::CreateCustomChannel(s.H().ClientAddrs().at(0), grpc::SslCredentials(o), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (c.own_key) ctx.AddMetadata(std::string(v3rpc::kWatchChargeKey), std::string(32, '0'));
    auto rw = watch->Watch(&ctx);
    pb::WatchRequest create;
    create.mutable_create_request()->set_key(prefix);
    // Replaces the closing slash by "0", the next character in byte order, so the range from
    // "/w0/" to "/w00" takes in exactly the keys that begin with "/w0/".
    create.mutable_create_request()->set_range_end(prefix.substr(0, prefix.size() - 1) + "0");
    ASSERT_TRUE(rw->Write(create));
    pb::WatchResponse r;
    ASSERT_TRUE(rw->Read(&r));
    ASSERT_TRUE(r.created());
    const int64_t id = r.watch_id();
    // The values are all written before the first event is read, which is what makes the events
    // pile up on the server.
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(put(prefix + std::to_string(i), c.value));
    int events = 0;
    bool cancelled = false;
    // Ends when the events are complete, when the cancel comes, or when the stream breaks. In the
    // last case neither check below is met by chance, because the count stays short with no cancel
    // seen.
    while (events < kValues && !cancelled && rw->Read(&r)) {
      ASSERT_EQ(r.watch_id(), id);
      events += r.events_size();
      if (r.canceled()) {
        cancelled = true;
        // A watch that fell behind a compaction would be cancelled with a revision here. Zero
        // tells the client that the cause was another one.
        EXPECT_EQ(r.compact_revision(), 0);
      }
    }
    EXPECT_EQ(cancelled, c.cancelled) << events << " events came";
    if (cancelled) {
      EXPECT_LT(events, kValues);
      // Nothing of the watch follows its cancel, though more is written:
      // the next answer is a new watch's creation.
      ASSERT_TRUE(put(prefix + "last", 1));
      // Made on the same stream, so its creation answer marks the point by which any late event of
      // the cancelled watch would have been seen. The key lies in the old range, but the new watch
      // starts after the write above.
      pb::WatchRequest again;
      again.mutable_create_request()->set_key(prefix + "again");
      ASSERT_TRUE(rw->Write(again));
      int after = 0;
      while (rw->Read(&r) && !r.created()) after += r.events_size();
      EXPECT_EQ(after, 0);
      // Tells the creation answer from a stream that simply ended, which would also leave the
      // count at zero.
      EXPECT_TRUE(r.created());
    } else {
      EXPECT_EQ(events, kValues);
    }
    // Cancels first because the stream is still open and Finish would otherwise wait for the
    // server to end it.
    ctx.TryCancel();
    (void)rw->Finish();
  }
}

}  // namespace
}  // namespace unicorv::hoard::embed
