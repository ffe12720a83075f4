/*
 * Turns a StoreConfig into a completed store and derives sibling stores from one. NewREST
 * allocates a REST, which is itself a Store, and Complete fills its fields before
 * CompleteWithOptions runs. CopyWithUpdateStrategy expects a store that is already completed,
 * because it takes over the storage and key functions instead of building them.
 */
#include "server/registry/corestore/store.h"

#include "server/registry/corestore/attrs.h"

namespace unicorv::server::registry::corestore {

base::Status Complete(Store& s, std::shared_ptr<const generic::RESTOptionsGetter> getter, const StoreConfig& cfg) {
  s.Copier = cfg.binding.copier;
  s.NewFunc = cfg.new_func;
  s.NewListFunc = cfg.new_list_func;
  s.QualifiedResource = {cfg.group, cfg.resource};
  // Captures copies of the attribute function and index fields, so the predicate stays valid after
  // `cfg` is gone.
  s.PredicateFunc = [attrs = cfg.attrs, index = cfg.index_fields](const machinery::labels::Selector& label,
                                                                  const machinery::fields::Selector& field) {
    return Match(label, field, attrs, index);
  };
  s.WatchCacheSize = std::nullopt;
  // Calling an empty std::function throws, so without a callback the size stays unset. A non-empty
  // cache_size_key replaces the resource name in the lookup.
  if (cfg.binding.watch_cache_size) {
    s.WatchCacheSize = cfg.binding.watch_cache_size(cfg.cache_size_key.empty() ? cfg.resource : cfg.cache_size_key);
  }
  s.CreateStrategy = cfg.create;
  s.UpdateStrategy = cfg.update;
  s.DeleteStrategy = cfg.del;
  s.ExportStrategy = cfg.export_strategy;
  s.ReturnDeletedObject = cfg.return_deleted;
  s.TTLFunc = cfg.ttl;
  s.TableConvertor = cfg.table;
  return s.CompleteWithOptions({std::move(getter), cfg.trigger, cfg.attrs});
}

std::shared_ptr<Store> CopyWithUpdateStrategy(const Store& s, std::shared_ptr<const rest::RESTUpdateStrategy> update) {
  // A plain Store: when `s` is a REST, its short names and categories do not carry over.
  auto c = std::make_shared<Store>();
  c->Copier = s.Copier;
  c->NewFunc = s.NewFunc;
  c->NewListFunc = s.NewListFunc;
  c->QualifiedResource = s.QualifiedResource;
  c->KeyRootFunc = s.KeyRootFunc;
  c->KeyFunc = s.KeyFunc;
  c->ObjectNameFunc = s.ObjectNameFunc;
  c->TTLFunc = s.TTLFunc;
  c->PredicateFunc = s.PredicateFunc;
  c->EnableGarbageCollection = s.EnableGarbageCollection;
  c->DeleteCollectionWorkers = s.DeleteCollectionWorkers;
  c->Decorator = s.Decorator;
  c->CreateStrategy = s.CreateStrategy;
  c->AfterCreate = s.AfterCreate;
  c->UpdateStrategy = std::move(update);
  c->AfterUpdate = s.AfterUpdate;
  c->DeleteStrategy = s.DeleteStrategy;
  c->AfterDelete = s.AfterDelete;
  c->ReturnDeletedObject = s.ReturnDeletedObject;
  c->ExportStrategy = s.ExportStrategy;
  c->TableConvertor = s.TableConvertor;
  c->Storage = s.Storage;
  // The main store owns the storage; the copy never tears it down.
  c->DestroyFunc = [] {};
  c->WatchCacheSize = s.WatchCacheSize;
  return c;
}

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const generic::RESTOptionsGetter> getter,
                                            const StoreConfig& cfg, std::vector<std::string> short_names,
                                            std::vector<std::string> categories) {
  auto r = std::make_shared<REST>(std::move(short_names), std::move(categories));
  base::Status st = Complete(*r, std::move(getter), cfg);
  // The partly filled REST is released here; the caller receives only the status.
  if (!st.ok()) return st;
  return r;
}

}  // namespace unicorv::server::registry::corestore
