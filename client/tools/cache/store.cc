/*
 * Derives string keys from items and keeps the items in an ordered table with secondary indexes. A
 * Cache turns each object into a key, outside any lock, and passes it to its ThreadSafeMap, which
 * holds one reader-writer lock for the whole operation. Each write changes the table and the
 * indexes under the same lock, so a reader sees both or neither. Indexes store keys, not items; an
 * index read collects keys first and then looks the items up. Methods ending in Locked expect the
 * caller to hold the lock.
 */
#include "base/mutex.h"
#include "client/tools/cache/store.h"
#include "client/tools/cache/upsert.h"

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings/quote.h"
#include "base/thread_annotations.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {

namespace meta = ::unicorv::machinery::api::meta;
using machinery::util::runtime::HandleError;

// The status carries kErrKey, so callers can test for it with base::Is whatever the key function's
// own error was; only that error's message is kept.
base::Status KeyError(const Item& obj, const base::Status& err) {
  return base::Status(kErrKey, fmt::format("couldn't create key for object {}: {}", obj.Describe(true), err.message()));
}

namespace {

// The metadata of a stored object. The accessor only reads here; it takes a
// mutable object because it also serves writers.
base::Result<const meta::metav1::ObjectMeta*> MetaOf(const Item& obj) {
  // The returned pointer points into this object, so it is good only while the item keeps the
  // object alive.
  const runtime::Object* o = obj.object();
  if (o == nullptr) return base::InvalidArgument("object has no meta: object does not implement the Object interfaces");
  auto m = meta::Accessor(const_cast<runtime::Object&>(*o));
  if (!m.ok()) return base::InvalidArgument("object has no meta: " + m.status().message());
  return static_cast<const meta::metav1::ObjectMeta*>(*m);
}

}  // namespace

base::Result<std::string> MetaNamespaceKeyFunc(const Item& obj) {
  // Checked before the metadata, so an item that is only a key can still address a stored object,
  // for example in Delete.
  if (const std::string* k = obj.explicit_key()) return *k;
  UNICORV_ASSIGN_OR_RETURN(auto m, MetaOf(obj));
  if (!m->Namespace.empty()) return m->Namespace + "/" + m->Name;
  return m->Name;
}

// The tombstone check comes first so that a deletion is filed under the key recorded in the
// tombstone, without reading the metadata of the state it wraps.
base::Result<std::string> DeletionHandlingMetaNamespaceKeyFunc(const Item& obj) {
  if (const auto* t = obj.tombstone()) return t->Key;
  return MetaNamespaceKeyFunc(obj);
}

// Counting the slashes decides the form: "node-a" gives an empty namespace, "ns/a" gives both
// parts, and "a/b/c" is refused. Empty parts are accepted, so "" and "/x" both succeed.
base::Result<NamespaceName> SplitMetaNamespaceKey(std::string_view key) {
  size_t slashes = std::count(key.begin(), key.end(), '/');
  if (slashes == 0) return NamespaceName{"", std::string(key)};
  if (slashes == 1) {
    size_t at = key.find('/');
    return NamespaceName{std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
  }
  return base::InvalidArgument("unexpected key format: " + base::strings::Quote(key));
}

// A cluster-scoped object is indexed under the empty string rather than left out of the index.
base::Result<std::vector<std::string>> MetaNamespaceIndexFunc(const Item& obj) {
  UNICORV_ASSIGN_OR_RETURN(auto m, MetaOf(obj));
  return std::vector<std::string>{m->Namespace};
}

namespace {

// An informer's table holds every object of its kind, and each event walks
// it and its index's key set: B-trees, whose nodes hold several keys each,
// so a walk reads a few nodes where a binary tree reads one a level.
using ItemTable = absl::btree_map<std::string, Item>;
using KeySet = absl::btree_set<std::string>;
using KeyIndex = std::map<std::string, KeySet>;  // an index value's keys
using KeyIndices = std::map<std::string, KeyIndex>;

// Converts the caller's std::set indexes to the B-tree form. The entry for a name is made before
// its values are copied, so an index without values still exists afterwards.
KeyIndices KeyIndicesOf(const Indices& indices) {
  KeyIndices out;
  for (const auto& [name, index] : indices) {
    KeyIndex& to = out[name];
    for (const auto& [value, keys] : index) to[value].insert(keys.begin(), keys.end());
  }
  return out;
}

// Invariant: after a write, an item's key is in the key set of each value its index functions gave
// for it. Index functions must answer the same for the same stored item, because removal calls
// them again to learn which sets to clean.
class ThreadSafeMap final : public ThreadSafeStore {
 public:
  ThreadSafeMap(Indexers indexers, const Indices& indices)
      : indexers_(std::move(indexers)), indices_(KeyIndicesOf(indices)) {}

  void Add(const std::string& key, const Item& obj) override { Update(key, obj); }

  // Adding and updating are one operation here: the key decides whether an item is replaced, and
  // the replaced one is dropped.
  void Update(const std::string& key, const Item& obj) override { (void)Upsert(key, obj); }

  // Update that answers the item it replaced, if any.
  std::pair<Item, bool> Upsert(const std::string& key, const Item& obj) {
    // The lock spans the lookup, the swap and the index update, so the answered item is exactly
    // the one this write replaced.
    base::WriterLock lock(mu_);
    // One walk of the table finds the key or where it goes.
    auto it = items_.lower_bound(key);
    if (it == items_.end() || it->first != key) {
      // The lower bound is the position where the key belongs, so it serves as the insertion hint
      // and saves a second walk.
      items_.emplace_hint(it, key, obj);
      UpdateIndicesLocked(nullptr, obj, key);
      return {Item(), false};
    }
    // The old item has to be kept, as the index functions need it to work out which key sets it
    // was in.
    Item old = std::exchange(it->second, obj);
    UpdateIndicesLocked(&old, obj, key);
    return {std::move(old), true};
  }

  void Delete(const std::string& key) override {
    base::WriterLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    // Must run before the erase: the index values are computed from the stored item, not from
    // whatever the caller passed to delete.
    DeleteFromIndicesLocked(it->second, key);
    items_.erase(it);
  }

  std::pair<Item, bool> Get(const std::string& key) const override {
    base::ReaderLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return {Item(), false};
    return {it->second, true};
  }

  // Items come out in ascending key order, copied into a vector so the caller can walk them
  // without the lock.
  std::vector<Item> List() const override {
    base::ReaderLock lock(mu_);
    std::vector<Item> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }

  std::vector<std::string> ListKeys() const override {
    base::ReaderLock lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(k);
    return out;
  }

  void Replace(std::map<std::string, Item> items, const std::string&) override {
    base::WriterLock lock(mu_);
    // The source map is already sorted and unique. Items are moved out of it, while its keys are
    // const and so are copied.
    items_ = ItemTable(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    // Rebuilding from nothing also drops values whose key sets had become empty, which single
    // writes leave behind.
    indices_.clear();
    for (const auto& [k, v] : items_) UpdateIndicesLocked(nullptr, v, k);
  }

  base::Status AddIndexers(const Indexers& indexers) override {
    base::WriterLock lock(mu_);
    // Only writes fill an index, so one added after items were stored would miss them.
    if (!items_.empty()) return base::FailedPrecondition("cannot add indexers to running index");
    std::vector<std::string> both;
    // All names are checked before one is added, so a conflict leaves the indexers as they were.
    for (const auto& [name, f] : indexers) {
      if (indexers_.count(name)) both.push_back(name + ":{}");
    }
    if (!both.empty()) return base::AlreadyExists(fmt::format("indexer conflict: map[{}]", fmt::join(both, " ")));
    for (const auto& [name, f] : indexers) indexers_[name] = f;
    return base::OkStatus();
  }

  base::Result<std::vector<Item>> Index(const std::string& name, const Item& obj) const override {
    base::ReaderLock lock(mu_);
    auto f = indexers_.find(name);
    if (f == indexers_.end()) return NoIndex(name);
    // Runs on the caller's object, which need not be stored; a failure goes back to the caller,
    // unlike a failure during a write.
    UNICORV_ASSIGN_OR_RETURN(auto values, f->second(obj));
    // A set merges the values' keys, so an item that shares two values with obj is returned once.
    KeySet keys;
    if (auto idx = indices_.find(name); idx != indices_.end()) {
      for (const auto& v : values) {
        if (auto set = idx->second.find(v); set != idx->second.end()) keys.insert(set->second.begin(), set->second.end());
      }
    }
    return ItemsOfLocked(keys);
  }

  base::Result<std::vector<Item>> ByIndex(const std::string& name, const std::string& value) const override {
    base::ReaderLock lock(mu_);
    // An unknown index name is an error, whereas an unknown value of a known index gives an empty
    // list.
    if (!indexers_.count(name)) return NoIndex(name);
    return ItemsOfLocked(KeySetLocked(name, value));
  }

  base::Result<std::vector<std::string>> IndexKeys(const std::string& name, const std::string& value) const override {
    base::ReaderLock lock(mu_);
    if (!indexers_.count(name)) return NoIndex(name);
    const auto& set = KeySetLocked(name, value);
    return std::vector<std::string>(set.begin(), set.end());
  }

  std::vector<std::string> ListIndexFuncValues(const std::string& name) const override {
    base::ReaderLock lock(mu_);
    std::vector<std::string> out;
    // Unlike ByIndex, this gives an empty list for an unknown name too. An index also has no entry
    // here until a value is first written to it.
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return out;
    out.reserve(idx->second.size());
    for (const auto& [v, keys] : idx->second) out.push_back(v);
    return out;
  }

  Indexers GetIndexers() const override {
    base::ReaderLock lock(mu_);
    return indexers_;
  }

  // The table has no source to synchronize with, so there is nothing to do.
  base::Status Resync() override { return base::OkStatus(); }

 private:
  static base::Status NoIndex(const std::string& name) {
    return base::NotFound(fmt::format("Index with name {} does not exist", name));
  }

  // Returns a reference into the index, valid only while the caller holds the lock. The static
  // empty set lets a miss return a reference as well.
  const KeySet& KeySetLocked(const std::string& name, const std::string& value) const REQUIRES_SHARED(mu_) {
    static const KeySet kNone;
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return kNone;
    auto set = idx->second.find(value);
    return set == idx->second.end() ? kNone : set->second;
  }

  std::vector<Item> ItemsOfLocked(const KeySet& keys) const REQUIRES_SHARED(mu_) {
    std::vector<Item> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
      // A key without an item is skipped, which can happen when the indices given at construction
      // name keys that are not in the table.
      if (auto it = items_.find(k); it != items_.end()) out.push_back(it->second);
    }
    return out;
  }

  // Brings every index in line with the new item; old is null when the key was not in the table.
  // Old values go out before new ones go in: for "x,y" becoming "y,z", the key leaves x and y and
  // then enters y and z. The other order would lose y.
  void UpdateIndicesLocked(const Item* old, const Item& obj, const std::string& key) REQUIRES(mu_) {
    for (const auto& [name, f] : indexers_) {
      auto values = f(obj);
      if (old != nullptr) {
        auto old_values = f(*old);
        // Most updates keep their index values: nothing to take out and
        // put back in the value's key set.
        if (values.ok() && old_values.ok() && *values == *old_values) continue;
        // Done even when the new values failed, so the item is not found under values of its
        // former state.
        if (old_values.ok()) EraseFromIndexLocked(name, *old_values, key);
      }
      if (!values.ok()) {
        // The item stays stored; only this index misses it.
        HandleError(values.status().WithContext(fmt::format("unable to index {} by {}", base::strings::Quote(key), name)));
        continue;
      }
      KeyIndex& index = indices_[name];
      for (const auto& v : *values) index[v].insert(key);
    }
  }

  // A value stays in the index when its last key goes, and so is still listed by
  // ListIndexFuncValues.
  void EraseFromIndexLocked(const std::string& name, const std::vector<std::string>& values, const std::string& key)
      REQUIRES(mu_) {
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return;
    for (const auto& v : values) {
      if (auto set = idx->second.find(v); set != idx->second.end()) set->second.erase(key);
    }
  }

  void DeleteFromIndicesLocked(const Item& obj, const std::string& key) REQUIRES(mu_) {
    for (const auto& [name, f] : indexers_) {
      auto values = f(obj);
      if (values.ok()) EraseFromIndexLocked(name, *values, key);
    }
  }

  // Mutable so that the const read methods can take it shared.
  mutable base::SharedMutex mu_;
  ItemTable items_ GUARDED_BY(mu_);
  Indexers indexers_ GUARDED_BY(mu_);
  KeyIndices indices_ GUARDED_BY(mu_);
};

// Adds the key function to the table. The key is computed before the table is entered, so a key
// failure changes nothing and the key function never runs under the lock.
class Cache final : public Indexer {
 public:
  Cache(KeyFunc key_func, Indexers indexers)
      : storage_(std::make_unique<ThreadSafeMap>(std::move(indexers), Indices{})), key_func_(std::move(key_func)) {}

  base::Status Add(const Item& obj) override {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    storage_->Add(key, obj);
    return base::OkStatus();
  }
  base::Status Update(const Item& obj) override {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    storage_->Update(key, obj);
    return base::OkStatus();
  }
  base::Status Delete(const Item& obj) override {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    storage_->Delete(key);
    return base::OkStatus();
  }
  base::Result<std::pair<Item, bool>> Get(const Item& obj) const override {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    return storage_->Get(key);
  }
  base::Result<std::pair<Item, bool>> Upsert(const Item& obj) {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    return storage_->Upsert(key, obj);
  }
  base::Result<std::pair<Item, bool>> GetByKey(const std::string& key) const override { return storage_->Get(key); }
  std::vector<Item> List() const override { return storage_->List(); }
  std::vector<std::string> ListKeys() const override { return storage_->ListKeys(); }
  base::Status Replace(const std::vector<Item>& list, const std::string& resource_version) override {
    // The new content is built aside, so an object without a key returns an error while the table
    // still has its old content.
    std::map<std::string, Item> items;
    for (const auto& obj : list) {
      UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
      // Assignment makes the last of several objects with one key win.
      items[key] = obj;
    }
    storage_->Replace(std::move(items), resource_version);
    return base::OkStatus();
  }
  base::Status Resync() override { return storage_->Resync(); }
  base::Status AddIndexers(const Indexers& indexers) override { return storage_->AddIndexers(indexers); }
  base::Result<std::vector<Item>> Index(const std::string& name, const Item& obj) const override {
    return storage_->Index(name, obj);
  }
  base::Result<std::vector<Item>> ByIndex(const std::string& name, const std::string& value) const override {
    return storage_->ByIndex(name, value);
  }
  base::Result<std::vector<std::string>> IndexKeys(const std::string& name, const std::string& value) const override {
    return storage_->IndexKeys(name, value);
  }
  std::vector<std::string> ListIndexFuncValues(const std::string& name) const override {
    return storage_->ListIndexFuncValues(name);
  }
  Indexers GetIndexers() const override { return storage_->GetIndexers(); }

 private:
  base::Result<std::string> KeyOf(const Item& obj) const {
    auto key = key_func_(obj);
    if (!key.ok()) return KeyError(obj, key.status());
    return key;
  }

  // Held as the concrete class because Upsert is not part of the ThreadSafeStore interface.
  std::unique_ptr<ThreadSafeMap> storage_;
  KeyFunc key_func_;
};

}  // namespace

std::unique_ptr<ThreadSafeStore> NewThreadSafeStore(Indexers indexers, Indices indices) {
  return std::make_unique<ThreadSafeMap>(std::move(indexers), std::move(indices));
}

// Stores obj and answers the item that was there before, with false when there was none.
base::Result<std::pair<Item, bool>> Upsert(Indexer& indexer, const Item& obj) {
  // A Cache does this under a single lock and computes the key once; other Indexers take the route
  // below through their public methods.
  if (auto* c = dynamic_cast<Cache*>(&indexer)) return c->Upsert(obj);
  UNICORV_ASSIGN_OR_RETURN(auto old, indexer.Get(obj));
  UNICORV_RETURN_IF_ERROR(old.second ? indexer.Update(obj) : indexer.Add(obj));
  return old;
}

// With no indexers, each write skips the index work.
std::shared_ptr<Store> NewStore(KeyFunc key_func) { return std::make_shared<Cache>(std::move(key_func), Indexers{}); }

std::shared_ptr<Indexer> NewIndexer(KeyFunc key_func, Indexers indexers) {
  return std::make_shared<Cache>(std::move(key_func), std::move(indexers));
}

}  // namespace unicorv::client::tools::cache
