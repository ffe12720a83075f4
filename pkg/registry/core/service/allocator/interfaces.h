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

#include "base/status.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::registry::core::service::allocator {

using Error = ::unicorv::machinery::util::errors::Error;

// Thread safety: implementations take concurrent calls.
class Interface {
 public:
  virtual ~Interface() = default;
  // (taken now, error): false without error when it was already taken.
  virtual std::pair<bool, Error> Allocate(int64_t offset) = 0;
  // (offset, found, error).
  virtual std::tuple<int64_t, bool, Error> AllocateNext() = 0;
  virtual Error Release(int64_t offset) = 0;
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
