// The stored record of a range's allocations, read and written whole by the
// repair loops.
#pragma once

#include <utility>

#include "machinery/util/errors/errors.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::registry::core::rangeallocation {

using Error = ::unicorv::machinery::util::errors::Error;

class RangeRegistry {
 public:
  virtual ~RangeRegistry() = default;
  // The record; an empty one (no range, no version) when none is stored.
  virtual std::pair<pkg::api::RangeAllocation, Error> Get() = 0;
  // Writes the record whole; its version must be the stored one (or both
  // empty when none is stored), else a conflict.
  virtual Error CreateOrUpdate(const pkg::api::RangeAllocation& record) = 0;
};

}  // namespace unicorv::pkg::registry::core::rangeallocation
