// The store-backed allocator on the real store: no allocation before the
// record exists, two processes on one record, failed writes that leave
// nothing behind in memory, and changes that wait for the store and their
// turn without holding the caller's thread.
#include "pkg/registry/core/service/allocator/storage/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/waiting_executor.h"

#include "pkg/registry/core/service/allocator/bitmap.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::service::allocator::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
using ipallocator::Range;

class HoardAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString(); }

  std::shared_ptr<Hoard> New(int64_t max, const std::string& spec) {
    auto h = NewHoard(NewAllocationMap(max, spec), "/ranges/serviceips", {"", "serviceipallocations"},
                      *hoard_.config());
    EXPECT_TRUE(h.ok()) << h.status().ToString();
    return h.ok() ? *h : nullptr;
  }
  // Writes the first record the way the repair pass does.
  void Initialize(Hoard& h, const std::string& spec) {
    pkg::api::RangeAllocation rec;
    rec.Range = spec;
    ASSERT_FALSE(h.CreateOrUpdate(rec));
  }

  registrytest::Hoard hoard_;
};

TEST_F(HoardAllocatorTest, NothingBeforeTheRecordThenCreateOnce) {
  auto h = New(254, "10.0.0.0/24");
  auto [rec, gerr] = h->Get();
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(rec.Range, "");
  auto [ok, err] = h->Allocate(3);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "cannot allocate resources of type serviceipallocations at this time");
  EXPECT_FALSE(h->Has(3));

  Initialize(*h, "10.0.0.0/24");
  pkg::api::RangeAllocation again;
  again.Range = "10.0.0.0/24";
  Error conflict = h->CreateOrUpdate(again);
  EXPECT_EQ(registrytest::Code(conflict), 409);
  EXPECT_NE(conflict.Text().find("another caller has already initialized the resource"), std::string::npos);

  auto [stale, serr] = h->Get();
  ASSERT_FALSE(serr);
  ASSERT_TRUE(h->Allocate(3).first);
  Error moved = h->CreateOrUpdate(stale);
  EXPECT_NE(moved.Text().find("the provided resource version does not match"), std::string::npos) << moved.Text();
}

// What the local copy can refuse on its own costs no write: a refusal
// before the record exists leaves the store empty, and taking an offset
// the copy already holds leaves the record's version where it was.
TEST_F(HoardAllocatorTest, RefusalsTheLocalCopySeesLeaveTheRecordAlone) {
  auto h = New(254, "10.0.0.0/24");
  ASSERT_TRUE(h->Allocate(3).second);
  auto [none, nerr] = h->Get();
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(none.ObjectMeta.ResourceVersion, "");

  Initialize(*h, "10.0.0.0/24");
  ASSERT_TRUE(h->Allocate(3).first);
  auto [before, berr] = h->Get();
  ASSERT_FALSE(berr) << berr.Text();
  auto [ok, err] = h->Allocate(3);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err) << err.Text();
  auto [after, aerr] = h->Get();
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(after.ObjectMeta.ResourceVersion, before.ObjectMeta.ResourceVersion);
  EXPECT_TRUE(h->Has(3));
}

TEST_F(HoardAllocatorTest, TwoProcessesShareTheRecord) {
  auto a = New(254, "10.0.0.0/24");
  auto b = New(254, "10.0.0.0/24");
  Initialize(*a, "10.0.0.0/24");
  ASSERT_TRUE(a->Allocate(7).first);
  auto [ok, err] = b->Allocate(7);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(b->Has(7));  // reloaded from the record

  // Every pick of the second process avoids what the first holds.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(a->Allocate(i + 20).first);
  for (int i = 0; i < 10; i++) {
    auto [off, found, nerr] = b->AllocateNext();
    ASSERT_FALSE(nerr) << nerr.Text();
    EXPECT_TRUE(off < 20 || off >= 40) << off;
  }
  ASSERT_FALSE(a->Release(7));
  EXPECT_FALSE(a->Has(7));
  auto [rec, gerr] = a->Get();
  ASSERT_FALSE(gerr);
  auto restored = Range::NewFromSnapshot(rec);
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE((*restored)->Has(*machinery::util::net::ParseIP("10.0.0.8")));
  EXPECT_TRUE((*restored)->Has(*machinery::util::net::ParseIP("10.0.0.21")));
}

// A pick that the local copy thinks free but the record holds moves to one
// the record has free, and that one is recorded; when the record has none,
// the pick fails rather than hand out what another process holds.
TEST_F(HoardAllocatorTest, PicksFollowTheRecordNotTheLocalCopy) {
  auto a = New(3, "10.0.0.0/29");
  auto b = New(3, "10.0.0.0/29");
  Initialize(*a, "10.0.0.0/29");
  ASSERT_TRUE(a->Allocate(0).first);
  ASSERT_TRUE(a->Allocate(2).first);

  auto [off, found, err] = b->AllocateNext();  // b has seen none of it
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(off, 1);
  auto c = New(3, "10.0.0.0/29");
  auto [taken, terr] = c->Allocate(1);
  EXPECT_FALSE(taken) << "the pick is in the record";
  EXPECT_FALSE(terr) << terr.Text();

  auto [full, ffound, ferr] = a->AllocateNext();  // a still thinks 1 free
  EXPECT_EQ(ferr.Text(), "unable to allocate");
  EXPECT_EQ(a->Free(), 0);
}

TEST_F(HoardAllocatorTest, FailedWriteLeavesNoTraceInMemory) {
  auto a = New(254, "10.0.0.0/24");
  Initialize(*a, "10.0.0.0/24");
  ASSERT_TRUE(a->Allocate(1).first);
  // The record is rewritten for another range (a restart with a new range).
  auto other = New(126, "10.0.0.0/25");
  auto [rec, gerr] = other->Get();
  ASSERT_FALSE(gerr);
  rec.Range = "10.0.0.0/25";
  rec.Data = {};
  ASSERT_FALSE(other->CreateOrUpdate(rec));

  auto [ok, err] = a->Allocate(5);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "the provided range does not match the current range");
  EXPECT_FALSE(a->Has(5));
  EXPECT_TRUE(a->Has(1));
  auto [off, found, nerr] = a->AllocateNext();
  EXPECT_TRUE(nerr);
  EXPECT_FALSE(a->Has(off) && off != 1);
  EXPECT_EQ(a->Free(), 253);
}

// Changes asked at once each return before the store answered, answer on
// their executor in the order asked, and a read waits for the changes
// before it: what it sees is what the record holds.
TEST_F(HoardAllocatorTest, ChangesTakeTurnsWithoutWaitingOnTheThread) {
  auto h = New(254, "10.0.0.0/24");
  Initialize(*h, "10.0.0.0/24");
  ASSERT_TRUE(h->Allocate(9).first);
  auto here = std::make_shared<base::WaitingExecutor>();
  std::vector<std::string> order;
  std::vector<int64_t> picked;
  std::optional<Allocated> taken, again;
  std::optional<Error> released;
  for (int i = 0; i < 3; i++) {
    h->AllocateNextAsync(here, [&](Picked r) {
      EXPECT_FALSE(std::get<2>(r)) << std::get<2>(r).Text();
      picked.push_back(std::get<0>(r));
      order.push_back("next");
    });
  }
  h->AllocateAsync(40, here, [&](Allocated r) {
    taken = r;
    order.push_back("allocate");
  });
  h->AllocateAsync(40, here, [&](Allocated r) {
    again = r;
    order.push_back("again");
  });
  h->ReleaseAsync(9, here, [&](Error err) {
    released = err;
    order.push_back("release");
    here->Finish();
  });
  EXPECT_TRUE(order.empty()) << "answered before the store did";
  here->RunUntilFinished();
  EXPECT_EQ(order, (std::vector<std::string>{"next", "next", "next", "allocate", "again", "release"}));
  EXPECT_EQ(std::set<int64_t>(picked.begin(), picked.end()).size(), 3u);
  EXPECT_EQ(std::count(picked.begin(), picked.end(), 9), 0);
  ASSERT_TRUE(taken && again && released);
  // The picks are random: one of them may have taken 40 first.
  const bool picked_40 = std::count(picked.begin(), picked.end(), 40) == 1;
  EXPECT_EQ(taken->first, !picked_40);
  EXPECT_FALSE(taken->second) << taken->second.Text();
  EXPECT_FALSE(again->first);  // taken by a change before it
  EXPECT_FALSE(again->second) << again->second.Text();
  EXPECT_FALSE(*released) << released->Text();

  const int64_t used = picked_40 ? 3 : 4;
  EXPECT_FALSE(h->Has(9));
  EXPECT_TRUE(h->Has(40));
  EXPECT_EQ(h->Free(), 254 - used);
  auto [rec, gerr] = h->Get();
  ASSERT_FALSE(gerr);
  auto stored = Range::NewFromSnapshot(rec);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->Used(), used);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::allocator::storage
