// The version-2 key tree: an in-memory tree of directories and files with a
// global modification index, expiry times, compare-and-swap and
// compare-and-delete, hidden keys ("_" names), watchers with an event
// history, statistics and a JSON snapshot of the whole state.
//
// The server keeps one tree and changes it only by applying committed
// requests and by the periodic sweep of expired keys, so every member that
// applies the same log holds the same tree.
//
// Thread safety: every operation may be called from any thread. One
// reader-writer lock covers the tree: Get, Watch, Index and HasTTLKeys share
// it; writes, DeleteExpiredKeys, Clone and Recovery hold it exclusively.
// Version, JsonStats and SaveNoCopy take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "hoard/error/error.h"
#include "hoard/store/clock.h"
#include "hoard/store/event.h"
#include "hoard/store/watcher.h"

namespace unicorv::hoard::store {

// Expiry options of a write.
struct TTLOptionSet {
  std::optional<Time> ExpireTime;  // nullopt: no expiry
  bool Refresh = false;            // keep the value, notify no watcher
};

template <typename T>
using ErrorOr = error::ErrorOr<T>;

class Store {
 public:
  virtual ~Store() = default;

  // A copy for encoding: same tree, index, history and statistics; no
  // watchers, an empty TTL heap.
  virtual std::unique_ptr<Store> Clone() = 0;
  virtual ErrorOr<EventPtr> CompareAndDelete(std::string_view path, std::string_view prev_value,
                                             uint64_t prev_index) = 0;
  virtual ErrorOr<EventPtr> CompareAndSwap(std::string_view path, std::string_view prev_value,
                                           uint64_t prev_index, std::string_view value,
                                           const TTLOptionSet& opts) = 0;
  // With `unique`, the key is path + "/" + the new index in 20 digits.
  virtual ErrorOr<EventPtr> Create(std::string_view path, bool dir, std::string_view value,
                                   bool unique, const TTLOptionSet& opts) = 0;
  virtual ErrorOr<EventPtr> Delete(std::string_view path, bool dir, bool recursive) = 0;
  // Removes every key expiring at or before `cutoff`, one "expire" event and
  // one index each.
  virtual void DeleteExpiredKeys(Time cutoff) = 0;
  virtual ErrorOr<EventPtr> Get(std::string_view path, bool recursive, bool sorted) = 0;
  virtual bool HasTTLKeys() = 0;
  virtual uint64_t Index() = 0;
  virtual std::string JsonStats() = 0;
  // Replaces tree, history, index and statistics by a snapshot's; registered
  // watchers stay. Malformed input is an error and changes nothing.
  virtual base::Status Recovery(std::string_view snapshot) = 0;
  virtual base::Result<std::string> Save() = 0;
  // Encodes without locking: call it on a Clone().
  virtual base::Result<std::string> SaveNoCopy() = 0;
  virtual ErrorOr<EventPtr> Set(std::string_view path, bool dir, std::string_view value,
                                const TTLOptionSet& opts) = 0;
  virtual ErrorOr<EventPtr> Update(std::string_view path, std::string_view new_value,
                                   const TTLOptionSet& opts) = 0;
  virtual int Version() = 0;
  // sinceIndex 0 watches from the next change on.
  virtual ErrorOr<std::shared_ptr<Watcher>> Watch(std::string_view key, bool recursive, bool stream,
                                                  uint64_t since_index) = 0;
};

// A tree whose root holds one empty permanent directory per namespace (path
// exactly as given); those and "/" are read-only. `clock` defaults to the
// wall clock and must outlive the store.
std::unique_ptr<Store> New(const std::vector<std::string>& namespaces, const Clock* clock = nullptr);

}  // namespace unicorv::hoard::store
