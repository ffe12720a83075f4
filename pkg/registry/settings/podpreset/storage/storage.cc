/*
 * Ties the pod preset types, strategy and attribute function into one kind description, adds table
 * printing, and has the shared groupkind code build the REST storage from it.
 */
#include "pkg/registry/settings/podpreset/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/settings/podpreset/strategy.h"

namespace unicorv::pkg::registry::settings::podpreset::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::settings::podpreset;
  auto kind = groupkind::KindOf<k::api::PodPreset, k::api::PodPresetList>(k::api::kGroupName, "podpresets", k::Strategy(), k::GetAttrs());
  // Has to be set before the call below, which takes the finished description.
  kind.table = ::unicorv::pkg::printers::storage::Default();
  return groupkind::NewREST<k::api::PodPreset, k::api::PodPresetList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::settings::podpreset::storage
