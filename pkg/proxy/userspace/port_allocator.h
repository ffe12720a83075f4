// Local ports for the userspace proxier's proxy sockets: either always 0
// (the kernel picks one when the socket binds) or random free ports of a
// configured range, chosen ahead by a filler thread and taken back on
// release.
//
// Thread safety: AllocateNext and Release from any thread.
#pragma once

#include <memory>

#include "base/status.h"
#include "machinery/util/net/port_range.h"

namespace unicorv::pkg::proxy::userspace {

inline constexpr base::ErrorKind kErrPortRangeExhausted{
    base::Code::kResourceExhausted,
    "port allocation failed; there are no remaining ports left to allocate in the accepted range"};

class PortAllocator {
 public:
  virtual ~PortAllocator() = default;
  // Waits at most 1 s for a port of the range.
  virtual base::Result<int> AllocateNext() = 0;
  virtual void Release(int port) = 0;
};

// Base 0: the kernel-chosen allocator; otherwise the range allocator.
std::unique_ptr<PortAllocator> NewPortAllocator(const machinery::util::net::PortRange& r);
// Fails on an empty range.
base::Result<std::unique_ptr<PortAllocator>> NewPortRangeAllocator(const machinery::util::net::PortRange& r);

}  // namespace unicorv::pkg::proxy::userspace
