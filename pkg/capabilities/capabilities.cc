/*
 * Keeps one record for the whole process, written through a once flag by whichever call comes
 * first; Get returns a copy of it.
 */
#include "pkg/capabilities/capabilities.h"

#include <mutex>

#include "base/mutex.h"

namespace unicorv::pkg::capabilities {
namespace {

std::once_flag once;
base::Mutex get_mu;
Capabilities* stored = nullptr;  // set once, through `once`

}  // namespace

void Initialize(const Capabilities& c) {
  std::call_once(once, [&] { stored = new Capabilities(c); });
}

void Setup(bool allow_privileged, const PrivilegedSources& sources, int64_t per_connection_bytes_per_sec) {
  Initialize(Capabilities{allow_privileged, sources, per_connection_bytes_per_sec});
}

Capabilities Get() {
  base::MutexLock lock(get_mu);
  // Does nothing once a record is stored; otherwise it stores the defaults, so the pointer below
  // is not null.
  Initialize(Capabilities{});
  return *stored;
}

}  // namespace unicorv::pkg::capabilities
