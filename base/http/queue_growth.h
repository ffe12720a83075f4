// What a queue of bytes kept in a std::string grows to as bytes are
// appended, so a writer can take that growth from a budget before it
// appends: past its capacity an append reallocates to the larger of what it
// needs and twice what it had.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace unicorv::base::http::internal {

// The capacity of a string of `size` bytes and capacity `cap` once the
// pieces of `appends` (their sizes) were appended one after another.
inline size_t GrownCapacity(size_t size, size_t cap, std::initializer_list<size_t> appends) {
  for (const size_t n : appends) {
    size += n;
    if (size > cap) cap = std::max(size, 2 * cap);
  }
  return cap;
}

}  // namespace unicorv::base::http::internal
