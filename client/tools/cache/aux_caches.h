// Three small stores on top of the indexed store:
// - MutationCache overlays objects a controller has just written itself on
//   an informer's store until the store holds the same or a newer version;
// - ExpirationCache is a store whose entries vanish after a time-to-live
//   (the node agent's timed caches are typed maps of their own);
// - UndeltaStore hands its whole content to a push function after every
//   change (the node agent's pod sources).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/tools/cache/store.h"
#include "machinery/util/cache/cache.h"

namespace unicorv::client::tools::cache {

inline constexpr base::ErrorKind kErrNoIndexer{base::Code::kFailedPrecondition,
                                               "no indexer has been provided to the mutation cache"};

class MutationCache {
 public:
  // `indexer` may be null (then ByIndex fails). With `include_adds`, writes
  // the backing store has not seen at all are returned too, until their
  // time-to-live ends.
  MutationCache(std::shared_ptr<const Store> backing, std::shared_ptr<const Indexer> indexer,
                base::clock::Duration ttl, bool include_adds,
                const base::clock::PassiveClock& clock = base::clock::RealClock::Get());

  base::Result<std::pair<Item, bool>> GetByKey(const std::string& key);
  base::Result<std::vector<Item>> ByIndex(const std::string& name, const std::string& value);
  // Remembers `obj` for the time-to-live unless a newer write is remembered.
  void Mutation(const Item& obj);

 private:
  Item Newer(const std::string& key, const Item& stored) REQUIRES(mu_);

  const std::shared_ptr<const Store> backing_;
  const std::shared_ptr<const Indexer> indexer_;
  const base::clock::Duration ttl_;
  const bool include_adds_;
  base::Mutex mu_;
  machinery::util::cache::LRUExpireCache<std::string, Item> writes_ GUARDED_BY(mu_);
};

// Store of 100 remembered writes whose resource versions compare as
// unsigned decimal integers.
std::unique_ptr<MutationCache> NewIntegerResourceVersionMutationCache(std::shared_ptr<const Store> backing,
                                                                      std::shared_ptr<const Indexer> indexer,
                                                                      base::clock::Duration ttl, bool include_adds);

// The resource version as a number (0 for none); a malformed one is an error.
base::Result<uint64_t> ObjectResourceVersion(const Item& obj);

class ExpirationCache final : public Store {
 public:
  // A ttl of 0 or below never expires. `clock` stamps and judges entries.
  ExpirationCache(KeyFunc key_func, base::clock::Duration ttl,
                  base::clock::Clock& clock = base::clock::RealClock::Get());

  base::Status Add(const Item& obj) override;
  base::Status Update(const Item& obj) override { return Add(obj); }
  base::Status Delete(const Item& obj) override;
  base::Result<std::pair<Item, bool>> Get(const Item& obj) const override;
  base::Result<std::pair<Item, bool>> GetByKey(const std::string& key) const override;
  std::vector<Item> List() const override;
  // Expired keys not read since are still listed.
  std::vector<std::string> ListKeys() const override;
  base::Status Replace(const std::vector<Item>& list, const std::string& resource_version) override;
  base::Status Resync() override { return base::OkStatus(); }

 private:
  struct Entry {
    Item obj;
    base::clock::Time stamp;
  };
  // Drops an expired entry as it is read.
  std::pair<Item, bool> GetOrExpire(const std::string& key) const;

  const KeyFunc key_func_;
  const base::clock::Duration ttl_;
  base::clock::Clock& clock_;
  mutable base::Mutex mu_;
  mutable std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

class UndeltaStore final : public Store {
 public:
  using PushFunc = std::function<void(const std::vector<Item>&)>;
  UndeltaStore(KeyFunc key_func, PushFunc push) : store_(NewStore(std::move(key_func))), push_(std::move(push)) {}

  base::Status Add(const Item& obj) override { return Then(store_->Add(obj)); }
  base::Status Update(const Item& obj) override { return Then(store_->Update(obj)); }
  base::Status Delete(const Item& obj) override { return Then(store_->Delete(obj)); }
  base::Status Replace(const std::vector<Item>& list, const std::string& rv) override {
    return Then(store_->Replace(list, rv));
  }
  base::Result<std::pair<Item, bool>> Get(const Item& obj) const override { return store_->Get(obj); }
  base::Result<std::pair<Item, bool>> GetByKey(const std::string& key) const override { return store_->GetByKey(key); }
  std::vector<Item> List() const override { return store_->List(); }
  std::vector<std::string> ListKeys() const override { return store_->ListKeys(); }
  base::Status Resync() override { return store_->Resync(); }

 private:
  // Pushes the whole content after a successful change, outside the store's lock.
  base::Status Then(base::Status s) {
    if (!s.ok()) return s;
    push_(store_->List());
    return s;
  }
  std::shared_ptr<Store> store_;
  PushFunc push_;
};

}  // namespace unicorv::client::tools::cache
