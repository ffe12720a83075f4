#include "base/lookup.h"

#include <atomic>

#include "base/mutex.h"
#include "base/worker_pool.h"

namespace unicorv::base {
namespace {

std::atomic<LookupFunc> lookup_func{&::getaddrinfo};

// Lookups wait on the network, not on a core: threads enough for ten
// owners' shares and the process's reserve; past them the process's own
// queue, the others are refused.
constexpr size_t kLookupThreads = 64;

WorkerPool& Lookups() {
  static ProcessPool pool({.name = "lookups", .max_threads = kLookupThreads, .max_queue = 4096});
  return pool.Get();
}

const std::shared_ptr<Shares>& LookupPlaces() {
  static const auto* places = new std::shared_ptr<Shares>(Shares::New(LookupShareBounds()));
  return *places;
}

const ShareOwner kProcess{.name = "", .reserved = true};
thread_local const ShareOwner* current_owner = nullptr;

// A place on the lookups' threads for this thread's owner; an empty
// charge when there is none.
std::shared_ptr<Shares::Charge> TakePlace() {
  const ShareOwner& owner = current_owner ? *current_owner : kProcess;
  auto place = std::make_shared<Shares::Charge>(LookupPlaces(), owner);
  if (place->TryTake(1) == Shares::Met::kNone) return place;
  if (!owner.reserved) return nullptr;
  place->Force(1);  // counted, so the others see the whole taken; it queues
  return place;
}

// getaddrinfo on a lookup thread, its place given back before the caller
// hears of it.
int LookupHolding(Shares::Charge& place, const std::string& host, const std::string& port, const addrinfo& hints,
                  addrinfo** found) {
  int rc = lookup_func.load()(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, found);
  place.Give(1);
  return rc;
}

// What a lookup and its caller share; whoever is last frees the list.
struct Pending {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* res GUARDED_BY(mu) = nullptr;
};

}  // namespace

ShareBounds LookupShareBounds() {
  // The process's own lookups hold the reserve as one owner.
  return ShareBounds::FairPool(kLookupThreads);
}

LookupOwnerScope::LookupOwnerScope(ShareOwner owner) : owner_(std::move(owner)), outer_(current_owner) {
  current_owner = &owner_;
}

LookupOwnerScope::~LookupOwnerScope() { current_owner = outer_; }

const char* LookupResult::error() const {
  if (rc == kTimedOut) return "i/o timeout";
  return ::gai_strerror(rc);
}

void SetLookupFuncForTest(LookupFunc f) { lookup_func.store(f ? f : &::getaddrinfo); }

LookupResult Lookup(const std::string& host, const std::string& port, const addrinfo& hints,
                    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const char* h = host.empty() ? nullptr : host.c_str();
  const char* p = port.empty() ? nullptr : port.c_str();
  LookupResult out;
  addrinfo* res = nullptr;
  if (!h || (hints.ai_flags & AI_NUMERICHOST)) {
    out.rc = ::getaddrinfo(h, p, &hints, &res);
    out.list.reset(res);
    return out;
  }
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if ((out.rc = ::getaddrinfo(h, p, &numeric, &res)) != EAI_NONAME) {
    out.list.reset(res);
    return out;
  }
  auto place = TakePlace();
  if (!place) {
    out.rc = EAI_AGAIN;
    return out;
  }
  auto pending = std::make_shared<Pending>();
  bool queued = Lookups().TrySubmit([place, pending, host, port, hints] {
    addrinfo* found = nullptr;
    int rc = LookupHolding(*place, host, port, hints, &found);
    base::MutexLock lock(pending->mu);
    if (pending->abandoned) {
      if (rc == 0) ::freeaddrinfo(found);
      return;
    }
    pending->done = true;
    pending->rc = rc;
    pending->res = rc == 0 ? found : nullptr;
    pending->cv.NotifyAll();
  });
  if (!queued) {
    out.rc = EAI_AGAIN;
    return out;
  }
  base::MutexLock lock(pending->mu);
  auto done = [&]() REQUIRES(pending->mu) { return pending->done; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    pending->cv.Wait(lock, stop, done);
  } else {
    pending->cv.WaitUntil(lock, stop, deadline, done);
  }
  if (!pending->done) {
    pending->abandoned = true;
    out.rc = stop.stop_requested() ? EAI_CANCELED : LookupResult::kTimedOut;
    return out;
  }
  out.rc = pending->rc;
  out.list.reset(pending->res);
  pending->res = nullptr;
  return out;
}

void LookupThen(const std::string& host, const std::string& port, const addrinfo& hints,
                std::function<void(LookupResult)> done) {
  const char* h = host.empty() ? nullptr : host.c_str();
  const char* p = port.empty() ? nullptr : port.c_str();
  LookupResult out;
  addrinfo* res = nullptr;
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (!h || (out.rc = ::getaddrinfo(h, p, &numeric, &res)) != EAI_NONAME) {
    if (!h) out.rc = ::getaddrinfo(h, p, &hints, &res);
    out.list.reset(res);
    return done(std::move(out));
  }
  if (hints.ai_flags & AI_NUMERICHOST) return done(std::move(out));
  auto task = std::make_shared<std::function<void(LookupResult)>>(std::move(done));
  auto place = TakePlace();
  if (place && Lookups().TrySubmit([place, task, host, port, hints] {
        LookupResult found;
        addrinfo* list = nullptr;
        found.rc = LookupHolding(*place, host, port, hints, &list);
        if (found.rc == 0) found.list.reset(list);
        (*task)(std::move(found));
      })) {
    return;
  }
  out.rc = EAI_AGAIN;
  (*task)(std::move(out));
}

}  // namespace unicorv::base
