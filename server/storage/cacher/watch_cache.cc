/*
 * Records each single change twice, as an event in the ring and as the present entry in the
 * ordered store, and then wakes the reads waiting for its version. A writer computes key and
 * attributes first, takes mu_, runs the hook, fills the ring, updates the store, publishes the
 * version and broadcasts once the locks are released. Waiting reads watch the published version
 * without mu_ and lock only when it is high enough. Where both locks are held, mu_ is taken before
 * store_mu_; keeping that order avoids deadlock.
 */
#include "server/storage/cacher/watch_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::cacher {
namespace apierrors = ::unicorv::machinery::api::errors;
namespace meta = ::unicorv::machinery::api::meta;
namespace watch = ::unicorv::machinery::watch;

base::Result<uint64_t> ObjectVersion(const runtime::Object& obj) {
  // The accessor takes a mutable object, hence the cast; only the version string is read through
  // it.
  auto m = meta::Accessor(const_cast<runtime::Object&>(obj));
  if (!m.ok()) return m.status();
  if ((*m)->ResourceVersion.empty()) return uint64_t{0};
  return ParseResourceVersionNumber((*m)->ResourceVersion);
}

namespace {

// Keeps the status code, so callers can still tell the kinds of failure apart.
base::Status KeyError(const base::Status& s) { return base::Status(s.code(), "couldn't compute key: " + s.message()); }

base::Result<Attrs> AttrsOf(const AttrFunc& f, const ObjectRef& obj) {
  // Attribute functions only read.
  return f(const_cast<runtime::Object&>(*obj));
}

// The keys below `prefix`: from `under` (the prefix with one '/' at its
// end) up to `past` (that '/' made '0'), with no other key between them.
std::pair<std::string, std::string> RunBelow(std::string_view prefix) {
  // "pods/a" gives the run from "pods/a/" up to "pods/a0", as '0' directly follows '/' in ASCII:
  // "pods/a/x" lies inside, "pods/ab/x" does not.
  std::string under(prefix);
  if (under.empty() || under.back() != '/') under += '/';
  std::string past = under;
  past.back() = '/' + 1;
  return {std::move(under), std::move(past)};
}

// One run of the ordered store walked with the entries a few on fetched
// while one is read: each entry's encodings (with `objects`, its object and
// attributes, for a selection call; with `keys`, its key's bytes) are heap
// blocks of their own, and the tree's slots further on still are fetched
// so that their pointers are at hand.
template <typename It>
class AheadRun {
 public:
  // Three positions move together: the entry being read, one up to 8 entries on whose blocks are
  // fetched, and one up to 16 on whose slot is fetched. In a run of 10 entries ahead_ starts at
  // entry 8 and far_ at the end. The iterators hold only while the map is unchanged, so the caller
  // keeps store_mu_ for the whole walk.
  AheadRun(It it, It last, bool keys, bool objects) : it_(it), last_(last), keys_(keys), objects_(objects) {
    ahead_ = it_;
    for (int i = 0; i < kAhead && ahead_ != last_; ++i) ++ahead_;
    far_ = ahead_;
    for (int i = 0; i < kAhead && far_ != last_; ++i) ++far_;
  }
  bool done() const { return it_ == last_; }
  const It& at() const { return it_; }
  void Step() {
    ++it_;
    if (far_ != last_) {
      const char* slot = reinterpret_cast<const char*>(&*far_);
      __builtin_prefetch(slot);
      // A slot can cross a cache line, so its last byte is fetched too.
      __builtin_prefetch(slot + sizeof(*far_) - 1);
      ++far_;
    }
    if (ahead_ == last_) return;
    // Getting these pointers reads the slot itself, which in a long run far_ had fetched eight
    // steps earlier.
    if (keys_) __builtin_prefetch(ahead_->first.data());
    __builtin_prefetch(ahead_->second.Encodings.get());
    if (objects_) {
      __builtin_prefetch(ahead_->second.Object.get());
      __builtin_prefetch(ahead_->second.ObjAttrs.get());
    }
    ++ahead_;
  }

 private:
  static constexpr int kAhead = 8;
  It it_, last_, ahead_, far_;
  const bool keys_, objects_;
};

}  // namespace

WatchCache::WatchCache(int capacity, KeyFunc key_func, AttrFunc get_attrs, base::clock::Clock* clock)
    : capacity_(capacity),
      key_func_(std::move(key_func)),
      get_attrs_(std::move(get_attrs)),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {
  base::WriterLock l(mu_);
  // All slots exist from the start, as null pointers, so an index modulo capacity_ is in range; a
  // capacity of 0 would make that a division by zero.
  ring_.resize(static_cast<size_t>(capacity_));
}

base::Status WatchCache::Add(const cache::Item& obj) { return ProcessEvent(obj, std::string(watch::kAdded)); }
base::Status WatchCache::Update(const cache::Item& obj) { return ProcessEvent(obj, std::string(watch::kModified)); }
base::Status WatchCache::Delete(const cache::Item& obj) { return ProcessEvent(obj, std::string(watch::kDeleted)); }

base::Status WatchCache::ProcessEvent(const cache::Item& item, watch::EventType type) {
  const ObjectRef* ref = item.object_ref();
  if (ref == nullptr || *ref == nullptr) return base::InvalidArgument("watch cache: not an object: " + item.Describe());
  const ObjectRef& obj = *ref;
  // Everything that can fail comes before the lock: an object without a usable version, key or
  // attributes leaves ring, store and version as they were.
  UNICORV_ASSIGN_OR_RETURN(uint64_t version, ObjectVersion(*obj));
  auto key = key_func_(*obj);
  if (!key.ok()) return KeyError(key.status());

  auto attrs = AttrsOf(get_attrs_, obj);
  if (!attrs.ok()) return attrs.status();
  auto obj_attrs = std::make_shared<const Attrs>(*std::move(attrs));

  base::WriterLock l(mu_);
  Entry prev;
  // Where the key is or goes: only writers under mu_ change the map, so the
  // place still holds when the entry is written below.
  EntryMap::iterator at;
  bool stored = false;
  {
    // This lock is given up again before the hook runs, so lookups that need only store_mu_ go on
    // while the hook blocks.
    base::ReaderLock s(store_mu_);
    at = store_.lower_bound(*key);
    stored = at != store_.end() && at->first == *key;
    if (stored) prev = at->second;
  }
  auto event = std::make_shared<WatchCacheEvent>();
  event->ObjAttrs = obj_attrs;
  if (prev.Object) {
    event->PrevObject = prev.Object;
    event->PrevObjAttrs = prev.ObjAttrs;
  }
  event->Type = std::move(type);
  event->Object = obj;
  event->Key = *key;
  event->ResourceVersion = version;
  EventPtr ev = std::move(event);
  // The event is complete and no longer changes from here on. The hook sees it while ring and
  // store still hold the state before it.
  if (on_event_) on_event_(ev);

  // A full ring gives up its oldest event. With capacity 3, start 2 and end 5, start becomes 3 and
  // the new event goes to slot 5 % 3 = 2, where event 2 was. The indexes themselves grow on and
  // are reduced only on access.
  if (end_index_ == start_index_ + capacity_) ++start_index_;
  ring_[static_cast<size_t>(end_index_ % capacity_)] = ev;
  ++end_index_;
  resource_version_ = version;
  {
    base::WriterLock s(store_mu_);
    if (ev->Type == watch::kDeleted) {
      // Deleting a key that is not held still records an event, with no previous object; only the
      // store has nothing to do.
      if (stored) store_.erase(at);
    } else if (stored) {
      at->second = Entry(obj, version, std::move(obj_attrs));
    } else {
      // `at` is the first key not below the new one, so it serves as the insertion hint and saves
      // a second search.
      store_.emplace_hint(at, *key, Entry(obj, version, std::move(obj_attrs)));
    }
  }
  // Published once stored: a reader that sees the version finds the object.
  published_version_.store(version);
  // Broadcast runs the callbacks of WhenFresh on this thread; one that reads the cache would block
  // on mu_ if it were still held.
  l.Unlock();
  Broadcast();
  return base::OkStatus();
}

base::Status WatchCache::Replace(const std::vector<cache::Item>& list, const std::string& resource_version) {
  uint64_t version = 0;
  if (!resource_version.empty()) {
    UNICORV_ASSIGN_OR_RETURN(version, ParseResourceVersionNumber(resource_version));
  }
  // The new content is built aside without a lock. An error on any item returns early and leaves
  // the old content in place. If two items have the same key, the later one wins.
  EntryMap items;
  for (const cache::Item& item : list) {
    const ObjectRef* ref = item.object_ref();
    if (ref == nullptr || *ref == nullptr) return base::InvalidArgument("watch cache: not an object: " + item.Describe());
    auto key = key_func_(**ref);
    if (!key.ok()) return KeyError(key.status());
    auto attrs = AttrsOf(get_attrs_, *ref);
    if (!attrs.ok()) return attrs.status();
    // 0 (no version) is no store's revision: such an entry is never held.
    auto version = ObjectVersion(**ref);
    items[*key] = Entry(*ref, version.ok() ? *version : 0, std::make_shared<const Attrs>(*std::move(attrs)));
  }
  {
    base::WriterLock l(mu_);
    // Starting again at 0 also tells EventsSinceLocked that nothing has been dropped since this
    // list, so it measures age against list_resource_version_.
    start_index_ = end_index_ = 0;
    std::fill(ring_.begin(), ring_.end(), nullptr);
    {
      base::WriterLock s(store_mu_);
      store_.swap(items);
    }
    resource_version_ = version;
    published_version_.store(version);
    list_resource_version_ = version;
    // The hook runs with the new content and version in place, but before any waiting read is
    // woken.
    if (on_replace_) on_replace_();
  }
  Broadcast();
  return base::OkStatus();  // the old content is freed here, outside the locks
}

base::Result<std::pair<cache::Item, bool>> WatchCache::Get(const cache::Item& obj) const {
  const runtime::Object* o = obj.object();
  if (o == nullptr) return base::InvalidArgument("watch cache: not an object: " + obj.Describe());
  // Only the key computed from `obj` counts; the result is the stored object, which may differ
  // from the one passed in.
  auto key = key_func_(*o);
  if (!key.ok()) return KeyError(key.status());
  return GetByKey(*key);
}

base::Result<std::pair<cache::Item, bool>> WatchCache::GetByKey(const std::string& key) const {
  base::ReaderLock s(store_mu_);
  auto it = store_.find(key);
  // A missing key is no error: the status is OK and the flag false.
  if (it == store_.end()) return std::pair<cache::Item, bool>{cache::Item(), false};
  return std::pair<cache::Item, bool>{cache::Item(it->second.Object), true};
}

std::vector<cache::Item> WatchCache::List() const {
  base::ReaderLock s(store_mu_);
  std::vector<cache::Item> out;
  out.reserve(store_.size());
  for (const auto& [k, v] : store_) out.emplace_back(v.Object);
  return out;
}

std::vector<std::string> WatchCache::ListKeys() const {
  base::ReaderLock s(store_mu_);
  std::vector<std::string> out;
  out.reserve(store_.size());
  for (const auto& [k, v] : store_) out.push_back(k);
  return out;
}

struct WatchCache::FreshWaiter {
  uint64_t version = 0;
  std::function<void(bool)> then;
  std::atomic<bool> fired{false};
  std::unique_ptr<base::clock::Timer> timer;

  void Fire(bool fresh) {
    // Time-out, event and release may race to get here; the exchange lets exactly one of them run
    // the callback.
    if (fired.exchange(true)) return;
    std::function<void(bool)> f = std::move(then);  // what it holds goes with it
    f(fresh);
  }
};

void WatchCache::Broadcast() {
  const uint64_t current = ResourceVersion();
  // Timers are dropped outside the lock: a timer's stop waits for its
  // callback, which may be firing.
  std::vector<std::shared_ptr<FreshWaiter>> done;
  {
    base::MutexLock l(fresh_mu_);
    ++fresh_seq_;
    fresh_cv_.NotifyAll();
    std::erase_if(fresh_waiters_, [&](std::shared_ptr<FreshWaiter>& f) {
      // A waiter for version 12 stays while the cache is at 11 and goes at 12 or later. One that
      // has already timed out is swept out too, and its Fire below does nothing.
      if (f->version > current && !f->fired.load()) return false;
      done.push_back(std::move(f));
      return true;
    });
  }
  for (auto& f : done) f->Fire(true);
}

bool WatchCache::WhenFresh(uint64_t version, base::clock::Duration timeout, std::function<void(bool fresh)> then) {
  // False means `then` is dropped without a call, so the caller must go on by itself.
  if (ResourceVersion() >= version) return false;
  auto f = std::make_shared<FreshWaiter>();
  f->version = version;
  f->then = std::move(then);
  // The waiter owns its timer, so a strong pointer in the timer's callback would close a cycle and
  // keep both alive.
  f->timer = clock_->AfterFunc(timeout, [w = std::weak_ptr<FreshWaiter>(f)] {
    if (auto f = w.lock()) f->Fire(false);
  });
  // Declared outside the lock's scope, so these waiters and their timers are destroyed after
  // fresh_mu_ is released.
  std::vector<std::shared_ptr<FreshWaiter>> fired;
  {
    base::MutexLock l(fresh_mu_);
    // Those whose time ran out since the last event go now.
    std::erase_if(fresh_waiters_, [&](std::shared_ptr<FreshWaiter>& w) {
      if (!w->fired.load()) return false;
      fired.push_back(std::move(w));
      return true;
    });
    fresh_waiters_.push_back(f);
  }
  // An event between the first look and the registration woke no one.
  if (ResourceVersion() >= version) Broadcast();
  return true;
}

void WatchCache::ReleaseWaiters() {
  std::vector<std::shared_ptr<FreshWaiter>> all;
  {
    base::MutexLock l(fresh_mu_);
    // Taken out under the lock but fired after it, so a callback may call WhenFresh again without
    // blocking on fresh_mu_.
    all.swap(fresh_waiters_);
  }
  for (auto& f : all) f->Fire(true);
}

Error WatchCache::TooLargeVersion(uint64_t version, uint64_t current) {
  return apierrors::ToError(apierrors::NewTimeoutError(
      fmt::format("Too large resource version: {}, current: {}", version, current), 1));
}

uint64_t WatchCache::ResourceVersion() const { return published_version_.load(); }

WatchCache::Freshness WatchCache::WaitFresh(uint64_t version, base::clock::Duration timeout, std::stop_token stop,
                                            uint64_t* current) {
  const auto start = clock_->SteadyNow();
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // Wakes the waiters once more when the time is up, so they notice it even
  // when no event arrives.
  auto timer = clock_->AfterFunc(timeout, [this, expired] {
    expired->store(true);
    Broadcast();
  });
  while (true) {
    uint64_t seq;
    {
      base::MutexLock l(fresh_mu_);
      // The sequence is read before the version. An event that arrives after the version was read
      // then changes the sequence, and the wait below returns at once instead of missing it.
      seq = fresh_seq_;
    }
    *current = ResourceVersion();
    if (*current >= version) return Freshness::kFresh;
    // Checked after the version, so a cache that gets there just at the deadline still counts as
    // fresh. A zero timeout makes this a single look.
    if (expired->load() || clock_->Since(start) >= timeout) return Freshness::kTimeout;
    base::MutexLock l(fresh_mu_);
    if (!fresh_cv_.Wait(l, stop, [&]() REQUIRES(fresh_mu_) { return fresh_seq_ != seq; })) return Freshness::kStopped;
  }
}

bool WatchCache::WaitFreshFor(uint64_t version, base::clock::Duration timeout, std::stop_token stop) {
  uint64_t current = 0;
  return WaitFresh(version, timeout, std::move(stop), &current) == Freshness::kFresh;
}

Error WatchCache::WaitUntilFresh(uint64_t version, std::stop_token stop) {
  // Version 0 accepts whatever the cache holds, even before its first list.
  if (version == 0) return {};
  uint64_t current = 0;
  switch (WaitFresh(version, kFreshnessTimeout, std::move(stop), &current)) {
    case Freshness::kFresh:
      return {};
    case Freshness::kTimeout:
      return TooLargeVersion(version, current);
    case Freshness::kStopped:
      break;
  }
  return base::Status(kErrWaitStopped);
}

std::pair<WatchCache::ListResult, Error> WatchCache::WaitUntilFreshAndList(uint64_t version, std::stop_token stop) {
  ListResult out;
  if (Error err = WaitUntilFresh(version, stop)) return {std::move(out), err};
  // The version may have moved on since the wait ended. Holding mu_ keeps writers out, so the
  // items and the version reported with them belong together, and that version can be newer than
  // the one asked for.
  base::ReaderLock l(mu_);
  base::ReaderLock s(store_mu_);
  out.Items.reserve(store_.size());
  for (const auto& [k, v] : store_) out.Items.push_back({k, v.Object, v.Encodings});
  out.ResourceVersion = resource_version_;
  return {std::move(out), Error()};
}

std::pair<WatchCache::SharedListResult, Error> WatchCache::WaitUntilFreshAndListShared(uint64_t version,
                                                                                     std::string_view prefix,
                                                                                     const Selection& select,
                                                                                     std::stop_token stop) {
  SharedListResult out;
  if (Error err = WaitUntilFresh(version, stop)) return {std::move(out), err};
  // The prefix itself, a key too, sorts before the run below it.
  const auto [under, past] = RunBelow(prefix);
  const KeepFunc& keep = select.keep;
  auto take = [&](const Entry& e) {
    // With a `keep`, initialized_only is not looked at.
    if (keep ? keep(*e.Object, e.ObjAttrs.get()) : !(select.initialized_only && e.Uninitialized)) {
      // Through the encodings' count alone, which holds the object.
      out.Items.push_back(SharedObject::Of(e.Encodings));
      // The misfit also stays in Items; only the first one is noted.
      if (select.type != nullptr && e.Type != select.type && !out.Misfit.Object) out.Misfit = out.Items.back();
    }
  };
  base::ReaderLock l(mu_);
  base::ReaderLock s(store_mu_);
  // A prefix that already ends in '/' equals the start of the run, so a key of that name is met in
  // the walk and must not be taken here as well.
  if (under.size() > prefix.size()) {
    if (auto it = store_.find(std::string(prefix)); it != store_.end()) take(it->second);
  }
  for (AheadRun run(store_.lower_bound(under), store_.lower_bound(past), false, bool(keep)); !run.done(); run.Step()) {
    take(run.at()->second);
  }
  out.ResourceVersion = resource_version_;
  return {std::move(out), Error()};
}

std::pair<WatchCache::GetResult, Error> WatchCache::WaitUntilFreshAndGet(uint64_t version, const std::string& key,
                                                                         std::stop_token stop) {
  GetResult out;
  if (Error err = WaitUntilFresh(version, stop)) return {std::move(out), err};
  base::ReaderLock l(mu_);
  base::ReaderLock s(store_mu_);
  // Without the key Item stays empty and there is no error; the version is still filled in,
  // telling as of when the key was absent.
  if (auto it = store_.find(key); it != store_.end()) out.Item = StoredObject{key, it->second.Object, it->second.Encodings};
  out.ResourceVersion = resource_version_;
  return {std::move(out), Error()};
}

SharedObject WatchCache::Find(const std::string& key) const {
  base::ReaderLock s(store_mu_);
  auto it = store_.find(key);
  if (it == store_.end()) return {};
  return {it->second.Object, it->second.Encodings};
}

template <typename NameAt, typename RevisionAt>
std::vector<WatchCache::Held> WatchCache::HeldAtEach(std::string_view prefix, size_t n, NameAt name_at,
                                                     RevisionAt revision_at, const Selection& select) const {
  std::vector<Held> out(n);
  const auto [under, past] = RunBelow(prefix);
  const KeepFunc& keep = select.keep;
  base::ReaderLock s(store_mu_);
  // Both sides are in key order below one prefix: one pass over each. Names
  // out of order would only miss, and a missed item is decoded.
  AheadRun run(store_.lower_bound(under), store_.lower_bound(past), true, bool(keep));
  // Example: the cache holds a@5, b@6 and d@9, the storage listed b@6, c@7 and d@8. For b the run
  // steps past a and matches; for c it stops at d, a miss; for d the key matches but 9 is not 8, a
  // miss again. The run never goes back.
  for (size_t i = 0; i < n && !run.done(); ++i) {
    const std::string_view name = name_at(i);
    int order = 0;  // the cache's key below the prefix against the name
    while (!run.done() && (order = std::string_view(run.at()->first).substr(under.size()).compare(name)) < 0) {
      run.Step();
    }
    if (run.done()) break;
    const Entry& e = run.at()->second;
    if (order != 0 || e.Version != revision_at(i)) continue;
    const bool take = keep ? keep(*e.Object, e.ObjAttrs.get()) : !(select.initialized_only && e.Uninitialized);
    // Leaves AtRevision false, so the caller treats the item like one the cache lacks.
    if (take && select.type != nullptr && e.Type != select.type) continue;
    // AtRevision with a null Object means the item is known but left out by the selection, so it
    // needs no decoding.
    out[i].AtRevision = true;
    if (take) out[i].Object = SharedObject::Of(e.Encodings);
  }
  return out;
}

std::vector<WatchCache::Held> WatchCache::HeldAt(std::string_view prefix, const std::vector<StoredItem>& items,
                                                const Selection& select) const {
  return HeldAtEach(
      prefix, items.size(), [&items](size_t i) -> std::string_view { return items[i].Name; },
      [&items](size_t i) { return items[i].Revision; }, select);
}

std::vector<WatchCache::Held> WatchCache::HeldAt(std::string_view prefix, const StoredNames& items,
                                                const Selection& select) const {
  return HeldAtEach(
      prefix, items.size(), [&items](size_t i) { return items.Name(i); },
      [&items](size_t i) { return static_cast<uint64_t>(items.Revisions[i]); }, select);
}

std::pair<std::vector<EventPtr>, Error> WatchCache::EventsSinceLocked(uint64_t version, std::string_view prefix,
                                                                      const WatchFilterFunc* filter) const {
  std::vector<EventPtr> out;
  const int64_t size = end_index_ - start_index_;
  // Prefix and filter matter only for version 0; for other versions every newer event in the ring
  // is returned, whatever its key.
  if (version == 0) {
    base::ReaderLock s(store_mu_);
    // The keys under a prefix are one range of the ordered store.
    for (auto it = store_.lower_bound(std::string(prefix)); it != store_.end() && it->first.starts_with(prefix); ++it) {
      const auto& [k, v] = *it;
      if (filter && !(*filter)(k, *v.ObjAttrs)) continue;
      auto ev = std::make_shared<WatchCacheEvent>();
      ev->Type = std::string(watch::kAdded);
      ev->Object = v.Object;
      ev->ObjAttrs = v.ObjAttrs;
      ev->Key = k;
      // Stamped with the cache's version, not the object's own: the events together describe the
      // state at that version.
      ev->ResourceVersion = resource_version_;
      out.push_back(std::move(ev));
    }
    return {std::move(out), Error()};
  }
  auto slot = [&](int64_t i) REQUIRES_SHARED(mu_) -> const EventPtr& { return ring_[static_cast<size_t>((start_index_ + i) % capacity_)]; };
  // Until the ring drops an event, it holds every change after the list, so
  // any version from the list on is served; other writes of the store moving
  // the first event's version past the list's do not make it too old.
  const uint64_t oldest = start_index_ == 0 ? list_resource_version_ + 1
                          : size == 0       ? resource_version_ + 1
                                            : slot(0)->ResourceVersion;
  // If the oldest event is at 57, version 56 is served, as 57 is the next change, and 55 is
  // refused. The test for 0 keeps the unsigned subtraction from wrapping.
  if (oldest > 0 && version < oldest - 1) {
    return {{}, apierrors::ToError(apierrors::NewGone(
                    fmt::format("too old resource version: {} ({})", version, oldest - 1)))};
  }
  // The first event newer than the version, by bisection.
  int64_t lo = 0, hi = size;
  // Needs the ring's versions in ascending order. For 5, 7, 9 and version 7, mid 1 moves lo to 2,
  // mid 2 moves hi to 2, and only the event at 9 is returned.
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (slot(mid)->ResourceVersion > version) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  out.reserve(static_cast<size_t>(size - lo));
  for (int64_t i = lo; i < size; ++i) out.push_back(slot(i));
  return {std::move(out), Error()};
}

std::pair<std::vector<EventPtr>, Error> WatchCache::GetAllEventsSince(uint64_t version) const {
  base::ReaderLock l(mu_);
  return EventsSinceLocked(version);
}

void WatchCache::WithEventsSince(
    uint64_t version, std::string_view prefix, const WatchFilterFunc& filter,
    const std::function<void(std::vector<EventPtr>, uint64_t, const Error&)>& fn) const {
  base::ReaderLock l(mu_);
  auto [events, err] = EventsSinceLocked(version, prefix, filter ? &filter : nullptr);
  // On an error the events are empty and `fn` still runs. It must not call anything that takes mu_
  // for writing, such as SetOnEvent, which would wait for itself.
  fn(std::move(events), resource_version_, err);
}

void WatchCache::SetOnReplace(std::function<void()> fn) {
  base::WriterLock l(mu_);
  on_replace_ = std::move(fn);
}

void WatchCache::SetOnEvent(std::function<void(const EventPtr&)> fn) {
  // The write lock keeps the hook from being exchanged while an event is being processed.
  base::WriterLock l(mu_);
  on_event_ = std::move(fn);
}

}  // namespace unicorv::server::storage::cacher
