/*
 * Hands out ports by turning each one into an offset from the range's base and leaving the
 * bookkeeping to an offset allocator, with blocking and callback forms side by side. On top of
 * that, an operation remembers the ports it took, so that they can be given back together. Commit
 * keeps them and releases the ports whose release was deferred; finishing without a commit
 * releases the taken ones instead. Both paths run through one helper that releases ports one after
 * another and gathers the errors.
 */
#include "pkg/registry/core/service/portallocator/allocator.h"

#include "base/log.h"
#include "base/waiting_executor.h"
#include "pkg/registry/core/service/allocator/bitmap.h"

namespace unicorv::pkg::registry::core::service::portallocator {

bool IsError(const Error& err, const base::ErrorKind& kind) { return err.status() && base::Is(*err.status(), kind); }

// The factory gets the number of ports and the range's text. alloc_ is set only once the factory
// succeeds, so a caller never receives an allocator without its offset store.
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

// Builds an empty bitmap allocator for the recorded range, then loads the data into it. The range
// passed to Restore is the one just used for building, so its mismatch check passes here.
base::Result<std::shared_ptr<PortAllocator>> PortAllocator::NewFromSnapshot(const pkg::api::RangeAllocation& snapshot) {
  auto range = net::ParsePortRange(snapshot.Range);
  if (!range.ok()) return range.status();
  auto pa = NewPortAllocator(*range);
  if (!pa.ok()) return pa.status();
  if (Error err = (*pa)->Restore(*range, snapshot.Data.data)) return err.ToStatus();
  return pa;
}

namespace {

// Folds the two-part answer into one error. A failure of the allocator comes first, since the flag
// means nothing then; a clear flag without an error means the offset was already held.
Error TakenOrError(const allocator::Allocated& r) {
  if (r.second) return r.second;
  if (!r.first) return base::Status(kErrAllocated);
  return {};
}

// Releases `ports` from `at` on, in order, then answers every error met.
void ReleaseEach(std::shared_ptr<PortAllocator> pa, std::vector<int64_t> ports, size_t at,
                 std::shared_ptr<base::Executor> then, PortAllocationOperation::Errors errs,
                 std::function<void(PortAllocationOperation::Errors)> done) {
  if (at == ports.size()) return done(std::move(errs));
  // Copied out before the callback below takes over the whole vector.
  const int64_t port = ports[at];
  // The next release starts only from the callback of this one. For two ports the calls run with
  // at = 0, 1 and 2, the last just answering. An error is noted and the walk goes on, so one
  // failed release does not keep the later ports taken. The callback holds `pa`, which keeps the
  // allocator alive until the end.
  pa->ReleaseAsync(port, then,
                   [pa, ports = std::move(ports), at, then, errs = std::move(errs),
                    done = std::move(done)](Error err) mutable {
                     if (err) errs.push_back(err);
                     ReleaseEach(std::move(pa), std::move(ports), at + 1, std::move(then), std::move(errs),
                                 std::move(done));
                   });
}

}  // namespace

Error PortAllocator::NotInRange() const {
  return base::Status(kErrNotInRange,
                      "provided port is not in the valid range. The range of valid ports is " + range_.String());
}

// Offset 0 is the base port itself: with a base of 30000, offset 5 becomes port 30005. On failure
// the port is 0 and only the error counts.
std::pair<int64_t, Error> PortAllocator::Picked(const allocator::Picked& r) const {
  auto [offset, ok, err] = r;
  if (err) return {0, err};
  if (!ok) return {0, base::Status(kErrFull)};
  return {range_.Base + offset, {}};
}

Error PortAllocator::Allocate(int64_t port) {
  if (!range_.Contains(port)) return NotInRange();
  return TakenOrError(alloc_->Allocate(port - range_.Base));
}

std::pair<int64_t, Error> PortAllocator::AllocateNext() { return Picked(alloc_->AllocateNext()); }

// A port outside the range is logged and counts as success, so callers cannot tell it from a real
// release.
Error PortAllocator::Release(int64_t port) {
  if (!range_.Contains(port)) {
    base::LogWarning("port is not in the range when release it. port: {}", port);
    return {};
  }
  return alloc_->Release(port - range_.Base);
}

void PortAllocator::AllocateAsync(int64_t port, std::shared_ptr<base::Executor> then,
                                  std::function<void(Error)> done) {
  // Here `done` runs on the calling thread before this method returns, and `then` is not used.
  // Callers must not hold anything that `done` needs to acquire.
  if (!range_.Contains(port)) return done(NotInRange());
  alloc_->AllocateAsync(port - range_.Base, std::move(then),
                        [done = std::move(done)](allocator::Allocated r) { done(TakenOrError(r)); });
}

void PortAllocator::AllocateNextAsync(std::shared_ptr<base::Executor> then,
                                      std::function<void(std::pair<int64_t, Error>)> done) {
  // The callback reads the base port through `this`, so the allocator must outlive the call.
  alloc_->AllocateNextAsync(std::move(then), [this, done = std::move(done)](allocator::Picked r) { done(Picked(r)); });
}

void PortAllocator::ReleaseAsync(int64_t port, std::shared_ptr<base::Executor> then,
                                 std::function<void(Error)> done) {
  if (!range_.Contains(port)) {
    base::LogWarning("port is not in the range when release it. port: {}", port);
    return done({});
  }
  alloc_->ReleaseAsync(port - range_.Base, std::move(then), std::move(done));
}

void PortAllocator::ForEach(const std::function<void(int64_t)>& fn) {
  alloc_->ForEach([&](int64_t offset) { fn(range_.Base + offset); });
}

// The range check comes first, so the offset allocator is never asked about an offset outside its
// size.
bool PortAllocator::Has(int64_t port) { return range_.Contains(port) && alloc_->Has(port - range_.Base); }
int64_t PortAllocator::Free() { return alloc_->Free(); }
int64_t PortAllocator::Used() { return range_.Size - alloc_->Free(); }

Error PortAllocator::Snapshot(pkg::api::RangeAllocation* dst) {
  // Saving is an optional ability of the offset allocator, found by cast; without it `dst` is left
  // untouched.
  auto* snap = dynamic_cast<allocator::Snapshottable*>(alloc_.get());
  if (snap == nullptr) return base::Status(kErrNotSnapshottable);
  auto [spec, data] = snap->Snapshot();
  dst->Range = spec;
  dst->Data = pkg::api::Bytes(data);
  return {};
}

Error PortAllocator::Restore(const net::PortRange& range, const std::string& data) {
  // Stored offsets count from the base, so the same data under another range would mark other
  // ports. The ranges are compared by their text.
  if (range.String() != range_.String()) return base::Status(kErrMismatchedNetwork);
  auto* snap = dynamic_cast<allocator::Snapshottable*>(alloc_.get());
  if (snap == nullptr) return base::Status(kErrNotSnapshottable);
  return snap->Restore(range.String(), data);
}

// Only a port that was really taken is remembered; a refused one may belong to someone else, and a
// rollback must not free it.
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

PortAllocationOperation::Errors PortAllocationOperation::Commit() {
  // Blocks until the last release has answered, so capturing by reference is fine here.
  return base::RunWaiting<Errors>([&](auto here, auto done) { CommitAsync(here, done); });
}

PortAllocationOperation::Errors PortAllocationOperation::Rollback() {
  return base::RunWaiting<Errors>([&](auto here, auto done) { ReleaseEach(pa_, allocated_, 0, here, {}, done); });
}

void PortAllocationOperation::Finish() {
  // Does nothing after a commit or an earlier finish. The flag is cleared before the rollback, so
  // the ports are given back once, and errors from it are dropped.
  if (!should_rollback_) return;
  should_rollback_ = false;
  (void)Rollback();
}

void PortAllocationOperation::AllocateAsync(int64_t port, std::shared_ptr<base::Executor> then,
                                            std::function<void(Error)> done) {
  // Records the port before `done` runs, so a callback that finishes the operation already sees
  // it. The operation must stay alive until then.
  pa_->AllocateAsync(port, std::move(then), [this, port, done = std::move(done)](Error err) {
    if (!err) allocated_.push_back(port);
    done(err);
  });
}

void PortAllocationOperation::AllocateNextAsync(std::shared_ptr<base::Executor> then,
                                                std::function<void(std::pair<int64_t, Error>)> done) {
  pa_->AllocateNextAsync(std::move(then), [this, done = std::move(done)](std::pair<int64_t, Error> r) {
    if (!r.second) allocated_.push_back(r.first);
    done(std::move(r));
  });
}

void PortAllocationOperation::CommitAsync(std::shared_ptr<base::Executor> then, std::function<void(Errors)> done) {
  // Cleared before the first release, so a later finish keeps the allocated ports even when a
  // deferred release fails. ReleaseEach works on its own copy of the list.
  should_rollback_ = false;
  ReleaseEach(pa_, release_deferred_, 0, std::move(then), {}, std::move(done));
}

void PortAllocationOperation::FinishAsync(std::shared_ptr<base::Executor> then, std::function<void()> done) {
  if (!should_rollback_) return done();
  should_rollback_ = false;
  ReleaseEach(pa_, allocated_, 0, std::move(then), {}, [done = std::move(done)](Errors) { done(); });
}

}  // namespace unicorv::pkg::registry::core::service::portallocator
