// What a connection's requests work out once and share: an authenticator's
// verified identity of the peer's certificates, kept by the authenticator's
// key. A connection's certificates never change, so the first request's
// work stands for every later one on it.
//
// Thread safety: every method may be called from any thread (the requests of
// one HTTP/2 connection run at once).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace unicorv::base::http {

class ConnMemo {
 public:
  std::shared_ptr<const void> Find(uint64_t key) const {
    base::MutexLock l(mu_);
    for (const auto& [k, v] : kept_) {
      if (k == key) return v;
    }
    return nullptr;
  }
  void Keep(uint64_t key, std::shared_ptr<const void> value) {
    base::MutexLock l(mu_);
    for (auto& [k, v] : kept_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    kept_.emplace_back(key, std::move(value));
  }

 private:
  mutable base::Mutex mu_;
  // One entry per authenticator of the server: a few.
  std::vector<std::pair<uint64_t, std::shared_ptr<const void>>> kept_ GUARDED_BY(mu_);
};

}  // namespace unicorv::base::http
