// The node-port range: offset i of the offset allocator stands for port
// Base + i. An operation takes and gives back several ports of one request
// as a unit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machinery/util/net/port_range.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/service/allocator/interfaces.h"

namespace unicorv::pkg::registry::core::service::portallocator {

namespace net = ::unicorv::machinery::util::net;
using allocator::Error;

inline constexpr base::ErrorKind kErrFull{base::Code::kResourceExhausted, "range is full"};
inline constexpr base::ErrorKind kErrAllocated{base::Code::kAlreadyExists, "provided port is already allocated"};
inline constexpr base::ErrorKind kErrMismatchedNetwork{
    base::Code::kInvalidArgument, "the provided port range does not match the current port range"};
inline constexpr base::ErrorKind kErrNotSnapshottable{base::Code::kInvalidArgument, "not a snapshottable allocator"};
// "provided port is not in the valid range. The range of valid ports is <range>".
inline constexpr base::ErrorKind kErrNotInRange{base::Code::kOutOfRange,
                                                "provided port is not in the valid range"};

bool IsError(const Error& err, const base::ErrorKind& kind);

class PortAllocator {
 public:
  static base::Result<std::shared_ptr<PortAllocator>> NewPortAllocatorCustom(const net::PortRange& range,
                                                                            const allocator::Factory& factory);
  static base::Result<std::shared_ptr<PortAllocator>> NewPortAllocator(const net::PortRange& range);
  static base::Result<std::shared_ptr<PortAllocator>> NewFromSnapshot(const pkg::api::RangeAllocation& snapshot);

  Error Allocate(int64_t port);
  std::pair<int64_t, Error> AllocateNext();
  // A port outside the range is logged and ignored.
  Error Release(int64_t port);
  // The three without waiting for the store (allocator::Interface's forms).
  void AllocateAsync(int64_t port, std::shared_ptr<base::Executor> then, std::function<void(Error)> done);
  void AllocateNextAsync(std::shared_ptr<base::Executor> then, std::function<void(std::pair<int64_t, Error>)> done);
  void ReleaseAsync(int64_t port, std::shared_ptr<base::Executor> then, std::function<void(Error)> done);
  void ForEach(const std::function<void(int64_t)>& fn);
  bool Has(int64_t port);
  int64_t Free();
  int64_t Used();
  const net::PortRange& Range() const { return range_; }
  std::shared_ptr<allocator::Interface> Allocator() const { return alloc_; }

  Error Snapshot(pkg::api::RangeAllocation* dst);
  Error Restore(const net::PortRange& range, const std::string& data);

 private:
  explicit PortAllocator(net::PortRange range) : range_(range) {}
  Error NotInRange() const;
  std::pair<int64_t, Error> Picked(const allocator::Picked& r) const;
  net::PortRange range_;
  std::shared_ptr<allocator::Interface> alloc_;
};

// The ports one request takes and gives up: what it took is given back
// unless it commits; what it gave up is given back only when it commits.
// Belongs to one request: one call at a time. The later forms answer as
// the allocator's do; a request that uses them ends with FinishAsync, so
// the destructor has nothing left to give back.
class PortAllocationOperation {
 public:
  using Errors = std::vector<Error>;
  explicit PortAllocationOperation(std::shared_ptr<PortAllocator> pa) : pa_(std::move(pa)) {}
  ~PortAllocationOperation() { Finish(); }
  PortAllocationOperation(const PortAllocationOperation&) = delete;
  PortAllocationOperation& operator=(const PortAllocationOperation&) = delete;

  Error Allocate(int64_t port);
  std::pair<int64_t, Error> AllocateNext();
  void ReleaseDeferred(int64_t port) { release_deferred_.push_back(port); }
  Errors Commit();
  Errors Rollback();
  void Finish();
  const std::vector<int64_t>& Allocated() const { return allocated_; }

  void AllocateAsync(int64_t port, std::shared_ptr<base::Executor> then, std::function<void(Error)> done);
  void AllocateNextAsync(std::shared_ptr<base::Executor> then, std::function<void(std::pair<int64_t, Error>)> done);
  void CommitAsync(std::shared_ptr<base::Executor> then, std::function<void(Errors)> done);
  // Rolls back unless committed; `done` once every release was answered.
  void FinishAsync(std::shared_ptr<base::Executor> then, std::function<void()> done);

 private:
  std::shared_ptr<PortAllocator> pa_;
  std::vector<int64_t> allocated_;
  std::vector<int64_t> release_deferred_;
  bool should_rollback_ = true;
};

}  // namespace unicorv::pkg::registry::core::service::portallocator
