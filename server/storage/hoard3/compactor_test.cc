// The compactor against the real embedded store.
#include "server/storage/hoard3/compactor.h"

#include <gtest/gtest.h>

#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::hoard3 {
namespace {

class CompactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    client_ = hoard_.NewClient();
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }
  int64_t Put() {
    auto r = client_->kv().Put(clientv3::Context(), "/registry/k", "v");
    return r.ok() ? r->header().revision() : -1;
  }
  // The version of compact_rev_key and its value.
  std::pair<int64_t, std::string> Key() {
    auto r = client_->kv().Get(clientv3::Context(), kCompactRevKey);
    if (!r.ok() || r->kvs_size() == 0) return {0, ""};
    return {r->kvs(0).version(), r->kvs(0).value()};
  }
  bool Compacted(int64_t rev) {
    auto r = client_->kv().Get(clientv3::Context(), "/registry/k", {clientv3::WithRev(rev)});
    return !r.ok();
  }

  testing::EmbeddedStore hoard_;
  std::shared_ptr<clientv3::Client> client_;
  Context ctx_;
};

TEST_F(CompactorTest, PassesAdvanceTheClockAndCompactOnePassBehind) {
  int64_t r0 = Put();
  // First pass: creates the key, compacts nothing.
  CompactResult p1 = Compact(ctx_, *client_, 0, 0);
  ASSERT_TRUE(p1.err.ok()) << p1.err.ToString();
  EXPECT_EQ(p1.time, 1);
  EXPECT_EQ(Key(), std::make_pair(int64_t{1}, std::string("0")));
  EXPECT_FALSE(Compacted(r0));

  Put();
  CompactResult p2 = Compact(ctx_, *client_, p1.time, p1.rev);
  ASSERT_TRUE(p2.err.ok()) << p2.err.ToString();
  EXPECT_EQ(p2.time, 2);
  EXPECT_EQ(Key().second, std::to_string(p1.rev));
  EXPECT_TRUE(Compacted(r0));
  EXPECT_GT(p2.rev, p1.rev);

  // A compactor whose clock is behind loses its pass and learns the time.
  CompactResult late = Compact(ctx_, *client_, 0, 0);
  ASSERT_TRUE(late.err.ok());
  EXPECT_EQ(late.time, 2);
  EXPECT_EQ(Key().first, 2);

  // A compaction the store refuses (already compacted past it) still
  // advances the clock and moves on to a newer revision.
  CompactResult refused = Compact(ctx_, *client_, p2.time, 1);
  EXPECT_FALSE(refused.err.ok());
  EXPECT_EQ(refused.time, 3);
  EXPECT_GT(refused.rev, 1);
}

TEST_F(CompactorTest, AKeyDeletedBehindTheCompactorIsMadeAgain) {
  Put();
  CompactResult p1 = Compact(ctx_, *client_, 0, 0);
  ASSERT_TRUE(p1.err.ok()) << p1.err.ToString();
  ASSERT_TRUE(client_->kv().Delete(clientv3::Context(), kCompactRevKey).ok());

  // No version left to learn: the clock starts over and compacts nothing.
  int64_t seen = Put();
  CompactResult lost = Compact(ctx_, *client_, p1.time, p1.rev);
  ASSERT_TRUE(lost.err.ok()) << lost.err.ToString();
  EXPECT_EQ(lost.time, 0);
  EXPECT_GE(lost.rev, seen);
  EXPECT_EQ(Key().first, 0);
  EXPECT_FALSE(Compacted(seen));

  // The next pass creates the key again and compacts at what the lost one saw.
  Put();
  CompactResult again = Compact(ctx_, *client_, lost.time, lost.rev);
  ASSERT_TRUE(again.err.ok()) << again.err.ToString();
  EXPECT_EQ(again.time, 1);
  EXPECT_EQ(Key(), std::make_pair(int64_t{1}, std::to_string(lost.rev)));
  EXPECT_TRUE(Compacted(seen - 1));
}

TEST_F(CompactorTest, OnePerEndpointSetAndStopsWhenDestroyed) {
  base::clock::FakeClock clock;
  auto first = StartCompactor(client_, clock, std::chrono::minutes(5));
  ASSERT_NE(first, nullptr);
  // Another client of an overlapping endpoint list starts none.
  clientv3::Config cfg;
  cfg.Endpoints = {hoard_.ClientURL(), "http://127.0.0.1:1"};
  auto other = clientv3::Client::New(cfg);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(StartCompactor(std::shared_ptr<clientv3::Client>(std::move(*other)), clock), nullptr);

  int64_t r0 = Put();
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::minutes(5));
  clock.BlockUntilWaiters(1);  // the first pass is done
  EXPECT_EQ(Key().first, 1);
  EXPECT_FALSE(Compacted(r0));
  Put();
  clock.Step(std::chrono::minutes(5));
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(Key().first, 2);
  EXPECT_TRUE(Compacted(r0));

  first.reset();  // stops the loop
  EXPECT_EQ(StartCompactor(client_, clock), nullptr);
}

}  // namespace
}  // namespace unicorv::server::storage::hoard3
