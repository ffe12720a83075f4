/*
 * Indexes watchers by key and by range, finds those a changed key reaches, and builds and sends
 * their events. A group keeps a watcher in watchers_ and in one index, key_watchers_ when it has
 * no end and ranges_ otherwise, so adding and removing must touch both places. Choosing the
 * watchers for a pass also weeds out those at or below the compaction revision, and sorting events
 * into batches goes through the by-key lookup. Watcher pointers are borrowed: nothing here frees
 * one.
 */
#include "hoard/mvcc/watcher.h"

#include <limits>

#include "base/log.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::mvcc {

using pkg::adt::Interval;
using pkg::adt::PointInterval;

bool Watcher::Send(WatchResponse wr) {
  // Taken before filtering, because afterwards an empty list could also mean that the filters
  // dropped everything. A response that arrives without events is still sent.
  const bool progress = wr.events.empty();
  if (!fcs.empty()) {
    std::vector<mvccpb::Event> kept;
    kept.reserve(wr.events.size());
    for (auto& ev : wr.events) {
      bool drop = false;
      for (const auto& f : fcs) {
        if (f(ev)) {
          drop = true;
          break;
        }
      }
      if (!drop) kept.push_back(std::move(ev));
    }
    wr.events = std::move(kept);
  }
  if (!progress && wr.events.empty()) return true;
  // Pending are the events that went into the channel, after the filters:
  // the watch service reports exactly those as sent.
  const size_t n = wr.events.size();
  if (!ch->TrySend(std::move(wr))) return false;
  Metrics().pending_events.Add(static_cast<double>(n));
  return true;
}

void AddWatcher(WatcherSet& s, Watcher* w) {
  if (!s.insert(w).second) base::LogFatal("add watcher twice!");
}

void DeleteWatcher(WatcherSet& s, Watcher* w) {
  if (s.erase(w) != 1) base::LogFatal("removing missing watcher!");
}

void UnionWatchers(WatcherSet& s, const WatcherSet& other) { s.insert(other.begin(), other.end()); }

void AddWatcherByKey(WatcherSetsByKey& m, Watcher* w) { AddWatcher(m[w->key], w); }

void WatcherGroup::Add(Watcher* w) {
  // This comes first so that a watcher already in the group stops the process before an index is
  // touched.
  AddWatcher(watchers_, w);
  if (!w->end.has_value()) {
    AddWatcherByKey(key_watchers_, w);
    return;
  }
  Interval ivl{w->key, *w->end};
  // Watchers with equal ranges share one tree node: two on [a, c) give one node holding a set of
  // two. Delete counts on this when it removes the node along with its last watcher.
  if (auto* iv = ranges_.Find(ivl)) {
    AddWatcher(iv->val, w);
    return;
  }
  WatcherSet s;
  s.insert(w);
  ranges_.Insert(std::move(ivl), std::move(s));
}

bool WatcherGroup::Delete(Watcher* w) {
  if (watchers_.erase(w) == 0) return false;
  if (!w->end.has_value()) {
    auto it = key_watchers_.find(w->key);
    if (it == key_watchers_.end()) return true;
    DeleteWatcher(it->second, w);
    // An emptied set has to go, since Contains asks just whether the key has an entry.
    if (it->second.empty()) key_watchers_.erase(it);
    return true;
  }
  Interval ivl{w->key, *w->end};
  auto* iv = ranges_.Find(ivl);
  if (iv == nullptr) return false;
  DeleteWatcher(iv->val, w);
  if (iv->val.empty() && !ranges_.Delete(ivl)) {
    base::LogFatal("could not remove watcher from interval tree");
  }
  return true;
}

bool WatcherGroup::Contains(std::string_view key) const {
  if (key_watchers_.count(std::string(key))) return true;
  return ranges_.Contains(PointInterval(key));
}

// Returns null when nobody watches the key. The result points either into this group or at
// scratch, so it holds until the group changes or scratch is used again.
const WatcherSet* WatcherGroup::WatcherSetByKey(std::string_view key, WatcherSet& scratch) const {
  const WatcherSet* wkeys = nullptr;
  if (auto it = key_watchers_.find(std::string(key)); it != key_watchers_.end()) wkeys = &it->second;
  auto wranges = ranges_.Stab(PointInterval(key));
  if (wranges.empty()) return wkeys;
  // A single source is handed out uncopied; scratch is filled when several sets must be merged.
  if (wranges.size() == 1 && wkeys == nullptr) return &wranges[0]->val;
  scratch.clear();
  if (wkeys != nullptr) UnionWatchers(scratch, *wkeys);
  for (auto* iv : wranges) UnionWatchers(scratch, iv->val);
  return &scratch;
}

int64_t WatcherGroup::ChooseAll(int64_t cur_rev, int64_t compact_rev) {
  int64_t min_rev = std::numeric_limits<int64_t>::max();
  std::vector<Watcher*> gone;
  for (Watcher* w : watchers_) {
    if (w->min_rev > cur_rev) {
      base::LogFatal("watcher current revision should not exceed current revision");
    }
    // A start at the compaction revision itself may miss a deletion at it:
    // compaction removes the tombstone, so the watcher is told as well.
    if (w->min_rev <= compact_rev) {
      WatchResponse wr{w->id, {}, 0, compact_rev};
      // When the channel takes no more, the watcher stays in the group without counting towards
      // min_rev, and a later call tries the notice again.
      if (w->ch->TrySend(std::move(wr))) {
        w->compacted = true;
        gone.push_back(w);
      }
      continue;
    }
    min_rev = std::min(min_rev, w->min_rev);
  }
  // Delete erases from watchers_, which would invalidate the iterator of the loop above, hence the
  // separate list. If no watcher counted, min_rev is still the int64_t maximum.
  for (Watcher* w : gone) Delete(w);
  return min_rev;
}

std::pair<WatcherGroup*, int64_t> WatcherGroup::Choose(int max, int64_t cur_rev,
                                                       int64_t compact_rev,
                                                       std::unique_ptr<WatcherGroup>& holder) {
  // With max 3, a group of 2 is used as it is, while a group of 3 or more is copied into holder up
  // to 3 watchers. The returned group may belong to holder, which must then outlive its use.
  if (static_cast<int>(watchers_.size()) < max) return {this, ChooseAll(cur_rev, compact_rev)};
  holder = std::make_unique<WatcherGroup>();
  for (Watcher* w : watchers_) {
    if (static_cast<int>(holder->size()) >= max) break;
    holder->Add(w);
  }
  int64_t min_rev = holder->ChooseAll(cur_rev, compact_rev);
  // ChooseAll removed the notified watchers from holder alone; the compacted flag on the shared
  // Watcher shows which ones to remove here. The loop runs over a copy because Delete changes
  // watchers_.
  for (Watcher* w : std::vector<Watcher*>(watchers_.begin(), watchers_.end())) {
    if (w->compacted) Delete(w);
  }
  return {holder.get(), min_rev};
}

void EventBatch::Add(mvccpb::Event ev) {
  if (revs > kWatchBatchMaxRevs) return;
  if (evs.empty()) {
    revs = 1;
    evs.push_back(std::move(ev));
    return;
  }
  if (more_rev != 0) return;
  // Events must come in ascending revision order, as a new revision is recognised by comparing
  // with the last stored event. With one event at each revision from 1 to 1001, the first 1000 are
  // stored and more_rev becomes 1001. Events sharing a revision count once, so the limit does not
  // split a revision.
  if (ev.kv().mod_revision() > evs.back().kv().mod_revision()) {
    ++revs;
    if (revs > kWatchBatchMaxRevs) {
      more_rev = ev.kv().mod_revision();
      return;
    }
  }
  evs.push_back(std::move(ev));
}

WatcherBatch NewWatcherBatch(const WatcherGroup& g, const std::vector<mvccpb::Event>& evs) {
  WatcherBatch wb;
  if (g.size() == 0) return wb;
  WatcherSet scratch;
  for (const auto& ev : evs) {
    const WatcherSet* ws = g.WatcherSetByKey(ev.kv().key(), scratch);
    if (ws == nullptr) continue;
    for (Watcher* w : *ws) {
      // Events below min_rev are left out for this watcher, and a watcher with no fitting event
      // gets no entry in the result.
      if (ev.kv().mod_revision() >= w->min_rev) wb[w].Add(ev);
    }
  }
  return wb;
}

}  // namespace unicorv::hoard::mvcc
