/*
 * Checks the alarm record's byte form and the store built on it, against a real backend over an
 * in-memory engine. Each test gets a fresh backend, and stores reach it through a getter that
 * hands out one fixed pointer. Results are read both through the store and straight from the
 * bucket, so memory and stored keys are compared separately.
 */
#include "hoard/alarm/alarms.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::alarm {
namespace {

using mvcc::backend::Backend;

class Getter : public BackendGetter {
 public:
  explicit Getter(mvcc::backend::Backend* b) : b_(b) {}
  mvcc::backend::Backend* Backend() override { return b_; }

 private:
  mvcc::backend::Backend* b_;
};

class AlarmTest : public ::testing::Test {
 protected:
  AlarmTest() : env_(mvcc::backend::NewMemEngineEnv()), b_(env_, "db"), g_(&b_) {}
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> out;
    auto& tx = b_.batch_tx();
    tx.Lock();
    (void)tx.UnsafeForEach(kAlarmBucket, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return base::OkStatus();
    });
    tx.Unlock();
    return out;
  }
  // Declaration order matters: the backend is built from env_, and g_ keeps a pointer to b_, so b_
  // must be built before g_ and outlive it.
  std::shared_ptr<mvcc::backend::EngineEnv> env_;
  Backend b_;
  Getter g_;
};

TEST_F(AlarmTest, RecordBytes) {
  // 0x08 is field 1 and 0x10 field 2, each shifted left by three with wire type 0.
  EXPECT_EQ(EncodeAlarmMember({1, AlarmType::kNoSpace}), std::string("\x08\x01\x10\x01", 4));
  // 300 takes two varint bytes: its low seven bits, 0x2c, with the continuation bit give 0xac,
  // then 300 >> 7 = 2.
  EXPECT_EQ(EncodeAlarmMember({300, AlarmType::kNone}), std::string("\x08\xac\x02", 3));
  auto m = DecodeAlarmMember(std::string("\x10\x01\x1a\x00\x08\x05", 6));  // any order, unknown field
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (AlarmMember{5, AlarmType::kNoSpace}));
  EXPECT_FALSE(DecodeAlarmMember("\x08").ok());
  EXPECT_FALSE(DecodeAlarmMember(std::string("\x0a\x05", 2)).ok());  // field 1 with the wrong type
}

TEST_F(AlarmTest, ActivateDeactivateGet) {
  auto [s, st] = AlarmStore::New(&g_);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(s->Get(AlarmType::kNone).empty());
  s->Activate(1, AlarmType::kNoSpace);
  EXPECT_EQ(s->Activate(1, AlarmType::kNoSpace), (AlarmMember{1, AlarmType::kNoSpace}));
  EXPECT_EQ(StoredKeys().size(), 1u);
  s->Activate(2, AlarmType::kNoSpace);
  EXPECT_EQ(s->Get(AlarmType::kNone).size(), 2u);
  EXPECT_EQ(s->Get(AlarmType::kNoSpace).size(), 2u);
  EXPECT_FALSE(s->Deactivate(3, AlarmType::kNoSpace).has_value());
  ASSERT_TRUE(s->Deactivate(1, AlarmType::kNoSpace).has_value());
  EXPECT_EQ(s->Get(AlarmType::kNoSpace), (std::vector<AlarmMember>{{2, AlarmType::kNoSpace}}));
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{std::string("\x08\x02\x10\x01", 4)}));
}

TEST_F(AlarmTest, LoadsStoredAlarmsAndReportsBadKeys) {
  auto& tx = b_.batch_tx();
  tx.Lock();
  tx.UnsafeCreateBucket(kAlarmBucket);
  tx.UnsafePut(kAlarmBucket, std::string("\x08\x01\x10\x01", 4), "");
  // Unlocked before New, because the store needs the batch lock itself to read the bucket.
  tx.Unlock();
  {
    auto [s, st] = AlarmStore::New(&g_);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(s->Get(AlarmType::kNoSpace), (std::vector<AlarmMember>{{1, AlarmType::kNoSpace}}));
  }
  tx.Lock();
  tx.UnsafePut(kAlarmBucket, "\xff", "");  // sorts after the good key
  tx.Unlock();
  auto [s, st] = AlarmStore::New(&g_);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(s->Get(AlarmType::kNone).size(), 1u);
}

}  // namespace
}  // namespace unicorv::hoard::alarm
