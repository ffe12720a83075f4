#include "hoard/clientv3/watch.h"

#include <gtest/gtest.h>

#include "hoard/clientv3/client.h"
#include "hoard/clientv3/errors.h"
#include "hoard/clientv3/fake_store_test.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {
namespace {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;
using testing::FakeStore;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Endpoints = {store_.Endpoint()};
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.ok());
    client_ = std::move(*c);
  }
  void Put(const std::string& k, const std::string& v) {
    ASSERT_TRUE(client_->kv().Put(ctx_, k, v).ok());
  }
  // Reads responses until `n` events have arrived; returns their mod revisions.
  std::vector<int64_t> Collect(const WatchChan& ch, size_t n) {
    std::vector<int64_t> revs;
    while (revs.size() < n) {
      auto r = ch->Next();
      if (!r) break;
      for (const auto& e : r->Events) revs.push_back(e.kv().mod_revision());
    }
    return revs;
  }

  FakeStore store_;
  std::unique_ptr<Client> client_;
  Context ctx_;
};

TEST_F(WatchTest, DeliversPrefixEventsWithPrevKV) {
  Put("/p/a", "1");  // rev 2
  auto ch = client_->watcher().Watch(ctx_, "/p/", {WithPrefix(), WithRev(2), WithPrevKV()});
  Put("/q", "x");     // rev 3, outside the prefix
  Put("/p/a", "2");   // rev 4
  auto r = ch->Next();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Events.size(), 1u);
  EXPECT_TRUE(IsCreate(r->Events[0]));
  r = ch->Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(IsModify(r->Events[0]));
  EXPECT_EQ(r->Events[0].prev_kv().value(), "1");
  EXPECT_EQ(r->Events[0].kv().mod_revision(), 4);
}

TEST_F(WatchTest, BrokenStreamResumesAfterLastDeliveredEvent) {
  auto ch = client_->watcher().Watch(ctx_, "k", {WithRev(2)});
  store_.BreakWatchesAfter(2);
  for (int i = 0; i < 5; ++i) Put("k", std::to_string(i));  // revs 2..6
  EXPECT_EQ(Collect(ch, 5), (std::vector<int64_t>{2, 3, 4, 5, 6}));
  auto starts = store_.WatchStartRevisions();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], 4);  // last delivered 3, plus one
}

TEST_F(WatchTest, StreamBrokenBeforeFirstEventKeepsTheAskedRevision) {
  // The store's created response names its current revision (6); resuming
  // from there would skip the events 2..5 the watch asked for.
  for (int i = 0; i < 5; ++i) Put("other", "x");  // revs 2..6
  store_.BreakWatchesAfter(0);
  auto ch = client_->watcher().Watch(ctx_, "k", {WithRev(2)});
  Put("k", "v");  // rev 7
  EXPECT_EQ(Collect(ch, 1), (std::vector<int64_t>{7}));
  auto starts = store_.WatchStartRevisions();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 2);
  EXPECT_EQ(starts[1], 2);
}

TEST_F(WatchTest, WatchFromNowResumesAfterTheConfirmedRevision) {
  Put("k", "old");  // rev 2
  store_.BreakWatchesAfter(0);
  auto ch = client_->watcher().Watch(ctx_, "k", {});
  store_.WaitForWatches(1);
  Put("k", "new");  // rev 3: breaks the first stream before delivery
  EXPECT_EQ(Collect(ch, 1), (std::vector<int64_t>{3}));
  auto starts = store_.WatchStartRevisions();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0);
  EXPECT_EQ(starts[1], 3);  // confirmed revision 2, plus one
}

TEST_F(WatchTest, CompactedRevisionEndsTheWatchWithTypedError) {
  store_.SetCompacted(5);
  auto ch = client_->watcher().Watch(ctx_, "k", {WithRev(2)});
  auto r = ch->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CompactRevision, 5);
  EXPECT_EQ(r->Err(), rpctypes::ErrGRPCCompacted());
  EXPECT_FALSE(ch->Next());
}

TEST_F(WatchTest, HaltingErrorEndsWithOneTypedResponse) {
  // A transient break is resumed; a refusal ends the watch with its error.
  store_.FailNext("Watch", grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip"));
  store_.FailNext("Watch", grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                        "hoardserver: permission denied"));
  auto ch = client_->watcher().Watch(ctx_, "k", {WithRev(2)});
  auto r = ch->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err(), rpctypes::ErrGRPCPermissionDenied());
  EXPECT_FALSE(ch->Next());
  EXPECT_EQ(store_.Calls("Watch"), 2);
}

TEST_F(WatchTest, NoLeaderEndsTheStreamWithoutReopening) {
  // Unavailable is otherwise a break to resume from; "no leader" is not.
  store_.FailNext("Watch", grpc::Status(grpc::StatusCode::UNAVAILABLE, "hoardserver: no leader"));
  auto ch = client_->watcher().Watch(ctx_, "k", {WithRev(2)});
  auto r = ch->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err(), rpctypes::ErrGRPCNoLeader());
  EXPECT_FALSE(ch->Next());
  EXPECT_EQ(store_.Calls("Watch"), 1);
}

TEST_F(WatchTest, StreamsEndedByRefusalsAreLetGo) {
  // Each refusal ends its stream and the next watch opens another; a
  // long-lived watcher must not keep every ended one until it closes.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    store_.FailNext("Watch", grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                          "hoardserver: permission denied"));
    auto ch = client_->watcher().Watch(ctx_, "k", {WithRev(2)});
    auto r = ch->Next();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Err(), rpctypes::ErrGRPCPermissionDenied());
  }
  EXPECT_LT(client_->watcher().KeptStreamsForTest(), static_cast<size_t>(kRounds / 2));
}

TEST_F(WatchTest, EndsWithItsContextAndWithClose) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  auto ch = client_->watcher().Watch(ctx, "k", {});
  cancel();
  EXPECT_FALSE(ch->Next());

  auto open = client_->watcher().Watch(ctx_, "k", {});
  ASSERT_TRUE(client_->watcher().Close().ok());
  EXPECT_FALSE(open->Next());
  EXPECT_FALSE(client_->watcher().Watch(ctx_, "k", {})->Next());
}

// A reader without a thread of its own: every response and the end wake it,
// one set late is woken at once, and draining half a refused buffer gives
// the room back.
TEST(WatchQueueTest, ReadyNotificationsLetAReaderDrainWithoutWaiting) {
  WatchQueue q(4);
  int ready = 0, room = 0;
  WatchResponse r;
  ASSERT_TRUE(q.TryPush(r));
  q.SetOnReady([&] { ++ready; });
  EXPECT_EQ(ready, 1);  // something was buffered already
  q.SetOnRoom([&] { ++room; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryPush(r));
  EXPECT_EQ(ready, 4);
  EXPECT_FALSE(q.TryPush(r));
  bool ended = true;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(q.TryNext(&ended));
  EXPECT_FALSE(ended);
  EXPECT_EQ(room, 1);
  q.Push(WatchResponse{});
  EXPECT_EQ(ready, 5);
  q.Close();
  EXPECT_EQ(ready, 6);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.TryNext(&ended));
  EXPECT_FALSE(q.TryNext(&ended));
  EXPECT_TRUE(ended);

  int late = 0;
  q.SetOnReady([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(WatchResponseTest, ErrAndProgress) {
  WatchResponse r;
  EXPECT_TRUE(r.Err().ok());
  r.Canceled = true;
  EXPECT_EQ(r.Err(), rpctypes::ErrGRPCFutureRev());
  r.closeErr = FromGrpc(grpc::Status(grpc::StatusCode::UNAVAILABLE, "hoardserver: no leader"));
  EXPECT_EQ(r.Err(), rpctypes::ErrGRPCNoLeader());
  WatchResponse p;
  p.Header.set_revision(9);
  EXPECT_TRUE(p.IsProgressNotify());
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
