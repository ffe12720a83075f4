#include "hoard/embed/hoard.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "hoard/embed/config.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::embed {
namespace {

TEST(ConfigTest, DefaultsAndDerivedValues) {
  Config c = NewConfig();
  EXPECT_EQ(c.Name, "default");
  EXPECT_EQ(c.InitialCluster, "default=http://localhost:2380");
  EXPECT_EQ(c.ElectionTicks(), 10u);
  EXPECT_TRUE(c.IsNewCluster());
  EXPECT_TRUE(c.Validate().ok());
  std::map<std::string, std::vector<std::string>> m;
  std::string token;
  ASSERT_TRUE(c.PeerURLsMapAndToken(&m, &token).ok());
  EXPECT_EQ(m.at("default"), std::vector<std::string>{"http://localhost:2380"});
  EXPECT_EQ(token, "hoard-cluster");
}

TEST(ConfigTest, ValidateFailures) {
  struct Case {
    const char* name;
    std::function<void(Config*)> f;
    std::string want;
  };
  const Case cases[] = {
      {"state", [](Config* c) { c->ClusterState = "New"; }, "unexpected clusterState \"New\""},
      {"two sources", [](Config* c) { c->Durl = "http://d"; }, ErrBootstrapConflict().message()},
      {"election short", [](Config* c) { c->ElectionMs = 499; },
       "--election-timeout[499ms] should be at least as 5 times as --heartbeat-interval[100ms]"},
      {"election long", [](Config* c) { c->ElectionMs = 50001; },
       "--election-timeout[50001ms] is too long, and should be set less than 50000ms"},
      {"no port", [](Config* c) { c->LCUrls = {"http://127.0.0.1"}; },
       "URL address does not have the form \"host:port\": http://127.0.0.1"},
      {"advertise", [](Config* c) { c->ACUrls.clear(); }, ErrAdvertiseClientURLsRequired().message()},
  };
  for (const auto& tc : cases) {
    Config c = NewConfig();
    tc.f(&c);
    EXPECT_EQ(c.Validate().message(), tc.want) << tc.name;
  }
  Config ok = NewConfig();
  ok.ElectionMs = 500;
  EXPECT_TRUE(ok.Validate().ok());
}

// A small KV service over the server, enough to see gRPC arrive through the
// sniffing listener.
class RangeOnly final : public ::hoardserverpb::KV::Service {
 public:
  explicit RangeOnly(hoardserver::HoardServer* s) : s_(s) {}
  grpc::Status Range(grpc::ServerContext*, const ::hoardserverpb::RangeRequest* req,
                     ::hoardserverpb::RangeResponse* resp) override {
    auto r = s_->Range(hoardserver::Context::WithTimeout(std::chrono::seconds(10)), *req);
    if (!r.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, r.status().message());
    *resp = *r;
    return grpc::Status::OK;
  }

 private:
  hoardserver::HoardServer* s_;
};

TEST(StartHoardTest, OnePortServesGrpcAndHttp1) {
  std::string dir = (std::filesystem::temp_directory_path() / "embed-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  Config c = NewConfig();
  c.Dir = dir;
  c.LCUrls = {"http://127.0.0.1:0"};
  c.TickMs = 10;
  c.ElectionMs = 100;
  std::unique_ptr<RangeOnly> svc;
  Services services;
  services.RegisterServices = [&svc](grpc::ServerBuilder& b, hoardserver::HoardServer& s) {
    svc = std::make_unique<RangeOnly>(&s);
    b.RegisterService(svc.get());
  };
  auto h = StartHoard(c, std::move(services));
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  ASSERT_TRUE((*h)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
  std::string addr = (*h)->ClientAddrs().at(0);

  ::hoardserverpb::PutRequest put;
  put.set_key("k");
  put.set_value("v");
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
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  const char req[] = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req, sizeof(req) - 1), static_cast<ssize_t>(sizeof(req) - 1));
  char buf[64] = {};
  ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(std::string(buf).substr(0, 12), "HTTP/1.1 404");
  close(fd);
  (*h)->Close();
  h->reset();
  std::filesystem::remove_all(dir);
}

TEST(V3ServerAdapterTest, ServicesRunOverTheServer) {
  std::string dir = (std::filesystem::temp_directory_path() / "embed-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  hoardserver::ServerConfig sc;
  sc.data_dir = dir;
  sc.peer_urls = {kDefaultPeerURL};
  sc.client_urls = {kDefaultClientURL};
  sc.initial_peer_urls_map = {{"default", {kDefaultPeerURL}}};
  sc.initial_cluster_token = "hoard-cluster";
  sc.tick_ms = 10;
  auto s = hoardserver::HoardServer::New(sc);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  (*s)->Start();
  ASSERT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
  V3ServerAdapter adapter(s->get());
  v3rpc::Server grpc_server(&adapter);
  auto port = grpc_server.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.status().ToString();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials());
  auto kv = ::hoardserverpb::KV::NewStub(ch);
  {
    grpc::ClientContext ctx;
    ::hoardserverpb::PutRequest p;
    p.set_key("k");
    p.set_value("v");
    ::hoardserverpb::PutResponse resp;
    grpc::Status st = kv->Put(&ctx, p, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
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
    EXPECT_FALSE(cluster->MemberAdd(&ctx, add, &resp).ok());
  }
  grpc_server.Stop();
  (*s)->Stop();
  s->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::hoard::embed
