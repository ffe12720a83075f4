// The address range over a plain bitmap: bounds, exhaustion, sizes and
// snapshots.
#include "pkg/registry/core/service/ipallocator/allocator.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::registry::core::service::ipallocator {
namespace {

// Dereferences the parse result unchecked, as IP() below does, so both helpers take only literals
// that parse.
net::IPNet Net(const std::string& cidr) { return net::ParseCIDR(cidr)->net; }
net::IP IP(const std::string& s) { return *net::ParseIP(s); }

TEST(Range, HandsOutTheHostsOfTheNetwork) {
  auto r = Range::NewCIDRRange(Net("10.0.0.0/24"));
  ASSERT_TRUE(r.ok());
  // A /24 spans 2^8 = 256 addresses; less the network and broadcast addresses, 254 are free.
  EXPECT_EQ((*r)->Free(), 254);
  for (std::string outside : {"10.0.0.0", "10.0.0.255", "10.1.0.1"}) {
    EXPECT_TRUE(IsError((*r)->Allocate(IP(outside)), kErrNotInRange)) << outside;
  }
  ASSERT_FALSE((*r)->Allocate(IP("10.0.0.1")));
  Error again = (*r)->Allocate(IP("10.0.0.1"));
  EXPECT_TRUE(IsError(again, kErrAllocated));
  EXPECT_EQ(again.Text(), "provided IP is already allocated");
  std::set<std::string> seen{"10.0.0.1"};
  for (int i = 0; i < 253; i++) {
    auto [ip, err] = (*r)->AllocateNext();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(seen.insert(ip.to_string()).second) << ip.to_string();
  }
  EXPECT_EQ(seen.count("10.0.0.0") + seen.count("10.0.0.255"), 0u);
  EXPECT_TRUE(IsError((*r)->AllocateNext().second, kErrFull));
  EXPECT_FALSE((*r)->Release(IP("10.0.0.7")));
  EXPECT_FALSE((*r)->Has(IP("10.0.0.7")));
  EXPECT_FALSE((*r)->Release(IP("192.168.0.1")));
  EXPECT_EQ((*r)->Used(), 253);

  // With two addresses and one address, nothing is left after the network and broadcast addresses.
  // Creating such a range still succeeds; the first pick is what reports it full.
  for (std::string tiny : {"10.0.0.0/31", "10.0.0.0/32"}) {
    auto t = Range::NewCIDRRange(Net(tiny));
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(IsError((*t)->AllocateNext().second, kErrFull)) << tiny;
  }
}

TEST(Range, SizesIndexesAndTooLargeRanges) {
  EXPECT_EQ(*RangeSize(Net("10.0.0.0/24")), 256);
  // A /2 leaves 30 host bits, the largest size accepted; the /1 below has 31.
  EXPECT_EQ(*RangeSize(Net("64.0.0.0/2")), int64_t{1} << 30);
  // Too large for the allocator: an error, never the end of the process.
  EXPECT_FALSE(RangeSize(Net("0.0.0.0/1")).ok());
  EXPECT_FALSE(Range::NewCIDRRange(Net("fd00::/64")).ok());
  EXPECT_EQ(GetIndexedIP(Net("10.0.0.0/24"), 1)->to_string(), "10.0.0.1");
  // Valid indexes of a /24 are 0 to 255, so 256 is the first the network lacks. The error text
  // must end with the quoted network.
  auto bad = GetIndexedIP(Net("10.0.0.0/24"), 256);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().message().ends_with("\"10.0.0.0/24\"")) << bad.status().message();
}

// An IPv6 range counts in 16 bytes and hands out IPv6 addresses; an IPv4
// address written in its IPv4-mapped IPv6 form is the same address.
TEST(Range, IPv6RangesAndMappedIPv4Addresses) {
  auto v6 = Range::NewCIDRRange(Net("fd00::/126"));
  ASSERT_TRUE(v6.ok()) << v6.status().ToString();
  // A /126 holds four addresses, fd00:: to fd00::3. The first and last are held back in IPv6 too,
  // which leaves ::1 and ::2.
  EXPECT_EQ((*v6)->Free(), 2);
  EXPECT_TRUE(IsError((*v6)->Allocate(IP("fd00::")), kErrNotInRange));
  EXPECT_TRUE(IsError((*v6)->Allocate(IP("fd00::3")), kErrNotInRange));
  EXPECT_TRUE(IsError((*v6)->Allocate(IP("10.0.0.1")), kErrNotInRange));
  std::set<std::string> got;
  for (int i = 0; i < 2; i++) {
    auto [ip, err] = (*v6)->AllocateNext();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(ip.is_v6());
    got.insert(ip.to_string());
  }
  EXPECT_EQ(got, (std::set<std::string>{"fd00::1", "fd00::2"}));
  EXPECT_TRUE(IsError((*v6)->AllocateNext().second, kErrFull));
  // The index counts from the network address itself, not from the first address handed out, so 3
  // reaches the last address of the range.
  EXPECT_EQ(GetIndexedIP(Net("fd00::/126"), 3)->to_string(), "fd00::3");
  EXPECT_FALSE(GetIndexedIP(Net("fd00::/126"), 4).ok());

  auto v4 = *Range::NewCIDRRange(Net("10.0.0.0/24"));
  // Taken in the mapped form, then looked up, refused and released across both forms: each must
  // land on the same offset.
  ASSERT_FALSE(v4->Allocate(IP("::ffff:10.0.0.5")));
  EXPECT_TRUE(v4->Has(IP("10.0.0.5")));
  EXPECT_TRUE(IsError(v4->Allocate(IP("10.0.0.5")), kErrAllocated));
  EXPECT_FALSE(v4->Release(IP("::ffff:10.0.0.5")));
  EXPECT_FALSE(v4->Has(IP("10.0.0.5")));
}

TEST(Range, SnapshotRoundTrip) {
  auto r = *Range::NewCIDRRange(Net("10.0.0.0/24"));
  ASSERT_FALSE(r->Allocate(IP("10.0.0.10")));
  ASSERT_FALSE(r->Allocate(IP("10.0.0.200")));
  pkg::api::RangeAllocation snap;
  ASSERT_FALSE(r->Snapshot(&snap));
  EXPECT_EQ(snap.Range, "10.0.0.0/24");
  auto back = Range::NewFromSnapshot(snap);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  std::vector<std::string> ips;
  (*back)->ForEach([&](const net::IP& ip) { ips.push_back(ip.to_string()); });
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.10", "10.0.0.200"}));
  // The data is good, but its offsets only have meaning against the /24 they were counted from, so
  // another network is refused.
  EXPECT_TRUE(IsError(r->Restore(Net("10.0.0.0/16"), snap.Data.data), kErrMismatchedNetwork));
  EXPECT_FALSE(Range::NewFromSnapshot(pkg::api::RangeAllocation{}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::ipallocator
