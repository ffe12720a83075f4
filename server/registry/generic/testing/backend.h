// The storages the registry tests run against, behind one small seam that
// lets a test look at stored TTLs and act between a list and what follows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/storage/interfaces.h"

namespace unicorv::server::registry::generic::testing {

namespace storage = ::unicorv::server::storage;

// kCachedHoard: the same store behind the watch cache.
enum class Backend { kMemory, kHoard, kCachedHoard };
std::vector<Backend> Backends();
std::string BackendName(Backend b);

class Env {
 public:
  virtual ~Env() = default;
  // Keys as the store makes them ("/group/resource/namespace/name").
  std::shared_ptr<storage::Interface> storage;
  base::Status started;
  // The TTL the backend keeps for a key (0: none).
  virtual uint64_t TTL(const std::string& key) = 0;
  // Runs `fn` once, right after the next List (or GuaranteedUpdate) of the
  // storage returned.
  void AfterNextList(std::function<void()> fn);
  void AfterNextUpdate(std::function<void()> fn);
  // How many GetToList calls (its waiting form) the storage took.
  int WaitingReadsToList() const;

  struct Hooks;

 protected:
  std::shared_ptr<Hooks> hooks_;
  // Wraps `inner` so that AfterNextList works.
  void Install(std::shared_ptr<storage::Interface> inner);
};

// For kHoard: a real embedded store on a temporary directory, reached through
// the backend factory's version-3 store under "/registry"; storage->nullptr
// when the store did not start (the reason in `started`).
std::unique_ptr<Env> NewEnv(Backend b);

}  // namespace unicorv::server::registry::generic::testing
