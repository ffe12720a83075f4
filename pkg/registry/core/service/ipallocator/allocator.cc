/*
 * Hands out the addresses of an IP network by mapping them to the offsets of an allocator. An
 * address becomes a number, and its distance from base_, the second address of the network, is the
 * offset; answers travel back the same way through AddressAt. Changes check the address with
 * Offset first, because the allocator behind may not check bounds. The set can be saved and
 * restored only when that allocator is Snapshottable.
 */
#include "pkg/registry/core/service/ipallocator/allocator.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "pkg/registry/core/service/allocator/bitmap.h"

namespace unicorv::pkg::registry::core::service::ipallocator {

namespace {

using u128 = unsigned __int128;

// The address as a number: 4 bytes for IPv4 (and its mapped form), else 16.
u128 Number(const net::IP& ip) {
  // The number does not carry the address family, so callers keep or compare the ipv4 flag beside
  // it.
  if (auto v4 = net::To4(ip)) return v4->to_uint();
  u128 n = 0;
  for (unsigned char b : ip.to_v6().to_bytes()) n = (n << 8) | b;
  return n;
}

net::IP FromNumber(u128 n, bool ipv4) {
  if (ipv4) return boost::asio::ip::address_v4(static_cast<uint32_t>(n));
  boost::asio::ip::address_v6::bytes_type bytes;
  // Fills from the last byte backwards, since the lowest 8 bits belong at the end of the address.
  for (int i = 15; i >= 0; i--) {
    bytes[i] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  return boost::asio::ip::address_v6(bytes);
}

int HostBits(const net::IPNet& network) { return (network.ipv4 ? 32 : 128) - network.prefix; }

}  // namespace

bool IsError(const Error& err, const base::ErrorKind& kind) { return err.status() && base::Is(*err.status(), kind); }

// Counts all addresses, the first and last included: a /24 in IPv4 has 8 host bits and gives 256.
// From 31 host bits on it fails, which rules out an IPv6 /64.
base::Result<int64_t> RangeSize(const net::IPNet& network) {
  const int bits = HostBits(network);
  if (bits >= 31) {
    return base::InvalidArgument(fmt::format("the range {} is too large: masks greater than 31 bits are not supported",
                                             network.String()));
  }
  return int64_t{1} << bits;
}

base::Result<net::IP> GetIndexedIP(const net::IPNet& network, int64_t index) {
  const net::IP ip = FromNumber(Number(network.ip) + static_cast<u128>(index), network.ipv4);
  if (index < 0 || !network.Contains(ip)) {
    return base::InvalidArgument(fmt::format("can't generate IP with index {} from subnet. subnet too small. subnet: {}",
                                             index, base::strings::Quote(network.String())));
  }
  return ip;
}

base::Result<std::shared_ptr<Range>> Range::NewAllocatorCIDRRange(const net::IPNet& network,
                                                                  const allocator::Factory& factory) {
  auto size = RangeSize(network);
  if (!size.ok()) return size.status();
  const int64_t max = std::max<int64_t>(*size - 2, 0);
  std::shared_ptr<Range> r(new Range(network, Number(network.ip) + 1, max));
  auto alloc = factory(max, network.String());
  // The range text given to the factory has the same form that Restore passes later, and the
  // bitmap refuses any other.
  if (!alloc.ok()) return alloc.status();
  r->alloc_ = std::move(*alloc);
  return r;
}

base::Result<std::shared_ptr<Range>> Range::NewCIDRRange(const net::IPNet& network) {
  return NewAllocatorCIDRRange(network, allocator::BitmapFactory);
}

base::Result<std::shared_ptr<Range>> Range::NewFromSnapshot(const pkg::api::RangeAllocation& snapshot) {
  auto cidr = net::ParseCIDR(snapshot.Range);
  if (!cidr.ok()) return cidr.status();
  auto r = NewCIDRRange(cidr->net);
  if (!r.ok()) return r.status();
  if (Error err = (*r)->Restore(cidr->net, snapshot.Data.data)) return err.ToStatus();
  return r;
}

std::optional<int64_t> Range::Offset(const net::IP& ip) const {
  if (!net_.Contains(ip)) return std::nullopt;
  const u128 n = Number(ip);
  if (n < base_ || n - base_ >= static_cast<u128>(max_)) return std::nullopt;
  return static_cast<int64_t>(n - base_);
}

net::IP Range::AddressAt(int64_t offset) const { return FromNumber(base_ + static_cast<u128>(offset), net_.ipv4); }

namespace {

Error TakenOrError(const allocator::Allocated& r) {
  // The error goes first: a failed change also carries false and would otherwise read as already
  // allocated.
  if (r.second) return r.second;
  if (!r.first) return base::Status(kErrAllocated);
  return {};
}

}  // namespace

std::pair<net::IP, Error> Range::Picked(const allocator::Picked& r) const {
  auto [offset, ok, err] = r;
  // Checked before the flag, because the store-backed allocator reports found as true even with an
  // error.
  if (err) return {net::IP(), err};
  if (!ok) return {net::IP(), base::Status(kErrFull)};
  return {AddressAt(offset), {}};
}

Error Range::Allocate(const net::IP& ip) {
  auto offset = Offset(ip);
  if (!offset) return base::Status(kErrNotInRange);
  return TakenOrError(alloc_->Allocate(*offset));
}

std::pair<net::IP, Error> Range::AllocateNext() { return Picked(alloc_->AllocateNext()); }

Error Range::Release(const net::IP& ip) {
  auto offset = Offset(ip);
  // An address outside the range cannot be held, so releasing it succeeds without a change.
  if (!offset) return {};
  return alloc_->Release(*offset);
}

void Range::AllocateAsync(const net::IP& ip, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  auto offset = Offset(ip);
  // Answers on this thread before returning; `then` is not used in this case.
  if (!offset) return done(base::Status(kErrNotInRange));
  alloc_->AllocateAsync(*offset, std::move(then),
                        [done = std::move(done)](allocator::Allocated r) { done(TakenOrError(r)); });
}

void Range::AllocateNextAsync(std::shared_ptr<base::Executor> then,
                              std::function<void(std::pair<net::IP, Error>)> done) {
  alloc_->AllocateNextAsync(std::move(then), [this, done = std::move(done)](allocator::Picked r) { done(Picked(r)); });
}

void Range::ReleaseAsync(const net::IP& ip, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  auto offset = Offset(ip);
  if (!offset) return done({});
  alloc_->ReleaseAsync(*offset, std::move(then), std::move(done));
}

void Range::ForEach(const std::function<void(const net::IP&)>& fn) {
  alloc_->ForEach([&](int64_t offset) { fn(AddressAt(offset)); });
}

bool Range::Has(const net::IP& ip) {
  auto offset = Offset(ip);
  return offset && alloc_->Has(*offset);
}

int64_t Range::Free() { return alloc_->Free(); }
// Derived from the free count: with 254 offsets and 250 free, 4 are used.
int64_t Range::Used() { return max_ - alloc_->Free(); }

Error Range::Snapshot(pkg::api::RangeAllocation* dst) {
  auto* snap = dynamic_cast<allocator::Snapshottable*>(alloc_.get());
  // The store-backed allocator takes this path, as it implements only the plain Interface.
  if (snap == nullptr) return base::Status(kErrNotSnapshottable);
  auto [spec, data] = snap->Snapshot();
  dst->Range = spec;
  dst->Data = pkg::api::Bytes(data);
  return {};
}

Error Range::Restore(const net::IPNet& network, const std::string& data) {
  if (Number(network.ip) != Number(net_.ip) || network.prefix != net_.prefix || network.ipv4 != net_.ipv4) {
    return base::Status(kErrMismatchedNetwork);
  }
  auto* snap = dynamic_cast<allocator::Snapshottable*>(alloc_.get());
  if (snap == nullptr) return base::Status(kErrNotSnapshottable);
  return snap->Restore(network.String(), data);
}

}  // namespace unicorv::pkg::registry::core::service::ipallocator
