#include "pkg/registry/core/service/portallocator/allocator.h"

#include "base/log.h"
#include "pkg/registry/core/service/allocator/bitmap.h"

namespace unicorv::pkg::registry::core::service::portallocator {

bool IsError(const Error& err, const base::ErrorKind& kind) { return err.status() && base::Is(*err.status(), kind); }

base::Result<std::shared_ptr<PortAllocator>> PortAllocator::NewPortAllocatorCustom(const net::PortRange& range,
                                                                                  const allocator::Factory& factory) {
  std::shared_ptr<PortAllocator> pa(new PortAllocator(range));
  auto alloc = factory(range.Size, range.String());
  if (!alloc.ok()) return alloc.status();
  pa->alloc_ = std::move(*alloc);
  return pa;
}

base::Result<std::shared_ptr<PortAllocator>> PortAllocator::NewPortAllocator(const net::PortRange& range) {
  return NewPortAllocatorCustom(range, allocator::BitmapFactory);
}

base::Result<std::shared_ptr<PortAllocator>> PortAllocator::NewFromSnapshot(const pkg::api::RangeAllocation& snapshot) {
  auto range = net::ParsePortRange(snapshot.Range);
  if (!range.ok()) return range.status();
  auto pa = NewPortAllocator(*range);
  if (!pa.ok()) return pa.status();
  if (Error err = (*pa)->Restore(*range, snapshot.Data.data)) return err.ToStatus();
  return pa;
}

Error PortAllocator::Allocate(int64_t port) {
  if (!range_.Contains(port)) {
    return base::Status(kErrNotInRange, "provided port is not in the valid range. The range of valid ports is " +
                                            range_.String());
  }
  auto [ok, err] = alloc_->Allocate(port - range_.Base);
  if (err) return err;
  if (!ok) return base::Status(kErrAllocated);
  return {};
}

std::pair<int64_t, Error> PortAllocator::AllocateNext() {
  auto [offset, ok, err] = alloc_->AllocateNext();
  if (err) return {0, err};
  if (!ok) return {0, base::Status(kErrFull)};
  return {range_.Base + offset, {}};
}

Error PortAllocator::Release(int64_t port) {
  if (!range_.Contains(port)) {
    base::LogWarning("port is not in the range when release it. port: {}", port);
    return {};
  }
  return alloc_->Release(port - range_.Base);
}

void PortAllocator::ForEach(const std::function<void(int64_t)>& fn) {
  alloc_->ForEach([&](int64_t offset) { fn(range_.Base + offset); });
}

bool PortAllocator::Has(int64_t port) { return range_.Contains(port) && alloc_->Has(port - range_.Base); }
int64_t PortAllocator::Free() { return alloc_->Free(); }
int64_t PortAllocator::Used() { return range_.Size - alloc_->Free(); }

Error PortAllocator::Snapshot(pkg::api::RangeAllocation* dst) {
  auto* snap = dynamic_cast<allocator::Snapshottable*>(alloc_.get());
  if (snap == nullptr) return base::Status(kErrNotSnapshottable);
  auto [spec, data] = snap->Snapshot();
  dst->Range = spec;
  dst->Data = pkg::api::Bytes(data);
  return {};
}

Error PortAllocator::Restore(const net::PortRange& range, const std::string& data) {
  if (range.String() != range_.String()) return base::Status(kErrMismatchedNetwork);
  auto* snap = dynamic_cast<allocator::Snapshottable*>(alloc_.get());
  if (snap == nullptr) return base::Status(kErrNotSnapshottable);
  return snap->Restore(range.String(), data);
}

Error PortAllocationOperation::Allocate(int64_t port) {
  Error err = pa_->Allocate(port);
  if (!err) allocated_.push_back(port);
  return err;
}

std::pair<int64_t, Error> PortAllocationOperation::AllocateNext() {
  auto [port, err] = pa_->AllocateNext();
  if (!err) allocated_.push_back(port);
  return {port, err};
}

std::vector<Error> PortAllocationOperation::Commit() {
  std::vector<Error> errs;
  for (int64_t port : release_deferred_) {
    if (Error err = pa_->Release(port)) errs.push_back(err);
  }
  should_rollback_ = false;
  return errs;
}

std::vector<Error> PortAllocationOperation::Rollback() {
  std::vector<Error> errs;
  for (int64_t port : allocated_) {
    if (Error err = pa_->Release(port)) errs.push_back(err);
  }
  return errs;
}

void PortAllocationOperation::Finish() {
  if (!should_rollback_) return;
  should_rollback_ = false;
  (void)Rollback();
}

}  // namespace unicorv::pkg::registry::core::service::portallocator
