// The node-port range and the per-request operation.
#include "pkg/registry/core/service/portallocator/allocator.h"

#include <gtest/gtest.h>

#include "pkg/registry/core/service/allocator/bitmap.h"

namespace unicorv::pkg::registry::core::service::portallocator {
namespace {

// The result is dereferenced without a check, so a caller must pass a range that parses. The tests
// build their own allocators and share no state.
std::shared_ptr<PortAllocator> New(const std::string& range) {
  return *PortAllocator::NewPortAllocator(net::ParsePortRangeOrDie(range));
}

TEST(PortAllocator, RangeBoundsAndExhaustion) {
  auto pa = New("30000-32767");
  // Both ends of the range count: 32767 - 30000 + 1 = 2768 ports.
  EXPECT_EQ(pa->Free(), 2768);
  // 32768 is one past the last port. IsError compares the kind of the error, while the message
  // carries the range at its end, so the text is checked by its ending.
  Error out = pa->Allocate(32768);
  EXPECT_TRUE(IsError(out, kErrNotInRange));
  EXPECT_TRUE(out.Text().ends_with("30000-32767")) << out.Text();
  // An Error reads as true when it holds a failure, so EXPECT_FALSE here means success: giving
  // back a port that the range does not hold is no error.
  EXPECT_FALSE(pa->Release(80));
  ASSERT_FALSE(pa->Allocate(30000));
  EXPECT_TRUE(IsError(pa->Allocate(30000), kErrAllocated));

  auto small = New("100-102");
  std::set<int64_t> got;
  // The picks go into a set because their order is not part of the check: three distinct ports out
  // of three must be 100, 101 and 102, and the fourth pick finds nothing left.
  for (int i = 0; i < 3; i++) got.insert(small->AllocateNext().first);
  EXPECT_EQ(got, (std::set<int64_t>{100, 101, 102}));
  EXPECT_TRUE(IsError(small->AllocateNext().second, kErrFull));

  // A default-built record is accepted and gives a range of size 0, whereas the half-written range
  // "30000-" further down is refused.
  auto empty = PortAllocator::NewFromSnapshot(pkg::api::RangeAllocation{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->Range().Size, 0);
}

TEST(PortAllocationOperation, RollsBackUnlessCommitted) {
  auto pa = New("30000-30010");
  {
    // Neither Commit nor Finish is called here; leaving the block runs the destructor, whose
    // Finish gives 30001 and 30002 back.
    PortAllocationOperation op(pa);
    ASSERT_FALSE(op.Allocate(30001));
    ASSERT_FALSE(op.Allocate(30002));
  }
  EXPECT_FALSE(pa->Has(30001));
  EXPECT_FALSE(pa->Has(30002));

  // Taken from the allocator directly, so the operation below does not own it: it plays the port
  // of an earlier request that this one gives up.
  ASSERT_FALSE(pa->Allocate(30005));
  {
    PortAllocationOperation op(pa);
    ASSERT_FALSE(op.Allocate(30003));
    // This only notes the port. It stays taken until Commit, as the next check shows.
    op.ReleaseDeferred(30005);
    EXPECT_TRUE(pa->Has(30005));
    EXPECT_TRUE(op.Commit().empty());
    // After a commit Finish must leave 30003 taken. The destructor calls it once more at the end
    // of the block.
    op.Finish();
  }
  EXPECT_TRUE(pa->Has(30003));
  EXPECT_FALSE(pa->Has(30005));

  // Finishing twice gives back once: a port taken meanwhile by another
  // request is not freed.
  PortAllocationOperation op(pa);
  ASSERT_FALSE(op.Allocate(30007));
  op.Finish();
  ASSERT_FALSE(pa->Allocate(30007));
  op.Finish();
  EXPECT_TRUE(pa->Has(30007));
}

// A bitmap whose Release of one offset fails, as a store write can.
class FailingRelease final : public allocator::Interface {
 public:
  // `failing` is an offset and not a port. Offsets start at 0, so -1 makes no release of the range
  // fail.
  FailingRelease(int64_t max, int64_t failing) : bits_(allocator::NewAllocationMap(max, "")), failing_(failing) {}
  allocator::Allocated Allocate(int64_t offset) override { return bits_->Allocate(offset); }
  allocator::Picked AllocateNext() override { return bits_->AllocateNext(); }
  Error Release(int64_t offset) override {
    // Returns before the bitmap is touched, so the offset stays taken.
    if (offset == failing_) return base::Unavailable("store unreachable");
    return bits_->Release(offset);
  }
  void ForEach(const std::function<void(int64_t)>& fn) override { bits_->ForEach(fn); }
  bool Has(int64_t offset) override { return bits_->Has(offset); }
  int64_t Free() override { return bits_->Free(); }

 private:
  std::shared_ptr<allocator::AllocationBitmap> bits_;
  int64_t failing_;
};

// A release that fails at commit is answered, the other releases still run,
// and the request's own ports stay taken: the service holding them is stored.
TEST(PortAllocationOperation, CommitWithAFailedRelease) {
  auto pa = *PortAllocator::NewPortAllocatorCustom(
      net::ParsePortRangeOrDie("30000-30010"),
      [](int64_t max, const std::string&) -> base::Result<std::shared_ptr<allocator::Interface>> {
        // Offset 5 over base 30000 is port 30005, the one whose release fails.
        return std::shared_ptr<allocator::Interface>(std::make_shared<FailingRelease>(max, 5));
      });
  ASSERT_FALSE(pa->Allocate(30005));
  ASSERT_FALSE(pa->Allocate(30006));
  {
    PortAllocationOperation op(pa);
    ASSERT_FALSE(op.Allocate(30001));
    // The failing port is queued ahead of 30006, so finding 30006 free afterwards proves that the
    // commit went on past the failure.
    op.ReleaseDeferred(30005);
    op.ReleaseDeferred(30006);
    auto errs = op.Commit();
    // A release that succeeds adds no entry, so the list has one error for two releases.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].Text(), "store unreachable");
    // A commit that answered errors is still a commit, and Finish must not roll 30001 back.
    op.Finish();
  }
  EXPECT_TRUE(pa->Has(30001));
  EXPECT_TRUE(pa->Has(30005));
  EXPECT_FALSE(pa->Has(30006));
}

// A snapshot carries the range's text and the taken ports; it restores only
// into the same range, and an allocator that keeps no bitmap has none.
TEST(PortAllocator, SnapshotsAndRestores) {
  auto pa = New("30000-30010");
  ASSERT_FALSE(pa->Allocate(30003));
  // 30010 is offset 10, the last of the 11 in the range, so the snapshot is tried at its upper
  // edge too.
  ASSERT_FALSE(pa->Allocate(30010));
  pkg::api::RangeAllocation snap;
  ASSERT_FALSE(pa->Snapshot(&snap));
  EXPECT_EQ(snap.Range, "30000-30010");
  auto back = PortAllocator::NewFromSnapshot(snap);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  std::vector<int64_t> ports;
  (*back)->ForEach([&](int64_t p) { ports.push_back(p); });
  // ForEach hands out ports and not offsets, here expected in ascending order.
  EXPECT_EQ(ports, (std::vector<int64_t>{30003, 30010}));
  EXPECT_EQ((*back)->Used(), 2);

  // The base is the same and only the size differs, by one port. That is enough for the ranges not
  // to match.
  Error other = pa->Restore(net::ParsePortRangeOrDie("30000-30011"), snap.Data.data);
  EXPECT_TRUE(IsError(other, kErrMismatchedNetwork));
  EXPECT_EQ(other.Text(), "the provided port range does not match the current port range");
  EXPECT_FALSE(PortAllocator::NewFromSnapshot({.Range = "30000-"}).ok());

  auto plain = *PortAllocator::NewPortAllocatorCustom(
      net::ParsePortRangeOrDie("30000-30010"),
      [](int64_t max, const std::string&) -> base::Result<std::shared_ptr<allocator::Interface>> {
        // FailingRelease wraps a bitmap but offers just the plain allocator interface, so the port
        // allocator finds nothing it can snapshot or restore.
        return std::shared_ptr<allocator::Interface>(std::make_shared<FailingRelease>(max, -1));
      });
  // The preset text shows that a refused snapshot leaves its destination as it was.
  pkg::api::RangeAllocation untouched{.Range = "kept"};
  EXPECT_EQ(plain->Snapshot(&untouched).Text(), "not a snapshottable allocator");
  EXPECT_EQ(untouched.Range, "kept");
  EXPECT_EQ(plain->Restore(net::ParsePortRangeOrDie("30000-30010"), snap.Data.data).Text(),
            "not a snapshottable allocator");
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::portallocator
