// Object keys and the thread-safe indexed store every informer keeps.
//
// Three layers: key functions map an item to its key; ThreadSafeStore is the
// key-addressed table with named secondary indexes, under one reader-writer
// lock; Store/Indexer (NewStore, NewIndexer) address it by object through a
// key function. Stores hold the very items they are given and never copy
// them.
//
// Thread safety: every Store, Indexer and ThreadSafeStore may be used from any
// number of threads. Index functions run under the write lock and must not
// call back into the store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/tools/cache/item.h"

namespace unicorv::client::tools::cache {

using KeyFunc = std::function<base::Result<std::string>(const Item&)>;

// "couldn't create key for object ...: <error>"; the kind is the key error's
// identity, the message names the object.
inline constexpr base::ErrorKind kErrKey{base::Code::kInvalidArgument, "couldn't create key for object"};
base::Status KeyError(const Item& obj, const base::Status& err);

// "namespace/name", or the bare name of a cluster-scoped object; an explicit
// key is its own key.
base::Result<std::string> MetaNamespaceKeyFunc(const Item& obj);
// A tombstone's key, otherwise MetaNamespaceKeyFunc.
base::Result<std::string> DeletionHandlingMetaNamespaceKeyFunc(const Item& obj);
struct NamespaceName {
  std::string ns;
  std::string name;
};
base::Result<NamespaceName> SplitMetaNamespaceKey(std::string_view key);

using IndexFunc = std::function<base::Result<std::vector<std::string>>(const Item&)>;
// Ordered by name so that index updates run in a fixed order.
using Indexers = std::map<std::string, IndexFunc>;
using Index = std::map<std::string, std::set<std::string>>;
using Indices = std::map<std::string, Index>;

inline constexpr char kNamespaceIndex[] = "namespace";
base::Result<std::vector<std::string>> MetaNamespaceIndexFunc(const Item& obj);

// The read side shared by every store, enough for the delta queue's view of
// its consumer's store.
class KeyListerGetter {
 public:
  virtual ~KeyListerGetter() = default;
  // The item and whether it exists.
  virtual base::Result<std::pair<Item, bool>> GetByKey(const std::string& key) const = 0;
  virtual std::vector<std::string> ListKeys() const = 0;
};

class Store : public KeyListerGetter {
 public:
  virtual base::Status Add(const Item& obj) = 0;
  virtual base::Status Update(const Item& obj) = 0;
  virtual base::Status Delete(const Item& obj) = 0;
  // The stored item with the same key as obj.
  virtual base::Result<std::pair<Item, bool>> Get(const Item& obj) const = 0;
  virtual std::vector<Item> List() const = 0;
  // The content becomes exactly `list`.
  virtual base::Status Replace(const std::vector<Item>& list, const std::string& resource_version) = 0;
  virtual base::Status Resync() = 0;
};

class Indexer : public Store {
 public:
  // Refused once an item is stored, or when a name is already taken.
  virtual base::Status AddIndexers(const Indexers& indexers) = 0;
  // The stored items sharing any value of index `name` with obj.
  virtual base::Result<std::vector<Item>> Index(const std::string& name, const Item& obj) const = 0;
  // In ascending key order.
  virtual base::Result<std::vector<Item>> ByIndex(const std::string& name, const std::string& value) const = 0;
  virtual base::Result<std::vector<std::string>> IndexKeys(const std::string& name, const std::string& value) const = 0;
  // Every value of the index, including values whose key set is now empty.
  virtual std::vector<std::string> ListIndexFuncValues(const std::string& name) const = 0;
  virtual Indexers GetIndexers() const = 0;
};

// The key-addressed table behind every Indexer.
class ThreadSafeStore {
 public:
  virtual ~ThreadSafeStore() = default;
  virtual void Add(const std::string& key, const Item& obj) = 0;
  virtual void Update(const std::string& key, const Item& obj) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual std::pair<Item, bool> Get(const std::string& key) const = 0;
  virtual std::vector<Item> List() const = 0;
  virtual std::vector<std::string> ListKeys() const = 0;
  virtual void Replace(std::map<std::string, Item> items, const std::string& resource_version) = 0;
  virtual base::Status AddIndexers(const Indexers& indexers) = 0;
  virtual base::Result<std::vector<Item>> Index(const std::string& name, const Item& obj) const = 0;
  virtual base::Result<std::vector<Item>> ByIndex(const std::string& name, const std::string& value) const = 0;
  virtual base::Result<std::vector<std::string>> IndexKeys(const std::string& name, const std::string& value) const = 0;
  virtual std::vector<std::string> ListIndexFuncValues(const std::string& name) const = 0;
  virtual Indexers GetIndexers() const = 0;
  virtual base::Status Resync() = 0;
};

// An index function's failure during a write is reported through HandleError
// (the item stays stored, the failing index misses it until it is written
// again); it never reaches the writer.
std::unique_ptr<ThreadSafeStore> NewThreadSafeStore(Indexers indexers, Indices indices);
std::shared_ptr<Store> NewStore(KeyFunc key_func);
std::shared_ptr<Indexer> NewIndexer(KeyFunc key_func, Indexers indexers);

}  // namespace unicorv::client::tools::cache
