/*
 * Fills in a generic store for one custom resource: factories for objects and lists, selection by
 * the strategy, and that same strategy for create, update and delete. CompleteWithOptions runs
 * last, over the fields set before it.
 */
#include "extensions-server/registry/customresource/storage.h"

#include <stdexcept>

#include "extensions-server/registry/customresource/types.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::extensions_server::registry::customresource {


std::shared_ptr<REST> NewREST(const machinery::runtime::schema::GroupResource& resource,
                              const runtime::GroupVersionKind& list_kind, const runtime::ObjectCopier* copier,
                              std::shared_ptr<const CustomResourceDefinitionStorageStrategy> strategy,
                              std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> getter) {
  auto s = std::make_shared<REST>();
  s->Copier = copier;
  s->NewFunc = [] { return runtime::MakeObject(CustomResource{}); };
  // The list kind is copied into the function, which outlives this call's reference. Each new list
  // is stamped with it, since CustomResourceList is the same type for every definition.
  s->NewListFunc = [list_kind] {
    auto l = runtime::MakeObject(CustomResourceList{});
    l->GetObjectKind().SetGroupVersionKind(list_kind);
    return l;
  };
  auto attrs = strategy->GetAttrs();
  s->PredicateFunc = [strategy](const machinery::labels::Selector& label, const machinery::fields::Selector& field) {
    return strategy->MatchCustomResourceDefinitionStorage(label, field);
  };
  s->QualifiedResource = {resource.Group, resource.Resource};
  s->CreateStrategy = strategy;
  s->UpdateStrategy = strategy;
  s->DeleteStrategy = strategy;
  if (base::Status st = s->CompleteWithOptions({std::move(getter), nullptr, attrs}); !st.ok()) {
    // A failed completion throws, so no caller receives a half-built store.
    throw std::runtime_error(std::string(st.message()));
  }
  return s;
}

}  // namespace unicorv::extensions_server::registry::customresource
