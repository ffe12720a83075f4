// The client against the real one-member store served over gRPC.
#include <gtest/gtest.h>

#include <filesystem>

#include "hoard/clientv3/client.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::clientv3 {
namespace {

TEST(EndToEnd, CreateIfAbsentThenWatchTheUpdate) {
  std::string dir = (std::filesystem::temp_directory_path() / "clientv3-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  hoardserver::ServerConfig sc;
  sc.data_dir = dir;
  sc.peer_urls = {"http://127.0.0.1:2380"};
  sc.client_urls = {"http://127.0.0.1:2379"};
  sc.initial_peer_urls_map = {{"default", {"http://127.0.0.1:2380"}}};
  sc.initial_cluster_token = "hoard-cluster";
  sc.tick_ms = 10;
  auto s = hoardserver::HoardServer::New(sc);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  ASSERT_TRUE((*s)->Start().ok());
  ASSERT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
  embed::V3ServerAdapter adapter(s->get());
  hoardserver::api::v3rpc::Server grpc_server(&adapter);
  grpc_server.ListenOn("127.0.0.1:0");
  auto started = grpc_server.Start();
  ASSERT_TRUE(started.ok()) << started.ToString();
  int port = grpc_server.Port();
  {
    Config cfg;
    cfg.Endpoints = {"http://127.0.0.1:" + std::to_string(port)};
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.ok());
    Context ctx;
    auto create = (*c)->kv()
                      .NewTxn(ctx)
                      ->If({Compare(ModRevision("/r/a"), "=", 0)})
                      .Then({OpPut("/r/a", "1")})
                      .Commit();
    ASSERT_TRUE(create.ok()) << create.status().ToString();
    EXPECT_TRUE(create->succeeded());
    int64_t rev = create->header().revision();

    auto ch = (*c)->watcher().Watch(ctx, "/r/", {WithPrefix(), WithRev(rev + 1), WithPrevKV()});
    ASSERT_TRUE((*c)->kv().Put(ctx, "/r/a", "2").ok());
    auto r = ch->Next();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Events.size(), 1u);
    EXPECT_TRUE(IsModify(r->Events[0]));
    EXPECT_EQ(r->Events[0].prev_kv().value(), "1");

    auto again = (*c)->kv()
                     .NewTxn(ctx)
                     ->If({Compare(ModRevision("/r/a"), "=", 0)})
                     .Then({OpPut("/r/a", "x")})
                     .Commit();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->succeeded());
    auto lease = (*c)->lease().Grant(ctx, 30);
    ASSERT_TRUE(lease.ok()) << lease.status().ToString();
    EXPECT_TRUE((*c)->kv().Put(ctx, "/r/l", "v", {WithLease(lease->id())}).ok());
    (void)(*c)->Close();
  }
  (void)grpc_server.Stop();
  EXPECT_TRUE((*s)->Stop().ok());
  s->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
