#include "server/endpoints/handlers/encoded_events.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/thread_annotations.h"

namespace unicorv::server::endpoints::handlers {

namespace watch = machinery::watch;

namespace {

// Entries kept, and their bytes: large objects (900 KB config maps) are kept
// only up to the bytes, so the cache never holds more than a few of them.
constexpr size_t kEntries = 1024;
constexpr size_t kEntryBytes = 64 << 20;
// Long enough for one change to reach every watch, and for the watches of
// a burst to begin; a watch that waited longer encodes its events again.
constexpr auto kUnused = std::chrono::seconds(10);
// The most of an encoding buffer a thread keeps between events.
constexpr size_t kKeptObjectBuffer = 64 << 10;

// Whom the cache's bytes are counted for: a name no user has (it begins
// with a NUL). Without the reserve: the cache holds no more than one user
// holding a lot may, so it takes neither the room kept for users holding
// little nor the administrators' and components'.
const base::ShareOwner& CacheOwner() {
  static const auto* o = new base::ShareOwner{std::string("\0encoded watch events", 21), false};
  return *o;
}

// An entry's key: the watcher's form, the event's type and its object (by
// address; the entry's weak reference tells a freed object from a new one
// at the same address).
struct Key {
  std::string form, type;
  const runtime::Object* object = nullptr;
  size_t hash = 0;
};
struct KeyView {
  std::string_view form, type;
  const runtime::Object* object;
  size_t hash;
};

size_t HashOf(const internal::EventForm& form, std::string_view type, const runtime::Object* object) {
  size_t h = form.hash ^ (std::hash<std::string_view>()(type) + 0x9e3779b97f4a7c15ULL + (form.hash << 6));
  return h ^ (std::hash<const void*>()(object) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

struct KeyHash {
  using is_transparent = void;
  size_t operator()(const Key& k) const { return k.hash; }
  size_t operator()(const KeyView& k) const { return k.hash; }
};
struct KeyEq {
  using is_transparent = void;
  static KeyView View(const Key& k) { return {k.form, k.type, k.object, k.hash}; }
  static KeyView View(const KeyView& k) { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const KeyView x = View(a), y = View(b);
    return x.hash == y.hash && x.object == y.object && x.type == y.type && x.form == y.form;
  }
};

// The same object: `w` shares `p`'s allocation (which it keeps from being
// reused while it lives) and address.
bool Same(const std::weak_ptr<runtime::Object>& w, const std::shared_ptr<runtime::Object>& p) {
  return !w.owner_before(p) && !p.owner_before(w);
}

// The envelopes this thread handed out last. Weak: the cache's entries own
// the bytes (and count them), so what goes from the cache is gone here too.
class Recent {
 public:
  std::shared_ptr<const std::string> Find(const watch::Event& ev, const internal::EventForm& form) {
    const Slot* s = Of(ev, form);
    return s ? s->envelope.lock() : nullptr;
  }

  // The slot of the same event and form is renewed (its envelope may have
  // gone): a second slot behind it would never be found.
  void Put(const watch::Event& ev, const internal::EventForm& form,
           const std::shared_ptr<const std::string>& envelope) {
    if (Slot* same = Of(ev, form)) {
      same->envelope = envelope;
      return;
    }
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    s.object_at = ev.object.get();
    s.object = ev.object;
    s.hash = form.hash;
    s.form_id = FormId(form);
    s.form.assign(form.key);
    s.type.assign(ev.type);
    s.envelope = envelope;
  }

 private:
  struct Slot {
    const runtime::Object* object_at = nullptr;
    std::weak_ptr<runtime::Object> object;
    size_t hash = 0;
    // The form's count of watchers, which every live watcher of the form
    // shares: the same count is the same form, told without comparing the
    // keys (the weak reference keeps its address from being reused).
    std::weak_ptr<const void> form_id;
    std::string form, type;
    std::weak_ptr<const std::string> envelope;
  };
  // Taken in turn: a loop drains each of its watches over the same run of
  // events, so the slots hold a run as long as a watch's queue is likely
  // to be (a run longer than the slots finds none of its first events).
  std::array<Slot, 64> slots_;

  // Newest first: the watches a loop drains one after another ask for the
  // event the first of them put, so the look-up mostly ends at once.
  Slot* Of(const watch::Event& ev, const internal::EventForm& form);
  // Whether a slot's form is `form` (made after the form's watchers).
  static bool SameForm(const Slot& s, const internal::EventForm& form);
  static std::weak_ptr<const void> FormId(const internal::EventForm& form);
  size_t next_ = 0;
};

class Cache {
 public:
  static Cache& Get() {
    static auto* c = new Cache();  // never destroyed: sinks may write at exit
    return *c;
  }

  std::shared_ptr<const std::string> Envelope(const watch::Event& ev, const internal::SinkEncoding& enc,
                                              const internal::EventForm& form) EXCLUDES(mu_) {
    // A watcher alone in its form would only ever find its own bytes:
    // neither the thread's last envelopes nor the cache are asked. One
    // joining it meanwhile at worst encodes an event once more.
    if (!ev.object || ev.object->empty() || form.Alone()) return EncodeNow(ev, enc);
    thread_local Recent recent;
    if (auto envelope = recent.Find(ev, form)) return envelope;
    locked_lookups_.fetch_add(1, std::memory_order_relaxed);
    auto envelope = Shared(ev, enc, form);
    if (envelope) recent.Put(ev, form, envelope);
    return envelope;
  }

  size_t LockedLookups() const { return locked_lookups_.load(std::memory_order_relaxed); }

  void CountIn(std::shared_ptr<base::http::AnswerBudget> budget) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (!order_.empty()) DropLocked(Oldest());
    charge_.reset();
    if (budget) charge_.emplace(std::move(budget), CacheOwner());
  }

 private:
  struct Entry {
    std::weak_ptr<runtime::Object> object;
    std::shared_ptr<const std::string> envelope;
    // Named in the key by address: kept, so no other takes that address.
    std::shared_ptr<const ScopeNamer> namer;
    base::clock::SteadyTime used;
    std::list<const Key*>::iterator pos;  // in order_
  };
  using Entries = std::unordered_map<Key, Entry, KeyHash, KeyEq>;

  // From the cache, or encoded and kept there.
  std::shared_ptr<const std::string> Shared(const watch::Event& ev, const internal::SinkEncoding& enc,
                                            const internal::EventForm& form) EXCLUDES(mu_) {
    const KeyView key{form.key, ev.type, ev.object.get(), HashOf(form, ev.type, ev.object.get())};
    {
      base::MutexLock l(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        if (Same(it->second.object, ev.object)) {
          it->second.used = Now();
          order_.splice(order_.end(), order_, it->second.pos);
          return it->second.envelope;
        }
        DropLocked(it);
      }
    }
    auto envelope = EncodeNow(ev, enc);
    if (!envelope) return nullptr;
    const size_t n = envelope->size();
    base::MutexLock l(mu_);
    if (n > kEntryBytes) return envelope;
    // Another thread kept the same meanwhile: its bytes are the ones each
    // thread's last envelopes name (these go once this write has them).
    if (auto it = entries_.find(key); it != entries_.end()) {
      return Same(it->second.object, ev.object) ? it->second.envelope : envelope;
    }
    const auto now = Now();
    while (!order_.empty()) {
      auto oldest = Oldest();
      if (entries_.size() < kEntries && bytes_ + n <= kEntryBytes && now - oldest->second.used < kUnused) break;
      DropLocked(oldest);
    }
    // Kept only where the budget has room for it.
    if (charge_ && charge_->TryTake(n) != base::Shares::Met::kNone) return envelope;
    auto [it, added] = entries_.emplace(Key{std::string(key.form), std::string(key.type), key.object, key.hash},
                                        Entry{ev.object, envelope, enc.namer, now, {}});
    it->second.pos = order_.insert(order_.end(), &it->first);
    bytes_ += n;
    ArmLocked(kUnused);
    return envelope;
  }

  Entries::iterator Oldest() REQUIRES(mu_) { return entries_.find(KeyEq::View(*order_.front())); }

  static base::clock::SteadyTime Now() { return base::clock::RealClock::Get().SteadyNow(); }

  static std::shared_ptr<const std::string> EncodeNow(const watch::Event& ev, const internal::SinkEncoding& enc) {
    // The object's own encoding is copied into the envelope: its buffer is
    // the thread's, kept from one event to the next unless a large object
    // grew it.
    thread_local std::string object_buf;
    auto envelope = std::make_shared<std::string>();
    const bool ok =
        internal::EncodeEvent(ev, enc.info, *enc.namer, *enc.embedded, *enc.encoder, &object_buf, envelope.get());
    if (object_buf.capacity() > kKeptObjectBuffer) std::string().swap(object_buf);
    if (!ok) return nullptr;
    return envelope;
  }

  void DropLocked(Entries::iterator it) REQUIRES(mu_) {
    const size_t n = it->second.envelope->size();
    bytes_ -= n;
    if (charge_) charge_->Give(n);
    order_.erase(it->second.pos);
    entries_.erase(it);
  }

  // Entries unused for kUnused go even when nothing new comes.
  void ArmLocked(base::clock::Duration after) REQUIRES(mu_) {
    if (armed_.exchange(true)) return;
    if (timer_) {
      timer_->Reset(after);
      return;
    }
    timer_ = base::clock::RealClock::Get().AfterFunc(after, [this] {
      // Under the clock's lock: only hands over. A refused sweep leaves
      // the next entry kept to arm the timer again.
      armed_.store(false);
      (void)base::DeliveryPool().TrySubmit([this] { Sweep(); });
    });
  }

  void Sweep() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    const auto now = Now();
    while (!order_.empty()) {
      auto oldest = Oldest();
      if (now - oldest->second.used < kUnused) {
        ArmLocked(std::chrono::duration_cast<base::clock::Duration>(oldest->second.used + kUnused - now));
        return;
      }
      DropLocked(oldest);
    }
  }

  base::Mutex mu_;
  Entries entries_ GUARDED_BY(mu_);
  std::list<const Key*> order_ GUARDED_BY(mu_);  // entries_' keys, least recently used first
  size_t bytes_ GUARDED_BY(mu_) = 0;              // of the entries' envelopes
  std::optional<base::http::AnswerBudget::Charge> charge_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  std::atomic<bool> armed_{false};
  std::atomic<size_t> locked_lookups_{0};
};

// How many watchers of each form live now, by the form's key. An entry goes
// with the last watcher of its form.
class FormWatchers {
 public:
  struct Count {
    std::atomic<size_t> n{0};
    std::string key;
    ~Count() { FormWatchers::Get().Forget(key); }
  };

  static FormWatchers& Get() {
    static auto* f = new FormWatchers();  // never destroyed: sinks may end at exit
    return *f;
  }

  std::shared_ptr<Count> Join(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    auto& slot = counts_[key];
    auto count = slot.lock();
    if (!count) {
      count = std::make_shared<Count>();
      count->key = key;
      slot = count;
    }
    count->n.fetch_add(1, std::memory_order_relaxed);
    return count;
  }

 private:
  // Runs as the last watcher of `key` goes (never under mu_: a Join holding
  // it only makes a count, never lets one go). A later Join may have put a
  // count of its own in the slot already.
  void Forget(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && it->second.expired()) counts_.erase(it);
  }

  base::Mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Count>> counts_ GUARDED_BY(mu_);
};

}  // namespace

// One watcher's place in its form's count.
struct internal::EventForm::Watcher {
  explicit Watcher(std::shared_ptr<FormWatchers::Count> c) : count(std::move(c)) {}
  ~Watcher() { count->n.fetch_sub(1, std::memory_order_relaxed); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  const std::shared_ptr<FormWatchers::Count> count;
};

namespace {

std::weak_ptr<const void> Recent::FormId(const internal::EventForm& form) {
  if (!form.watcher) return {};
  return form.watcher->count;
}

bool Recent::SameForm(const Slot& s, const internal::EventForm& form) {
  if (!form.watcher) return s.form == form.key;
  // By the count's owner, taking no reference: the count is every
  // thread's, and its reference count one line they would all write.
  const auto& id = form.watcher->count;
  return !s.form_id.owner_before(id) && !id.owner_before(s.form_id);
}

Recent::Slot* Recent::Of(const watch::Event& ev, const internal::EventForm& form) {
  for (size_t k = 1; k <= slots_.size(); ++k) {
    Slot& s = slots_[(next_ + slots_.size() - k) % slots_.size()];
    if (s.object_at == ev.object.get() && s.hash == form.hash && s.type == ev.type && SameForm(s, form) &&
        Same(s.object, ev.object)) {
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

bool internal::EventForm::Alone() const {
  return watcher != nullptr && watcher->count->n.load(std::memory_order_relaxed) <= 1;
}

void CountEncodedEventsIn(std::shared_ptr<base::http::AnswerBudget> budget) { Cache::Get().CountIn(std::move(budget)); }

namespace internal {

EventForm FormOf(const SinkEncoding& enc) {
  EventForm f;
  f.key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", enc.form, static_cast<const void*>(enc.namer.get()),
                      enc.info.Resource, enc.info.Namespace, enc.info.Name);
  f.hash = std::hash<std::string>()(f.key);
  f.watcher = std::make_shared<const EventForm::Watcher>(FormWatchers::Get().Join(f.key));
  return f;
}

size_t SharedLookups() { return Cache::Get().LockedLookups(); }

std::shared_ptr<const std::string> SharedEnvelope(const watch::Event& ev, const SinkEncoding& enc,
                                                  const EventForm& form) {
  return Cache::Get().Envelope(ev, enc, form);
}

}  // namespace internal

}  // namespace unicorv::server::endpoints::handlers
