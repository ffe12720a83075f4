// A storage that keeps objects in memory, for tests of the layers above the
// storage contract that want to steer a fault or look at the stored state.
// Revisions count every write; watches replay the history they ask for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "server/storage/interfaces.h"
#include "server/storage/known_revision.h"

namespace unicorv::server::registry::generic::testing {

namespace storage = ::unicorv::server::storage;
namespace runtime = ::unicorv::machinery::runtime;

class MemoryStorage final : public storage::Interface, public storage::KnownRevisionGetter {
 public:
  MemoryStorage();
  ~MemoryStorage() override;

  const storage::Versioner& Versioner() const override;
  storage::Error Create(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& obj,
                        const runtime::ObjectPtr& out, uint64_t ttl) override;
  storage::Error Delete(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                        const storage::Preconditions* preconditions) override;
  storage::Error Get(const storage::Context& ctx, const std::string& key, const std::string& resource_version,
                     const runtime::ObjectPtr& out, bool ignore_not_found) override;
  storage::Error GetUnlessRevision(const storage::Context& ctx, const std::string& key, uint64_t known,
                                   const std::function<runtime::ObjectPtr()>& make, runtime::ObjectPtr* out,
                                   bool* same) override;
  storage::Error GetToList(const storage::Context& ctx, const std::string& key, const std::string& resource_version,
                           const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) override;
  storage::Error List(const storage::Context& ctx, const std::string& key, const std::string& resource_version,
                      const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) override;
  storage::Error GuaranteedUpdate(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                                  bool ignore_not_found, const storage::Preconditions* preconditions,
                                  const storage::UpdateFunc& try_update,
                                  const runtime::ObjectPtr& suggestion) override;
  std::pair<storage::WatchPtr, storage::Error> Watch(const storage::Context& ctx, const std::string& key,
                                                     const std::string& resource_version,
                                                     const storage::SelectionPredicate& pred) override;
  std::pair<storage::WatchPtr, storage::Error> WatchList(const storage::Context& ctx, const std::string& key,
                                                         const std::string& resource_version,
                                                         const storage::SelectionPredicate& pred) override;

  // Fault injection: the next n calls of any operation fail with `err`.
  void FailNext(int n, storage::Error err);
  // Runs before each write of GuaranteedUpdate commits, outside the lock (to
  // interleave a competing write).
  void BeforeCommit(std::function<void()> hook);
  // While held, watches get no events (a watch cache falls behind the
  // storage); the release sends what was held back, in order.
  void HoldEvents(bool hold);
  // When set, GuaranteedUpdate starts from the suggestion it is given, as the
  // version-3 store does: an out-of-date one costs a failed commit (or, when
  // the update function refuses it, a read) and the loop goes on from the
  // stored state.
  void StartFromSuggestions(bool on);
  // The stored TTL of a key (0 when none or missing).
  uint64_t TTL(const std::string& key);
  size_t Size();

  struct Entry {
    runtime::Object obj;
    uint64_t rev = 0;
    uint64_t ttl = 0;
  };
  struct HistoryEvent {
    uint64_t rev;
    std::string type;
    std::string key;
    runtime::Object obj;  // with its version
  };
  class MemWatch;

 private:
  storage::Error Injected();
  std::pair<storage::WatchPtr, storage::Error> StartWatch(const std::string& key, bool recursive,
                                                          const std::string& resource_version,
                                                          const storage::SelectionPredicate& pred);
  void Publish(const std::string& type, const std::string& key, const runtime::Object& obj) REQUIRES(mu_);

  base::Mutex mu_;
  std::map<std::string, Entry> data_ GUARDED_BY(mu_);
  uint64_t rev_ GUARDED_BY(mu_) = 1;
  std::vector<HistoryEvent> history_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<MemWatch>> watches_ GUARDED_BY(mu_);
  int fail_n_ GUARDED_BY(mu_) = 0;
  bool hold_ GUARDED_BY(mu_) = false;
  bool from_suggestions_ GUARDED_BY(mu_) = false;
  std::vector<HistoryEvent> held_ GUARDED_BY(mu_);
  storage::Error fail_err_ GUARDED_BY(mu_);
  std::function<void()> before_commit_ GUARDED_BY(mu_);
};

}  // namespace unicorv::server::registry::generic::testing
