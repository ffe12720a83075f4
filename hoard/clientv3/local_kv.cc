#include "hoard/clientv3/local_kv.h"

#include <map>

#include "base/mutex.h"

namespace unicorv::hoard::clientv3 {

namespace {

struct Registry {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<LocalKV>> by_url GUARDED_BY(mu);
};

Registry& Members() {
  // Kept for the process: clients may look while statics are destroyed.
  static auto* r = new Registry;
  return *r;
}

// Generations for every route of the process: a route made where another
// was never sees that one's generation in a thread's memo.
std::atomic<uint64_t> next_gen{1};

struct Memo {
  uint64_t gen = 0;
  std::shared_ptr<LocalKV> kv;
};

}  // namespace

LocalRoute::LocalRoute() : gen_(next_gen.fetch_add(1, std::memory_order_relaxed)) {}

void LocalRoute::Set(std::shared_ptr<LocalKV> kv) {
  kv_.store(std::move(kv), std::memory_order_release);
  gen_.store(next_gen.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

std::shared_ptr<LocalKV> LocalRoute::Get() const {
  thread_local Memo memo;
  const uint64_t gen = gen_.load(std::memory_order_acquire);
  if (memo.gen != gen) {
    // Read after the generation: a Set in between leaves the newer member
    // under the older generation, which the next call reads again.
    memo.kv = kv_.load(std::memory_order_acquire);
    memo.gen = gen;
  }
  return memo.kv;
}

void RegisterLocalKV(const std::vector<std::string>& urls, std::shared_ptr<LocalKV> kv) {
  Registry& r = Members();
  base::MutexLock lock(r.mu);
  for (const auto& u : urls) {
    if (kv) {
      r.by_url[u] = kv;
    } else {
      r.by_url.erase(u);
    }
  }
}

std::shared_ptr<LocalKV> FindLocalKV(const std::vector<std::string>& endpoints) {
  if (endpoints.size() != 1) return nullptr;
  Registry& r = Members();
  base::MutexLock lock(r.mu);
  auto it = r.by_url.find(endpoints[0]);
  return it == r.by_url.end() ? nullptr : it->second;
}

}  // namespace unicorv::hoard::clientv3
