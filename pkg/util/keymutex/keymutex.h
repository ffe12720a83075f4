// One lock per text key, made on first use: work on one key is serialised,
// work on different keys runs in parallel. A key is unlocked by the same
// logical holder that locked it, which need not be the same thread.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::util::keymutex {

class KeyMutex {
 public:
  virtual ~KeyMutex() = default;
  // Waits until the key is free and takes it.
  virtual void LockKey(std::string_view id) = 0;
  // Frees the key; "id %q not found" for a key never locked, and an error
  // (changing nothing) for a key that is not locked now.
  virtual base::Status UnlockKey(std::string_view id) = 0;
};

std::unique_ptr<KeyMutex> NewKeyMutex();

// Holds one key of a KeyMutex for its scope.
class KeyLock {
 public:
  KeyLock(KeyMutex& m, std::string key) : m_(m), key_(std::move(key)) { m_.LockKey(key_); }
  ~KeyLock() { (void)m_.UnlockKey(key_); }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  KeyMutex& m_;
  std::string key_;
};

}  // namespace unicorv::pkg::util::keymutex
