/*
 * Opens the replica set stores and ties the scale path to them. The main and status stores are
 * made together from one description of the kind, and the scale storage is then laid over the main
 * store, so a new count written through scale meets the same rules as any other update.
 */
#include "pkg/registry/extensions/replicaset/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/extensions/replicaset/strategy.h"

namespace unicorv::pkg::registry::extensions::replicaset::storage {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace rest = ::unicorv::server::registry::rest;

namespace {

// Tells the shared scale code where a replica set keeps its counts and selector. The functions
// read through As without a null check, so they must be given replica sets only.
scale::Mapping ReplicaSetScale() {
  scale::Mapping m;
  m.resource = "replicasets/scale";
  // Points into the object itself, so the pointer is good only as long as the object is held.
  m.meta = [](const rest::ObjectPtr& o) -> metav1::ObjectMeta* { return &o->As<api::ReplicaSet>()->ObjectMeta; };
  m.spec_replicas = [](const rest::ObjectPtr& o) { return o->As<api::ReplicaSet>()->Spec.Replicas; };
  m.status_replicas = [](const rest::ObjectPtr& o) { return o->As<api::ReplicaSet>()->Status.Replicas; };
  m.selector = [](const rest::ObjectPtr& o) { return o->As<api::ReplicaSet>()->Spec.Selector; };
  m.set_replicas = [](rest::ObjectPtr& o, int32_t n) { o->As<api::ReplicaSet>()->Spec.Replicas = n; };
  m.wrong_type = "wrong object passed to Scale update: ";
  m.invalid_named_by_scale = true;
  return m;
}

}  // namespace

base::Result<ReplicaSetStorage> NewStorage(groupkind::Getter getter) {
  auto kind = groupkind::KindOf<api::ReplicaSet, api::ReplicaSetList>(api::kGroupName, "replicasets", Strategy(),
                                                                       GetAttrs());
  kind.short_names = {"rs"};
  kind.categories = {"all"};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  auto s = groupkind::NewWithStatus<api::ReplicaSet, api::ReplicaSetList>(std::move(getter), kind, StatusStrategy());
  if (!s.ok()) return s.status();
  return ReplicaSetStorage{s->main, s->status, std::make_shared<scale::ScaleREST>(s->main, ReplicaSetScale())};
}

}  // namespace unicorv::pkg::registry::extensions::replicaset::storage
