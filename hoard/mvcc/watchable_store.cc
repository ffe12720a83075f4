#include "hoard/mvcc/watchable_store.h"

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::mvcc {

using mvccpb::Event;
using mvccpb::KeyValue;

namespace {

constexpr int kMaxWatchersPerSync = 512;

std::vector<Event> KvsToEvents(const WatcherGroup& g, const std::vector<std::string>& revs,
                               const std::vector<std::string>& vals) {
  std::vector<Event> evs;
  for (size_t i = 0; i < vals.size(); ++i) {
    KeyValue kv;
    if (!kv.ParseFromString(vals[i])) base::LogFatal("cannot unmarshal event: {}", StoredRecordError(vals[i]));
    if (!g.Contains(kv.key())) continue;
    Event ev;
    if (HasTombstoneMark(revs[i])) {
      ev.set_type(Event::DELETE);
      kv.set_mod_revision(BytesToRevision(revs[i]).main);
    }
    *ev.mutable_kv() = std::move(kv);
    evs.push_back(std::move(ev));
  }
  return evs;
}

}  // namespace

// ---- WatchStream ----

WatchStream::~WatchStream() { Close(); }

WatchID WatchStream::Watch(std::string_view key, std::optional<std::string_view> end,
                           int64_t start_rev, std::vector<FilterFunc> fcs) {
  if (end.has_value() && !end->empty() && !(key < *end)) return -1;
  base::MutexLock lock(mu_);
  if (closed_) return -1;
  WatchID id = next_id_++;
  auto w = std::make_unique<Watcher>();
  w->key = std::string(key);
  if (end.has_value()) w->end = std::string(*end);
  w->min_rev = start_rev;
  w->id = id;
  w->fcs = std::move(fcs);
  w->ch = &ch_;
  ws_->Watch(w.get());
  watchers_[id] = std::move(w);
  return id;
}

base::Status WatchStream::Cancel(WatchID id) {
  std::unique_ptr<Watcher> w;
  {
    base::MutexLock lock(mu_);
    auto it = watchers_.find(id);
    if (closed_ || it == watchers_.end()) return ErrWatcherNotFound();
    w = std::move(it->second);
    watchers_.erase(it);
  }
  ws_->CancelWatcher(w.get());
  return base::OkStatus();
}

void WatchStream::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  for (auto& [id, w] : watchers_) ws_->CancelWatcher(w.get());
  watchers_.clear();
  closed_ = true;
  ch_.Close();
  Metrics().watch_streams.Dec();
}

void WatchStream::RequestProgress(WatchID id) {
  Watcher* w = nullptr;
  {
    base::MutexLock lock(mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return;
    w = it->second.get();
  }
  // The watcher may be cancelled meanwhile; Progress looks it up in the
  // synced group under the store's lock, which a cancelled one has left.
  ws_->Progress(w);
}

int64_t WatchStream::Rev() {
  base::MutexLock lock(mu_);
  return ws_->Rev();
}

// ---- WatchableStore ----

WatchableStore::WatchableStore(backend::Backend* b, lease::Lessor* le, ConsistentIndexGetter* ig,
                               WatchableOptions opts)
    : opts_(opts), store_(b, le, ig, opts.store) {
  if (le != nullptr) le->SetRangeDeleter(this);
  if (opts_.run_sync_loop) {
    sync_loop_ = std::make_unique<pkg::wait::Periodic>(
        [this](std::stop_token) {
          SyncPass();
          return true;
        },
        pkg::wait::Periodic::Options{.period = opts_.sync_interval, .pause = [this] { return sync_pause_; }});
  }
  victim_loop_ = std::make_unique<pkg::wait::Periodic>(
      [this](std::stop_token) {
        VictimPass();
        return true;
      },
      pkg::wait::Periodic::Options{.period = opts_.victim_interval, .pause = [this] {
                                     return victims_left_ ? base::clock::Duration(opts_.victim_interval)
                                                          : base::clock::Duration::max();
                                   }});
}

WatchableStore::~WatchableStore() { (void)Close(); }

base::Status WatchableStore::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::OkStatus();
    closed_ = true;
  }
  if (sync_loop_) sync_loop_->Stop();
  victim_loop_->Stop();
  return store_.Close();
}

std::unique_ptr<WatchStream> WatchableStore::NewWatchStream() {
  Metrics().watch_streams.Inc();
  return std::unique_ptr<WatchStream>(new WatchStream(this));
}

int64_t WatchableStore::Put(std::string_view key, std::string_view value, lease::LeaseID lease) {
  base::MutexLock lock(mu_);
  int64_t rev = store_.Put(key, value, lease);
  auto changes = store_.TakeChanges();
  if (changes.size() != 1) base::LogFatal("unexpected len(changes) != 1 after put");
  Event ev;
  *ev.mutable_kv() = std::move(changes[0]);
  std::vector<Event> evs;
  evs.push_back(std::move(ev));
  Notify(rev, std::move(evs));
  return rev;
}

std::pair<int64_t, int64_t> WatchableStore::DeleteRange(std::string_view key, RangeEnd end) {
  base::MutexLock lock(mu_);
  auto [n, rev] = store_.DeleteRange(key, end);
  auto changes = store_.TakeChanges();
  if (static_cast<int64_t>(changes.size()) != n) {
    base::LogFatal("unexpected len(changes) != n after deleteRange");
  }
  if (n == 0) return {n, rev};
  std::vector<Event> evs;
  evs.reserve(changes.size());
  for (auto& kv : changes) {
    Event ev;
    ev.set_type(Event::DELETE);
    kv.set_mod_revision(rev);
    *ev.mutable_kv() = std::move(kv);
    evs.push_back(std::move(ev));
  }
  Notify(rev, std::move(evs));
  return {n, rev};
}

int64_t WatchableStore::TxnBegin() {
  mu_.lock();
  return store_.TxnBegin();
}

base::Status WatchableStore::TxnEnd(int64_t id) {
  auto ended = store_.TxnEndRev(id);
  // A mismatched end leaves the transaction and every lock in place.
  if (!ended.ok()) return ended.status();
  auto changes = store_.TakeChanges();
  if (changes.empty()) {
    mu_.unlock();
    return base::OkStatus();
  }
  // Taken from the end itself: the caller may hold the lessor lock, which
  // must not come before the store lock.
  const int64_t rev = *ended;
  std::vector<Event> evs;
  evs.reserve(changes.size());
  for (auto& kv : changes) {
    Event ev;
    if (kv.create_revision() == 0) {
      ev.set_type(Event::DELETE);
      kv.set_mod_revision(rev);
    }
    *ev.mutable_kv() = std::move(kv);
    evs.push_back(std::move(ev));
  }
  Notify(rev, std::move(evs));
  mu_.unlock();
  return base::OkStatus();
}

void WatchableStore::Notify(int64_t rev, std::vector<Event> evs) {
  WatcherBatch victim;
  for (auto& [w, eb] : NewWatcherBatch(synced_, evs)) {
    if (eb.revs != 1) base::LogFatal("unexpected multiple revisions in notification");
    if (w->Send(WatchResponse{w->id, eb.evs, rev, 0})) continue;
    w->min_rev = rev + 1;
    w->victim = true;
    victim[w] = std::move(eb);
    synced_.Delete(w);
    Metrics().slow_watchers.Inc();
  }
  AddVictim(std::move(victim));
}

void WatchableStore::AddVictim(WatcherBatch wb) {
  if (wb.empty()) return;
  victims_.push_back(std::move(wb));
  victim_loop_->Wake();  // during a pass: one more right after it
}

base::Status WatchableStore::Restore(backend::Backend* b) {
  base::MutexLock lock(mu_);
  UNICORV_RETURN_IF_ERROR(store_.Restore(b));
  const int64_t cur = store_.Rev();
  std::vector<Watcher*> synced(synced_.watchers().begin(), synced_.watchers().end());
  for (Watcher* w : synced) {
    // One waiting for a revision the new state has not reached stays: the
    // sync pass takes only watchers at or below the current revision.
    if (w->min_rev > cur) continue;
    synced_.Delete(w);
    unsynced_.Add(w);
    Metrics().slow_watchers.Inc();
  }
  return base::OkStatus();
}

void WatchableStore::Watch(Watcher* w) {
  base::MutexLock lock(mu_);
  bool synced;
  {
    base::MutexLock sl(store_.mu());
    int64_t cur = store_.CurrentRevLocked();
    synced = w->min_rev == 0 || w->min_rev > cur;
    if (synced) w->min_rev = std::max(cur + 1, w->min_rev);
  }
  if (synced) {
    synced_.Add(w);
  } else {
    Metrics().slow_watchers.Inc();
    unsynced_.Add(w);
  }
  Metrics().watchers.Inc();
}

void WatchableStore::CancelWatcher(Watcher* w) {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      MvccMetrics& m = Metrics();
      if (unsynced_.Delete(w)) {
        m.slow_watchers.Dec();
        m.watchers.Dec();
        return;
      }
      if (synced_.Delete(w) || w->compacted) {
        m.watchers.Dec();
        return;
      }
      if (!w->victim) base::LogFatal("watcher not victim but not in watch groups");
      for (auto& wb : victims_) {
        if (wb.erase(w) != 0) {
          m.slow_watchers.Dec();
          m.watchers.Dec();
          return;
        }
      }
      ++cancel_retries_;
    }
    // In transit with the victim loop, which puts it back shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void WatchableStore::Progress(Watcher* w) {
  base::MutexLock lock(mu_);
  if (!synced_.Has(w)) return;
  int64_t rev = store_.Rev();
  (void)w->ch->TrySend(WatchResponse{w->id, {}, rev, 0});
}

bool WatchableStore::SyncWatchers() {
  if (unsynced_.size() == 0) return false;
  base::MutexLock sl(store_.mu());
  const int64_t cur = store_.CurrentRevLocked();
  const int64_t compact = store_.CompactRevLocked();
  std::unique_ptr<WatcherGroup> holder;
  auto [wg, min_rev] = unsynced_.Choose(kMaxWatchersPerSync, cur, compact, holder);
  if (wg->size() == 0) {
    SetSlowWatchers();
    return false;
  }
  // No further than one batch can carry: a batch stops at that many
  // revisions, and what a read brought past it was read again, whole, by
  // the next pass (a watcher far behind under steady writes read its whole
  // backlog each pass and fell further behind).
  const int64_t end = cur - min_rev >= kWatchBatchMaxRevs ? min_rev + kWatchBatchMaxRevs - 1 : cur;
  auto& tx = store_.BackendLocked()->batch_tx();
  tx.Lock();
  auto r = tx.UnsafeRange(kKeyBucket, RevisionToBytes(Revision{min_rev, 0}),
                          RevisionToBytes(Revision{end + 1, 0}), 0);
  std::vector<Event> evs = KvsToEvents(*wg, r.keys, r.values);
  tx.Unlock();
  WatcherBatch wb = NewWatcherBatch(*wg, evs);
  WatcherBatch victims;
  bool behind = false;
  std::vector<Watcher*> chosen(wg->watchers().begin(), wg->watchers().end());
  for (Watcher* w : chosen) {
    // Its compaction notice found the channel full: it stays unsynced, at
    // its own revision, so the next pass tells it again.
    if (w->min_rev <= compact) continue;
    // Starts past what was read: a later pass reads its part.
    if (w->min_rev > end) continue;
    w->min_rev = end + 1;
    auto it = wb.find(w);
    if (it == wb.end()) {
      if (end == cur) {
        unsynced_.Delete(w);
        synced_.Add(w);
      } else {
        behind = true;
      }
      continue;
    }
    EventBatch& eb = it->second;
    if (eb.more_rev != 0) w->min_rev = eb.more_rev;
    if (!w->Send(WatchResponse{w->id, eb.evs, cur, 0})) w->victim = true;
    if (w->victim) {
      victims[w] = std::move(eb);
      unsynced_.Delete(w);
    } else if (eb.more_rev == 0 && end == cur) {
      unsynced_.Delete(w);
      synced_.Add(w);
    } else {
      behind = true;
    }
  }
  AddVictim(std::move(victims));
  SetSlowWatchers();
  return behind;
}

// Also after a pass that only told watchers of the compaction: they left
// syncing, and no later pass runs once none is unsynced.
void WatchableStore::SetSlowWatchers() {
  Metrics().slow_watchers.Set(static_cast<double>(unsynced_.size()) + VictimsLocked());
}

int WatchableStore::VictimsLocked() {
  int n = victims_in_transit_;
  for (const auto& wb : victims_) n += static_cast<int>(wb.size());
  return n;
}

void WatchableStore::SyncWatchersForTest() {
  base::MutexLock lock(mu_);
  (void)SyncWatchers();
}

int WatchableStore::VictimCountForTest() {
  base::MutexLock lock(mu_);
  return VictimsLocked();
}

int WatchableStore::CancelRetriesForTest() {
  base::MutexLock lock(mu_);
  return cancel_retries_;
}

int WatchableStore::MoveVictims() {
  std::vector<WatcherBatch> taken;
  int in_transit = 0;
  {
    base::MutexLock lock(mu_);
    taken.swap(victims_);
    for (const auto& wb : taken) in_transit += static_cast<int>(wb.size());
    victims_in_transit_ += in_transit;
  }
  int moved = 0;
  WatcherBatch again;
  for (auto& wb : taken) {
    for (auto& [w, eb] : wb) {
      if (w->Send(WatchResponse{w->id, eb.evs, w->min_rev - 1, 0})) {
        ++moved;
      } else {
        again[w] = eb;
      }
    }
  }
  {
    base::MutexLock lock(mu_);
    base::MutexLock sl(store_.mu());
    victims_in_transit_ -= in_transit;
    int64_t cur = store_.CurrentRevLocked();
    for (auto& wb : taken) {
      for (auto& [w, eb] : wb) {
        if (again.count(w)) continue;
        w->victim = false;
        if (eb.more_rev != 0) w->min_rev = eb.more_rev;
        if (w->min_rev <= cur) {
          unsynced_.Add(w);
        } else {
          synced_.Add(w);
          Metrics().slow_watchers.Dec();
        }
      }
    }
    if (!again.empty()) victims_.push_back(std::move(again));
  }
  return moved;
}

void WatchableStore::SyncPass() {
  auto start = base::clock::RealClock::Get().SteadyNow();
  size_t before, after;
  bool behind;
  {
    base::MutexLock lock(mu_);
    before = unsynced_.size();
    behind = SyncWatchers();
    after = unsynced_.size();
  }
  sync_pause_ = opts_.sync_interval;
  // Catching up (a watcher synced, or one moved on by a batch and still
  // behind): go again after as long as the pass took (at once when it took
  // no time), so that a watcher behind catches up faster than the store
  // writes rather than a batch a period.
  if (after != 0 && (before > after || behind)) {
    sync_pause_ = std::max<base::clock::Duration>(base::clock::RealClock::Get().SteadyNow() - start,
                                                  base::clock::Duration(1));
  }
}

void WatchableStore::VictimPass() {
  while (MoveVictims() != 0) {
  }
  base::MutexLock lock(mu_);
  victims_left_ = !victims_.empty();
}

}  // namespace unicorv::hoard::mvcc
