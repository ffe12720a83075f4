#include "server/endpoints/handlers/encoded_events.h"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <optional>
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

// Whom the cache's bytes are counted for: a name no user has (it begins
// with a NUL). Without the reserve: the cache holds no more than one user
// holding a lot may, so it takes neither the room kept for users holding
// little nor the administrators' and components'.
const base::ShareOwner& CacheOwner() {
  static const auto* o = new base::ShareOwner{std::string("\0encoded watch events", 21), false};
  return *o;
}

class Cache {
 public:
  static Cache& Get() {
    static auto* c = new Cache();  // never destroyed: sinks may write at exit
    return *c;
  }

  std::shared_ptr<const std::string> Envelope(const watch::Event& ev, const internal::SinkEncoding& enc)
      EXCLUDES(mu_) {
    if (!ev.object || ev.object->empty()) return EncodeNow(ev, enc);
    auto link = enc.namer->GenerateLink(enc.info, *ev.object);
    // An entry knows its object through a weak reference, so an object
    // freed and another made at its address never meets the old bytes.
    std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", enc.form, ev.type, link.ok() ? *link : std::string(),
                                  static_cast<const void*>(ev.object.get()));
    {
      base::MutexLock l(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        if (it->second.object.lock() == ev.object) {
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
    if (n > kEntryBytes || entries_.contains(key)) return envelope;
    const auto now = Now();
    while (!order_.empty()) {
      auto oldest = entries_.find(order_.front());
      if (entries_.size() < kEntries && bytes_ + n <= kEntryBytes && now - oldest->second.used < kUnused) break;
      DropLocked(oldest);
    }
    // Kept only where the budget has room for it.
    if (charge_ && charge_->TryTake(n) != base::Shares::Met::kNone) return envelope;
    auto pos = order_.insert(order_.end(), key);
    entries_.emplace(std::move(key), Entry{ev.object, envelope, now, pos});
    bytes_ += n;
    ArmLocked(kUnused);
    return envelope;
  }

  void CountIn(std::shared_ptr<base::http::AnswerBudget> budget) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (!order_.empty()) DropLocked(entries_.find(order_.front()));
    charge_.reset();
    if (budget) charge_.emplace(std::move(budget), CacheOwner());
  }

 private:
  struct Entry {
    std::weak_ptr<runtime::Object> object;
    std::shared_ptr<const std::string> envelope;
    base::clock::SteadyTime used;
    std::list<std::string>::iterator pos;  // in order_
  };
  using Entries = std::unordered_map<std::string, Entry>;

  static base::clock::SteadyTime Now() { return base::clock::RealClock::Get().SteadyNow(); }

  static std::shared_ptr<const std::string> EncodeNow(const watch::Event& ev, const internal::SinkEncoding& enc) {
    std::string object_buf;
    auto envelope = std::make_shared<std::string>();
    if (!internal::EncodeEvent(ev, enc.info, *enc.namer, *enc.embedded, *enc.encoder, &object_buf, envelope.get())) {
      return nullptr;
    }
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
      auto oldest = entries_.find(order_.front());
      if (now - oldest->second.used < kUnused) {
        ArmLocked(std::chrono::duration_cast<base::clock::Duration>(oldest->second.used + kUnused - now));
        return;
      }
      DropLocked(oldest);
    }
  }

  base::Mutex mu_;
  Entries entries_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);  // least recently used first
  size_t bytes_ GUARDED_BY(mu_) = 0;              // of the entries' envelopes
  std::optional<base::http::AnswerBudget::Charge> charge_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  std::atomic<bool> armed_{false};
};

}  // namespace

void CountEncodedEventsIn(std::shared_ptr<base::http::AnswerBudget> budget) { Cache::Get().CountIn(std::move(budget)); }

namespace internal {

std::shared_ptr<const std::string> SharedEnvelope(const watch::Event& ev, const SinkEncoding& enc) {
  return Cache::Get().Envelope(ev, enc);
}

}  // namespace internal

}  // namespace unicorv::server::endpoints::handlers
