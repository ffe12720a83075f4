// The client against the real one-member store served over gRPC.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "hoard/clientv3/client.h"
#include "base/testing/temp_dir.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::clientv3 {
namespace {

// One member in a temporary directory and its gRPC service on a free port.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir_.path();
    hoardserver::ServerConfig sc;
    sc.data_dir = dir_;
    sc.peer_urls = {"http://127.0.0.1:2380"};
    sc.client_urls = {"http://127.0.0.1:2379"};
    sc.initial_peer_urls_map = {{"default", {"http://127.0.0.1:2380"}}};
    sc.initial_cluster_token = "hoard-cluster";
    sc.tick_ms = 10;
    auto s = hoardserver::HoardServer::New(sc);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start().ok());
    ASSERT_TRUE(server_->ReadyNotify().WaitFor(std::chrono::seconds(60)));
    adapter_ = std::make_unique<embed::V3ServerAdapter>(server_.get());
    grpc_ = std::make_unique<hoardserver::api::v3rpc::Server>(adapter_.get());
    grpc_->ListenOn("127.0.0.1:0");
    auto started = grpc_->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
    Config cfg;
    cfg.Endpoints = {"http://127.0.0.1:" + std::to_string(grpc_->Port())};
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.ok());
    client_ = std::move(*c);
  }

  void TearDown() override {
    if (client_) (void)client_->Close();
    client_.reset();
    if (grpc_) (void)grpc_->Stop();
    grpc_.reset();
    if (server_) {
      base::Status stopped = server_->Stop();
      EXPECT_TRUE(stopped.ok()) << stopped.ToString();
    }
    server_.reset();
  }

  base::testing::TempDir temp_dir_{"clientv3"};
  std::string dir_;
  std::unique_ptr<hoardserver::HoardServer> server_;
  std::unique_ptr<embed::V3ServerAdapter> adapter_;
  std::unique_ptr<hoardserver::api::v3rpc::Server> grpc_;
  std::unique_ptr<Client> client_;
};

TEST_F(EndToEnd, CreateIfAbsentThenWatchTheUpdate) {
  Context ctx;
  auto create = client_->kv()
                    .NewTxn(ctx)
                    ->If({Compare(ModRevision("/r/a"), "=", 0)})
                    .Then({OpPut("/r/a", "1")})
                    .Commit();
  ASSERT_TRUE(create.ok()) << create.status().ToString();
  EXPECT_TRUE(create->succeeded());
  int64_t rev = create->header().revision();

  auto ch = client_->watcher().Watch(ctx, "/r/", {WithPrefix(), WithRev(rev + 1), WithPrevKV()});
  auto put = client_->kv().Put(ctx, "/r/a", "2");
  ASSERT_TRUE(put.ok()) << put.status().ToString();
  auto r = ch->Next();
  ASSERT_TRUE(r) << "the watch ended before its first answer";
  ASSERT_TRUE(r->Err().ok()) << r->Err().ToString();
  ASSERT_EQ(r->Events.size(), 1u) << "revision " << r->Header.revision();
  EXPECT_TRUE(IsModify(r->Events[0]));
  EXPECT_EQ(r->Events[0].prev_kv().value(), "1");

  auto again = client_->kv()
                   .NewTxn(ctx)
                   ->If({Compare(ModRevision("/r/a"), "=", 0)})
                   .Then({OpPut("/r/a", "x")})
                   .Commit();
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  EXPECT_FALSE(again->succeeded());
  auto lease = client_->lease().Grant(ctx, 30);
  ASSERT_TRUE(lease.ok()) << lease.status().ToString();
  auto leased = client_->kv().Put(ctx, "/r/l", "v", {WithLease(lease->id())});
  EXPECT_TRUE(leased.ok()) << leased.status().ToString();
}

// Answers larger than a gRPC channel takes by default (4 MiB), each put
// within the request limit: a range of many objects, and a watcher from
// before the puts, which catches up in one answer.
TEST_F(EndToEnd, AnswersLargerThanFourMebibytes) {
  Context ctx;
  const std::string value(1200 * 1024, 'v');
  int64_t first = 0;
  for (int i = 0; i < 4; ++i) {
    auto put = client_->kv().Put(ctx, "/big/" + std::to_string(i), value);
    ASSERT_TRUE(put.ok()) << put.status().ToString();
    if (i == 0) first = put->header().revision();
  }
  auto ch = client_->watcher().Watch(ctx, "/big/", {WithPrefix(), WithRev(first)});
  size_t seen = 0;
  while (seen < 4) {
    auto r = ch->Next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Err().ok()) << r->Err().ToString();
    seen += r->Events.size();
  }

  auto got = client_->kv().Get(ctx, "/big/", {WithPrefix()});
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->kvs_size(), 4);
  for (const auto& kv : got->kvs()) EXPECT_EQ(kv.value().size(), value.size());
}

// Reads `ch` until `n` events have arrived or the queue ends; returns their
// mod revisions.
std::vector<int64_t> Revisions(const WatchChan& ch, size_t n) {
  std::vector<int64_t> revs;
  while (revs.size() < n) {
    auto r = ch->Next();
    if (!r || !r->Err().ok()) break;
    for (const auto& e : r->Events) revs.push_back(e.kv().mod_revision());
  }
  return revs;
}

// Watches share the client's stream: a watch that leaves with its context
// does not disturb the others, and each sees only its own key.
TEST_F(EndToEnd, ManyWatchesOnOneStreamEachSeeTheirOwnKey) {
  auto [ctx, stop] = Context::WithTimeout(Context(), std::chrono::seconds(60));
  auto start = client_->kv().Put(ctx, "/m/start", "x");
  ASSERT_TRUE(start.ok());
  constexpr int kWatches = 40;
  std::vector<WatchChan> chans;
  std::vector<std::function<void()>> cancels;
  for (int i = 0; i < kWatches; ++i) {
    auto [c, cancel] = Context::WithCancel(ctx);
    chans.push_back(
        client_->watcher().Watch(c, "/m/" + std::to_string(i), {WithRev(start->header().revision() + 1)}));
    cancels.push_back(cancel);
  }
  cancels[0]();
  EXPECT_FALSE(chans[0]->Next());
  std::vector<int64_t> want(kWatches);
  for (int i = 0; i < kWatches; ++i) {
    auto put = client_->kv().Put(ctx, "/m/" + std::to_string(i), "v");
    ASSERT_TRUE(put.ok()) << put.status().ToString();
    want[i] = put->header().revision();
  }
  for (int i = 1; i < kWatches; ++i) {
    SCOPED_TRACE(i);
    auto r = chans[i]->Next();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Events.size(), 1u);
    EXPECT_EQ(r->Events[0].kv().key(), "/m/" + std::to_string(i));
    EXPECT_EQ(r->Events[0].kv().mod_revision(), want[i]);
  }
  for (auto& c : cancels) c();
  stop();
}

// A subscriber that does not read holds at most its buffer; the watch beside
// it on the same stream keeps flowing, and the slow one later gets every
// event in order, none twice.
TEST_F(EndToEnd, SlowSubscriberIsBoundedAndBlocksNoOne) {
  // A watch that never catches up ends with its context and the test fails
  // on the events it lacks.
  auto [ctx, stop] = Context::WithTimeout(Context(), std::chrono::seconds(60));
  auto first = client_->kv().Put(ctx, "/s/start", "x");
  ASSERT_TRUE(first.ok());
  int64_t from = first->header().revision() + 1;
  auto slow = client_->watcher().Watch(ctx, "/s/", {WithPrefix(), WithRev(from)});
  auto fast = client_->watcher().Watch(ctx, "/s/", {WithPrefix(), WithRev(from)});
  constexpr size_t kPuts = 4 * kWatchBufferLen;
  std::vector<int64_t> want;
  std::vector<int64_t> got_fast;
  std::thread reader([&] { got_fast = Revisions(fast, kPuts); });
  for (size_t i = 0; i < kPuts; ++i) {
    auto put = client_->kv().Put(ctx, "/s/" + std::to_string(i % 7), std::to_string(i));
    ASSERT_TRUE(put.ok()) << put.status().ToString();
    want.push_back(put->header().revision());
    ASSERT_LE(slow->Size(), kWatchBufferLen);
  }
  reader.join();
  EXPECT_EQ(got_fast, want);
  EXPECT_LE(slow->Size(), kWatchBufferLen);
  EXPECT_EQ(Revisions(slow, kPuts), want);
  stop();
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
