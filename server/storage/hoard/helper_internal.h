// The version-2 helper's record, shared by its operations (helper.cc) and
// its watcher (watcher.cc). Not for other users.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "hoard/client/keys.h"
#include "machinery/util/cache/cache.h"
#include "server/storage/hoard/api_object_versioner.h"
#include "server/storage/hoard/helper.h"

namespace unicorv::server::storage::hoard {

// The failure of a keys API call as a storage error: codes 100, 105 and 101
// and the cluster error become storage errors of `key`; everything else
// keeps its text (a store error keeps its code for the watcher).
Error MapFailure(const v2client::Failure& f, const std::string& key, int64_t rv);

// A store error answered by the keys API, kept as an error value.
class StoreError final : public machinery::util::errors::ErrorValue {
 public:
  explicit StoreError(v2client::Error e) : E(std::move(e)) {}
  std::string Text() const override { return E.Text(); }
  v2client::Error E;
};

// The keys API's context for a request context: it ends with it.
inline v2client::Context ClientContext(const Context& ctx) { return v2client::Context(ctx.Done()); }

class HoardHelper final : public Interface {
 public:
  HoardHelper(std::shared_ptr<v2client::Client> client, std::shared_ptr<const runtime::Codec> codec,
              std::string prefix, bool quorum, int cache_size, const runtime::ObjectCopier* copier,
              value::TransformerPtr transformer);

  const storage::Versioner& Versioner() const override { return hoard::Versioner(); }
  Error Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
               uint64_t ttl) override;
  Error Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
               const Preconditions* preconditions) override;
  Error Get(const Context& ctx, const std::string& key, const std::string& resource_version, const ObjectPtr& out,
            bool ignore_not_found) override;
  Error GetToList(const Context& ctx, const std::string& key, const std::string& resource_version,
                  const SelectionPredicate& pred, const ObjectPtr& list) override;
  Error List(const Context& ctx, const std::string& key, const std::string& resource_version,
             const SelectionPredicate& pred, const ObjectPtr& list) override;
  Error GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out, bool ignore_not_found,
                         const Preconditions* preconditions, const UpdateFunc& try_update,
                         const ObjectPtr& suggestion) override;
  std::pair<WatchPtr, Error> Watch(const Context& ctx, const std::string& key, const std::string& resource_version,
                                   const SelectionPredicate& pred) override;
  std::pair<WatchPtr, Error> WatchList(const Context& ctx, const std::string& key,
                                       const std::string& resource_version, const SelectionPredicate& pred) override;

  // Used by the watcher.
  std::string JoinKey(const std::string& key) const;
  // A deep copy of the cached object of `index`; `found` without an object
  // when the filter refuses it.
  std::pair<ObjectPtr, bool> GetFromCache(uint64_t index, const FilterFunc& filter) const;
  void AddToCache(uint64_t index, const runtime::Object& obj) const;
  base::Result<value::FromStorageResult> FromStorage(std::string_view data, const std::string& key) const {
    return transformer_->TransformFromStorage(data, value::DefaultContext(key));
  }
  const runtime::Codec& codec() const { return *codec_; }
  v2client::KeysAPI& keys() const { return *keys_; }
  bool quorum() const { return quorum_; }

 private:
  struct Read {
    std::optional<v2client::Response> resp;
    std::optional<v2client::Node> node;  // the node read (may hold an empty value)
    std::string body;                    // the plain value, empty when none
    bool stale = false;
  };
  base::Result<ObjectPtr> Copy(const runtime::Object& obj) const;
  // Reads one key into `out`.
  Error BodyAndExtractObj(const Context& ctx, const std::string& key, const ObjectPtr& out, bool ignore_not_found,
                          Read* read) const;
  // Decodes the (previous) node of `resp` into `out`; with ignore_not_found a
  // missing node or value empties `out`.
  Error ExtractObj(const v2client::Response* resp, const ObjectPtr& out, bool ignore_not_found, bool prev_node,
                   std::string* body, bool* stale) const;
  // The children of the directory `key` (joined) and the store's index;
  // none, at the index of the store's answer, when it is missing.
  Error ListHoardNode(const Context& ctx, const std::string& key, std::vector<v2client::Node>* nodes,
                      uint64_t* index) const;
  Error DecodeNodeList(const std::vector<v2client::Node>& nodes, const FilterFunc& filter, const ObjectPtr& list,
                       const std::string& type_name) const;
  std::pair<WatchPtr, Error> StartWatch(const Context& ctx, const std::string& key, const std::string& rv,
                                        const SelectionPredicate& pred, bool list);

  std::shared_ptr<v2client::Client> client_;
  std::unique_ptr<v2client::KeysAPI> keys_;
  std::shared_ptr<const runtime::Codec> codec_;
  const runtime::ObjectCopier* copier_;
  value::TransformerPtr transformer_;
  std::string path_prefix_;
  bool quorum_;
  mutable machinery::util::cache::Cache<std::shared_ptr<const runtime::Object>> cache_;
};

// Starts the watch of `key` (recursive for a list) after `index` (0: the
// present state first). Defined in watcher.cc.
WatchPtr StartHoardWatch(const HoardHelper* helper, const Context& ctx, std::string key, uint64_t index, bool list,
                         const SelectionPredicate& pred);

}  // namespace unicorv::server::storage::hoard
