#include "base/mutex.h"

#include "base/contention.h"

namespace unicorv::base {

// Out of line so the profile's frames end here; the fast paths stay inline.
void Mutex::LockSlow() {
  if (!contention::Enabled()) return mu_.lock();
  int64_t start = contention::NowNs();
  mu_.lock();
  contention::Record(contention::NowNs() - start);
}

void SharedMutex::LockSlow() {
  if (!contention::Enabled()) return mu_.lock();
  int64_t start = contention::NowNs();
  mu_.lock();
  contention::Record(contention::NowNs() - start);
}

void SharedMutex::ReaderLockSlow() {
  if (!contention::Enabled()) return mu_.lock_shared();
  int64_t start = contention::NowNs();
  mu_.lock_shared();
  contention::Record(contention::NowNs() - start);
}

}  // namespace unicorv::base
