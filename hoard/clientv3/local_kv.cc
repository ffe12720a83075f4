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

}  // namespace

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
