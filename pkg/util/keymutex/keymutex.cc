/*
 * Keeps one lock per text key in a table that grows on first use. LockKey finds or creates the
 * entry under the table lock, then waits on the entry's own mutex and condition variable, so a
 * waiter on one key holds up no other. UnlockKey only looks the entry up, clears its flag and
 * wakes a waiter. Entries are never erased, which is what lets both use one after the table lock
 * is gone.
 */
#include "pkg/util/keymutex/keymutex.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::util::keymutex {
namespace {

using machinery::util::validation::field::Quote;

// A lock that any thread may release (base::Mutex may only be unlocked by its
// owner, and unlocking it twice is undefined).
struct KeyLock {
  base::Mutex mu;
  base::CondVar cv;
  bool locked GUARDED_BY(mu) = false;
};

class KeyMutexImpl final : public KeyMutex {
 public:
  void LockKey(std::string_view id) override {
    UNICORV_V(5)("LockKey(...) called for id {}\r\n", Quote(id));
    KeyLock& k = GetOrCreate(id);
    {
      base::MutexLock lock(k.mu);
      // The flag is tested again after each wake-up, since another caller may have taken the key
      // first.
      k.cv.Wait(lock, [&]() REQUIRES(k.mu) { return !k.locked; });
      k.locked = true;
    }
    UNICORV_V(5)("LockKey(...) for id {} completed.\r\n", Quote(id));
  }

  base::Status UnlockKey(std::string_view id) override {
    UNICORV_V(5)("UnlockKey(...) called for id {}\r\n", Quote(id));
    KeyLock* k;
    {
      base::ReaderLock lock(table_mu_);
      auto it = table_.find(id);
      if (it == table_.end()) return base::NotFound(fmt::format("id {} not found", Quote(id)));
      // The map owns the lock through a pointer, so later inserts do not move it.
      k = it->second.get();
    }
    UNICORV_V(5)("UnlockKey(...) for id. Mutex found, trying to unlock it. {}\r\n", Quote(id));
    {
      base::MutexLock lock(k->mu);
      if (!k->locked) return base::FailedPrecondition(fmt::format("id {} is not locked", Quote(id)));
      k->locked = false;
    }
    // One wake-up is enough, as only one waiter can take the key.
    k->cv.NotifyOne();
    UNICORV_V(5)("UnlockKey(...) for id {} completed.\r\n", Quote(id));
    return base::OkStatus();
  }

 private:
  // The table lock is released before the caller waits for the key.
  KeyLock& GetOrCreate(std::string_view id) {
    base::WriterLock lock(table_mu_);
    auto it = table_.find(id);
    if (it == table_.end()) it = table_.emplace(std::string(id), std::make_unique<KeyLock>()).first;
    return *it->second;
  }

  base::SharedMutex table_mu_;
  std::map<std::string, std::unique_ptr<KeyLock>, std::less<>> table_ GUARDED_BY(table_mu_);
};

}  // namespace

std::unique_ptr<KeyMutex> NewKeyMutex() { return std::make_unique<KeyMutexImpl>(); }

}  // namespace unicorv::pkg::util::keymutex
