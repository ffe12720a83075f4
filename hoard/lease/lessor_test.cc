#include "hoard/lease/lessor.h"

#include <gtest/gtest.h>

#include <thread>

namespace unicorv::hoard::lease {
namespace {

using mvcc::backend::Backend;
using namespace std::chrono_literals;

// Records the deletions of a revocation; holds the batch lock from begin to
// end as the key space does.
class RecordingDeleter : public RangeDeleter {
 public:
  explicit RecordingDeleter(Backend* b, Lessor* l) : b_(b), l_(l) {}
  int64_t TxnBegin() override {
    b_->batch_tx().Lock();
    return 9;
  }
  base::Result<DeleteResult> TxnDeleteRange(int64_t id, std::string_view key,
                                            std::optional<std::string_view> end) override {
    EXPECT_EQ(id, 9);
    EXPECT_FALSE(end.has_value());
    deleted.emplace_back(key);
    LeaseID lid = l_->GetLease({std::string(key)});
    if (lid != kNoLease) (void)l_->Detach(lid, {{std::string(key)}});
    return DeleteResult{1, 2};
  }
  base::Status TxnEnd(int64_t) override {
    b_->batch_tx().Unlock();
    ++ends;
    return base::OkStatus();
  }
  std::vector<std::string> deleted;
  int ends = 0;

 private:
  Backend* b_;
  Lessor* l_;
};

class LessorTest : public ::testing::Test {
 protected:
  LessorTest() : env_(mvcc::backend::NewMemEngineEnv()) { Open(); }
  void Open() {
    b_ = std::make_unique<Backend>(env_, "db");
    LessorOptions o;
    o.min_ttl = 2;
    o.clock = [this] { return now_.load(); };
    o.scan_interval = 1ms;
    l_ = NewLessor(b_.get(), o);
  }
  void Reopen() {
    l_.reset();
    ASSERT_TRUE(b_->Close().ok());
    Open();
  }
  bool Stored(LeaseID id) {
    auto& tx = b_->batch_tx();
    tx.Lock();
    std::string k(8, '\0');
    k[7] = static_cast<char>(id);
    bool found = !tx.UnsafeRange(kLeaseBucket, k, "", 0).keys.empty();
    tx.Unlock();
    return found;
  }

  std::atomic<uint64_t> now_{1'000'000'000};
  std::shared_ptr<mvcc::backend::EngineEnv> env_;
  std::unique_ptr<Backend> b_;
  std::unique_ptr<Lessor> l_;
};

TEST_F(LessorTest, GrantRules) {
  auto l = l_->Grant(1, 1);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->TTL(), 2);  // raised to the minimum
  EXPECT_TRUE(Stored(1));
  EXPECT_EQ(l_->Grant(0, 5).status(), ErrLeaseNotFound());
  EXPECT_EQ(l_->Grant(1, 9).status(), ErrLeaseExists());
  EXPECT_EQ(l_->Lookup(1)->TTL(), 2);
  // IDs that a restart would not load again are refused.
  EXPECT_EQ(l_->Grant(-5, 5).status().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(l_->Grant(std::numeric_limits<int64_t>::max(), 5).status().code(),
            base::Code::kInvalidArgument);
  EXPECT_EQ(l_->GetLease({"never"}), kNoLease);
}

TEST_F(LessorTest, OnlyAPrimaryLetsLeasesExpire) {
  ASSERT_TRUE(l_->Grant(1, 5).ok());
  EXPECT_EQ(l_->Renew(1).status(), ErrNotPrimary());
  EXPECT_GT(l_->Lookup(1)->Remaining(), int64_t{1} << 62);  // never expires
  l_->Promote(1s);
  EXPECT_EQ(*l_->Renew(1), 5);  // now expires 5 s from now
  l_->Promote(1s);              // and now 1 s + 5 s from now
  now_ += 5'900'000'000;  // 5.9 s: not yet
  EXPECT_GT(l_->Lookup(1)->Remaining(), 0);
  now_ += 200'000'000;
  auto expired = l_->ExpiredLeasesC().Recv();
  ASSERT_TRUE(expired.has_value());
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0]->ID(), 1);
  // Reported again on later scans until revoked.
  EXPECT_TRUE(l_->ExpiredLeasesC().Recv().has_value());
}

TEST_F(LessorTest, ATimeToLivePastTheClocksRangeStaysInTheFuture) {
  l_->Promote(1s);
  // Seconds whose nanoseconds do not fit 64 bits, and the largest number a
  // client can send: each lease is alive, far from expiring, not "never".
  for (int64_t ttl : {int64_t{1'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    LeaseID id = ttl == std::numeric_limits<int64_t>::max() ? 2 : 1;
    auto l = l_->Grant(id, ttl);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->TTL(), ttl);
    EXPECT_GT((*l)->Remaining(), int64_t{1} << 62);
    EXPECT_LT((*l)->Remaining(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(*l_->Renew(id), ttl);
    EXPECT_GT((*l)->Remaining(), int64_t{1} << 62);
  }
  now_ += 3'600'000'000'000;  // an hour on: neither has expired
  EXPECT_GT(l_->Lookup(1)->Remaining(), int64_t{1} << 62);
}

TEST_F(LessorTest, RenewOfExpiredLeaseWaitsForTheOutcome) {
  RecordingDeleter rd(b_.get(), l_.get());
  l_->SetRangeDeleter(&rd);
  ASSERT_TRUE(l_->Grant(1, 2).ok());
  ASSERT_TRUE(l_->Grant(2, 2).ok());
  l_->Promote(0s);
  now_ += 3'000'000'000;
  std::thread revoked([&] { EXPECT_EQ(l_->Renew(1).status(), ErrLeaseNotFound()); });
  std::thread demoted([&] { EXPECT_EQ(l_->Renew(2).status(), ErrNotPrimary()); });
  // Whichever way the waits and these calls interleave, the outcomes hold.
  ASSERT_TRUE(l_->Revoke(1).ok());
  revoked.join();
  l_->Demote();
  demoted.join();
}

// A revocation refused for want of a deleter revoked nothing: a renewal of
// the expired lease must not read it as gone while it is still held.
TEST_F(LessorTest, ARefusedRevokeLeavesTheLeaseUnrevoked) {
  ASSERT_TRUE(l_->Grant(1, 2).ok());
  l_->Promote(0s);
  now_ += 3'000'000'000;
  EXPECT_EQ(l_->Revoke(1).code(), base::Code::kFailedPrecondition);
  ASSERT_NE(l_->Lookup(1), nullptr);
  // Stopped, a renewal of an expired lease does not wait: it answers what
  // it would have been woken with.
  EXPECT_TRUE(l_->Stop().ok());
  EXPECT_EQ(l_->Renew(1).status(), ErrNotPrimary());
}

TEST_F(LessorTest, StopWakesAWaitingRenew) {
  ASSERT_TRUE(l_->Grant(1, 2).ok());
  l_->Promote(0s);
  now_ += 3'000'000'000;
  std::thread waiting([&] { EXPECT_EQ(l_->Renew(1).status(), ErrNotPrimary()); });
  EXPECT_TRUE(l_->Stop().ok());
  waiting.join();
  EXPECT_TRUE(l_->Stop().ok());  // a second stop is harmless
}

TEST_F(LessorTest, RevokeDeletesKeysInOrderWithTheRecord) {
  RecordingDeleter rd(b_.get(), l_.get());
  ASSERT_TRUE(l_->Grant(3, 10).ok());
  ASSERT_TRUE(l_->Attach(3, {{"b"}, {"a"}, {"c"}}).ok());
  EXPECT_EQ(l_->GetLease({"a"}), 3);
  // Without a deleter nothing could be deleted: refused, nothing changes.
  EXPECT_EQ(l_->Revoke(3).code(), base::Code::kFailedPrecondition);
  EXPECT_NE(l_->Lookup(3), nullptr);
  l_->SetRangeDeleter(&rd);
  ASSERT_TRUE(l_->Revoke(3).ok());
  EXPECT_EQ(rd.deleted, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rd.ends, 1);
  EXPECT_EQ(l_->Lookup(3), nullptr);
  EXPECT_FALSE(Stored(3));
  EXPECT_EQ(l_->GetLease({"a"}), kNoLease);
  EXPECT_EQ(l_->Revoke(3), ErrLeaseNotFound());
  EXPECT_EQ(l_->Attach(3, {{"x"}}), ErrLeaseNotFound());
}

TEST_F(LessorTest, RestartLoadsLeasesWithoutKeysNeverExpiring) {
  ASSERT_TRUE(l_->Grant(4, 10).ok());
  ASSERT_TRUE(l_->Attach(4, {{"k"}}).ok());
  l_->Promote(0s);
  Reopen();
  LeasePtr l = l_->Lookup(4);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->TTL(), 10);
  EXPECT_TRUE(l->Keys().empty());
  EXPECT_GT(l->Remaining(), int64_t{1} << 62);
}

// A snapshot install hands the lessor another backend: its leases replace
// the old ones, none runs out before the next Promote, the role stays, and
// revocations go to the new deleter.
TEST_F(LessorTest, RecoverTakesTheOtherBackendsLeasesKeepingTheRole) {
  Backend other(env_, "other");
  {
    LessorOptions o;
    o.min_ttl = 2;
    o.clock = [this] { return now_.load(); };
    auto leader = NewLessor(&other, o);
    ASSERT_TRUE(leader->Grant(7, 10).ok());
  }
  other.ForceCommit();
  ASSERT_TRUE(l_->Grant(1, 5).ok());
  ASSERT_TRUE(l_->Attach(1, {{"k"}}).ok());
  l_->Promote(0s);

  RecordingDeleter rd(&other, l_.get());
  l_->Recover(&other, &rd);
  EXPECT_EQ(l_->Lookup(1), nullptr);
  EXPECT_EQ(l_->GetLease({"k"}), kNoLease);
  LeasePtr l = l_->Lookup(7);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->TTL(), 10);
  EXPECT_GT(l->Remaining(), int64_t{1} << 62);
  now_ += 60'000'000'000;
  EXPECT_GT(l->Remaining(), 0);
  auto ttl = l_->Renew(7);  // still the primary
  ASSERT_TRUE(ttl.ok()) << ttl.status().message();
  EXPECT_EQ(*ttl, 10);

  ASSERT_TRUE(l_->Attach(7, {{"x"}}).ok());
  ASSERT_TRUE(l_->Revoke(7).ok());
  EXPECT_EQ(rd.deleted, std::vector<std::string>{"x"});
  EXPECT_EQ(rd.ends, 1);
  l_->Recover(b_.get(), nullptr);
  ASSERT_TRUE(other.Close().ok());
}

}  // namespace
}  // namespace unicorv::hoard::lease
