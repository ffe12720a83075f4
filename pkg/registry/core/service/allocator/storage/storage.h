// The store-backed allocator: a local bitmap kept in step with one range
// record in the store. Every change is made locally and then written with a
// conditional update of the record; a write that fails puts the local copy
// back to the record it last read (with that record's version), or to its
// state before the change, so a change the store never got is never served
// from memory. Changes and reads take turns, in the order asked: one
// waiting for its turn waits in a queue, not on a thread, and a change's
// write to the store holds no thread either.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "pkg/registry/core/rangeallocation/registry.h"
#include "pkg/registry/core/service/allocator/interfaces.h"
#include "server/registry/generic/options.h"
#include "server/storage/interfaces.h"

namespace unicorv::pkg::registry::core::service::allocator::storage {

namespace apierrors = ::unicorv::machinery::api::errors;

// The change found no room in the record.
inline constexpr base::ErrorKind kErrUnableToAllocate{base::Code::kInternal, "unable to allocate"};

class Hoard final : public Interface,
                    public rangeallocation::RangeRegistry,
                    public std::enable_shared_from_this<Hoard> {
 public:
  Hoard(std::shared_ptr<Snapshottable> alloc, std::string base_key, apierrors::QualifiedResource resource,
        std::shared_ptr<server::storage::Interface> storage, server::registry::generic::DestroyFunc destroy = {});
  ~Hoard() override;

  Allocated Allocate(int64_t offset) override;
  Picked AllocateNext() override;
  Error Release(int64_t offset) override;
  // Made only by make_shared (NewHoard): a change on its way keeps the
  // allocator.
  void AllocateAsync(int64_t offset, std::shared_ptr<base::Executor> then,
                     std::function<void(Allocated)> done) override;
  void AllocateNextAsync(std::shared_ptr<base::Executor> then, std::function<void(Picked)> done) override;
  void ReleaseAsync(int64_t offset, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override;
  void ForEach(const std::function<void(int64_t)>& fn) override;
  bool Has(int64_t offset) override;
  int64_t Free() override;

  std::pair<pkg::api::RangeAllocation, Error> Get() override;
  Error CreateOrUpdate(const pkg::api::RangeAllocation& record) override;

 private:
  using Snapshot = std::pair<std::string, std::string>;
  struct Turn {
    std::shared_ptr<base::Executor> then;
    std::function<void()> go;
  };
  // Runs `go` once it is this caller's turn: at once on this thread when no
  // one has it, else posted to `then` when the turn before ends. `go` ends
  // its turn with Hand(), before it answers its caller.
  void Take(std::shared_ptr<base::Executor> then, std::function<void()> go);
  void Hand();
  // `f` in its turn, on this thread, waiting for it.
  template <typename R, typename F>
  R InTurn(F&& f);
  // In the caller's turn: runs `change` on the local copy inside a
  // conditional update of the record, reloading the copy first when the
  // record moved on; `done` gets the error, on `then`. On failure the copy
  // goes back to the record as last read (or to `before`, its state when
  // the operation began), without the change.
  void TryUpdate(Snapshot before, std::function<Error()> change, std::shared_ptr<base::Executor> then,
                 std::function<void(Error)> done);

  base::Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
  std::deque<Turn> waiting_ GUARDED_BY(mu_);
  // Changed only in a turn.
  const std::shared_ptr<Snapshottable> alloc_;  // its own lock comes after mu_
  std::string last_ GUARDED_BY(mu_);
  const std::string base_key_;
  const apierrors::QualifiedResource resource_;
  const std::shared_ptr<server::storage::Interface> storage_;
  const server::registry::generic::DestroyFunc destroy_;
};

// The store-backed allocator over the raw storage of `config`.
base::Result<std::shared_ptr<Hoard>> NewHoard(std::shared_ptr<Snapshottable> alloc, std::string base_key,
                                              apierrors::QualifiedResource resource,
                                              const server::storage::storagebackend::Config& config);

}  // namespace unicorv::pkg::registry::core::service::allocator::storage
