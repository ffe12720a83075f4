#include "base/lookup.h"

#include <atomic>

#include "base/mutex.h"
#include "base/worker_pool.h"

namespace unicorv::base {
namespace {

std::atomic<LookupFunc> lookup_func{&::getaddrinfo};

// Lookups wait on the network, not on a core: a few at once is what a
// node's dials and probes need; past them they queue.
WorkerPool& Lookups() {
  static ProcessPool pool({.name = "lookups", .max_threads = 8, .max_queue = 4096});
  return pool.Get();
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
  auto pending = std::make_shared<Pending>();
  bool queued = Lookups().TrySubmit([pending, host, port, hints] {
    addrinfo* found = nullptr;
    int rc = lookup_func.load()(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found);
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
  if (Lookups().TrySubmit([task, host, port, hints] {
        LookupResult found;
        addrinfo* list = nullptr;
        found.rc = lookup_func.load()(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
        if (found.rc == 0) found.list.reset(list);
        (*task)(std::move(found));
      })) {
    return;
  }
  out.rc = EAI_AGAIN;
  (*task)(std::move(out));
}

}  // namespace unicorv::base
