// Watchers, the groups that index them by key and by range, and the event
// batches a sync pass builds per watcher.
//
// Thread safety: watchers and groups are changed only under the watchable
// store's lock; Send may run on any thread as the channel locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hoard/mvcc/mvccpb/kv.pb.h"
#include "hoard/pkg/adt/chan.h"
#include "hoard/pkg/adt/interval_tree.h"

namespace unicorv::hoard::mvcc {

using WatchID = int64_t;
// True when the event is to be left out for this watcher.
using FilterFunc = std::function<bool(const mvccpb::Event&)>;

struct WatchResponse {
  WatchID watch_id = 0;
  std::vector<mvccpb::Event> events;
  int64_t revision = 0;
  int64_t compact_revision = 0;
};

using WatchChan = pkg::adt::Chan<WatchResponse>;
inline constexpr size_t kChanBufLen = 1024;

struct Watcher {
  std::string key;
  std::optional<std::string> end;  // absent: key alone; empty: key and after
  bool victim = false;
  bool compacted = false;
  int64_t min_rev = 0;
  WatchID id = 0;
  std::vector<FilterFunc> fcs;
  WatchChan* ch = nullptr;

  // Filters the events, then sends without blocking. A response whose events
  // were all filtered out counts as delivered.
  bool Send(WatchResponse wr);
};

using WatcherSet = std::unordered_set<Watcher*>;

// Stops the process on a watcher added twice or a missing one removed.
void AddWatcher(WatcherSet& s, Watcher* w);
void DeleteWatcher(WatcherSet& s, Watcher* w);
// Adds every member of `other` to `s` (members of both stay once).
void UnionWatchers(WatcherSet& s, const WatcherSet& other);

// The single-key watchers of a group, by key.
using WatcherSetsByKey = std::unordered_map<std::string, WatcherSet>;
// Adds `w` to the set of its key, made when the key has none.
void AddWatcherByKey(WatcherSetsByKey& m, Watcher* w);

class WatcherGroup {
 public:
  WatcherGroup() = default;
  WatcherGroup(const WatcherGroup&) = delete;
  WatcherGroup& operator=(const WatcherGroup&) = delete;

  void Add(Watcher* w);
  bool Delete(Watcher* w);
  bool Contains(std::string_view key) const;
  size_t size() const { return watchers_.size(); }
  bool Has(Watcher* w) const { return watchers_.count(w) != 0; }
  const WatcherSet& watchers() const { return watchers_; }
  // Every watcher of the group interested in key; only read the result.
  const WatcherSet* WatcherSetByKey(std::string_view key, WatcherSet& scratch) const;

  // Lowest min_rev of the watchers that stay; sends the compaction notice to
  // watchers whose min_rev is at or below compact_rev and drops them.
  int64_t ChooseAll(int64_t cur_rev, int64_t compact_rev);
  // At most max watchers (a new group when it must pick) and their lowest
  // min_rev. Watchers compacted in the new group leave this one too.
  std::pair<WatcherGroup*, int64_t> Choose(int max, int64_t cur_rev, int64_t compact_rev,
                                           std::unique_ptr<WatcherGroup>& holder);

 private:
  WatcherSetsByKey key_watchers_;
  mutable pkg::adt::IntervalTree<WatcherSet> ranges_;
  WatcherSet watchers_;
};

struct EventBatch {
  std::vector<mvccpb::Event> evs;
  int revs = 0;
  int64_t more_rev = 0;
  void Add(mvccpb::Event ev);
};

using WatcherBatch = std::unordered_map<Watcher*, EventBatch>;

inline constexpr int kWatchBatchMaxRevs = 1000;

WatcherBatch NewWatcherBatch(const WatcherGroup& g, const std::vector<mvccpb::Event>& evs);

}  // namespace unicorv::hoard::mvcc
