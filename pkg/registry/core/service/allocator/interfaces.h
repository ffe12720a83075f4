// Offset allocators: which of the offsets 0 .. max-1 of a numbered range are
// taken. What an offset stands for (an address, a port) is the range's
// business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/executor.h"
#include "base/status.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::registry::core::service::allocator {

using Error = ::unicorv::machinery::util::errors::Error;
using Allocated = std::pair<bool, Error>;
using Picked = std::tuple<int64_t, bool, Error>;

// Thread safety: implementations take concurrent calls.
class Interface {
 public:
  virtual ~Interface() = default;
  // (taken now, error): false without error when it was already taken.
  virtual Allocated Allocate(int64_t offset) = 0;
  // (offset, found, error).
  virtual Picked AllocateNext() = 0;
  virtual Error Release(int64_t offset) = 0;
  // The three changes without waiting for a store: `done` gets what the
  // waiting form returns, posted to `then` once the store answered, or on
  // this thread before the call returns. The defaults are the waiting
  // forms on this thread.
  virtual void AllocateAsync(int64_t offset, std::shared_ptr<base::Executor> then,
                             std::function<void(Allocated)> done) {
    (void)then;
    done(Allocate(offset));
  }
  virtual void AllocateNextAsync(std::shared_ptr<base::Executor> then, std::function<void(Picked)> done) {
    (void)then;
    done(AllocateNext());
  }
  virtual void ReleaseAsync(int64_t offset, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
    (void)then;
    done(Release(offset));
  }
  // Every taken offset in ascending order; the callback must not call back
  // into this allocator.
  virtual void ForEach(const std::function<void(int64_t)>& fn) = 0;
  virtual bool Has(int64_t offset) = 0;
  virtual int64_t Free() = 0;
};

class Snapshottable : public Interface {
 public:
  // (range text, taken set as big-endian bytes, no leading zero).
  virtual std::pair<std::string, std::string> Snapshot() = 0;
  // Replaces the set; the range text must be the allocator's own.
  virtual Error Restore(const std::string& range_spec, const std::string& data) = 0;
};

// Makes the offset allocator of a range of `max` offsets.
using Factory = std::function<base::Result<std::shared_ptr<Interface>>(int64_t max, const std::string& range_spec)>;

}  // namespace unicorv::pkg::registry::core::service::allocator
