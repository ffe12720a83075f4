// The service address range: offset i of the offset allocator stands for the
// address network + 1 + i; the network and broadcast addresses are never
// handed out.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/service/allocator/interfaces.h"

namespace unicorv::pkg::registry::core::service::ipallocator {

namespace net = ::unicorv::machinery::util::net;
using allocator::Error;

inline constexpr base::ErrorKind kErrFull{base::Code::kResourceExhausted, "range is full"};
inline constexpr base::ErrorKind kErrNotInRange{base::Code::kOutOfRange, "provided IP is not in the valid range"};
inline constexpr base::ErrorKind kErrAllocated{base::Code::kAlreadyExists, "provided IP is already allocated"};
inline constexpr base::ErrorKind kErrMismatchedNetwork{base::Code::kInvalidArgument,
                                                       "the provided network does not match the current range"};
inline constexpr base::ErrorKind kErrNotSnapshottable{base::Code::kInvalidArgument, "not a snapshottable allocator"};

bool IsError(const Error& err, const base::ErrorKind& kind);

// 2^(host bits); an error for 31 host bits or more, which no offset
// allocator here can hold.
base::Result<int64_t> RangeSize(const net::IPNet& network);
// The network's address plus `index`; an error when the network lacks it.
base::Result<net::IP> GetIndexedIP(const net::IPNet& network, int64_t index);

class Range {
 public:
  static base::Result<std::shared_ptr<Range>> NewAllocatorCIDRRange(const net::IPNet& network,
                                                                    const allocator::Factory& factory);
  // Over a plain bitmap.
  static base::Result<std::shared_ptr<Range>> NewCIDRRange(const net::IPNet& network);
  static base::Result<std::shared_ptr<Range>> NewFromSnapshot(const pkg::api::RangeAllocation& snapshot);

  Error Allocate(const net::IP& ip);
  std::pair<net::IP, Error> AllocateNext();
  // An address outside the range is ignored.
  Error Release(const net::IP& ip);
  // The three without waiting for the store (allocator::Interface's forms).
  void AllocateAsync(const net::IP& ip, std::shared_ptr<base::Executor> then, std::function<void(Error)> done);
  void AllocateNextAsync(std::shared_ptr<base::Executor> then, std::function<void(std::pair<net::IP, Error>)> done);
  void ReleaseAsync(const net::IP& ip, std::shared_ptr<base::Executor> then, std::function<void(Error)> done);
  void ForEach(const std::function<void(const net::IP&)>& fn);
  bool Has(const net::IP& ip);
  int64_t Free();
  int64_t Used();
  const net::IPNet& CIDR() const { return net_; }
  std::shared_ptr<allocator::Interface> Allocator() const { return alloc_; }

  Error Snapshot(pkg::api::RangeAllocation* dst);
  Error Restore(const net::IPNet& network, const std::string& data);

 private:
  Range(net::IPNet network, unsigned __int128 base, int64_t max) : net_(std::move(network)), base_(base), max_(max) {}
  // The offset of an address inside the range, or none.
  std::optional<int64_t> Offset(const net::IP& ip) const;
  net::IP AddressAt(int64_t offset) const;
  // What a pick of the offset allocator comes to.
  std::pair<net::IP, Error> Picked(const allocator::Picked& r) const;

  net::IPNet net_;
  unsigned __int128 base_;
  int64_t max_;
  std::shared_ptr<allocator::Interface> alloc_;
};

}  // namespace unicorv::pkg::registry::core::service::ipallocator
