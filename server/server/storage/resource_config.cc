/*
 * Keeps an on/off switch and two resource sets for each group version and answers from them what
 * is enabled. The setters go through Entry, which creates a missing record, while the queries only
 * look, so a version that no setter has named counts as disabled. ResourceEnabled holds the order
 * of precedence, and AnyVersionOfResourceEnabled applies it to each version of a group.
 */
#include "server/server/storage/resource_config.h"

namespace unicorv::server::server::storage {

// A new entry starts with Enable true, so disabling one resource of an unknown version turns the
// rest of that version on.
GroupVersionResourceConfig& ResourceConfig::Entry(const schema::GroupVersion& gv) {
  return configs_[{gv.Group, gv.Version}];
}

const GroupVersionResourceConfig* ResourceConfig::Find(const schema::GroupVersion& gv) const {
  auto it = configs_.find({gv.Group, gv.Version});
  return it == configs_.end() ? nullptr : &it->second;
}

void ResourceConfig::DisableVersions(const std::vector<schema::GroupVersion>& versions) {
  for (const auto& gv : versions) Entry(gv).Enable = false;
}
void ResourceConfig::EnableVersions(const std::vector<schema::GroupVersion>& versions) {
  for (const auto& gv : versions) Entry(gv).Enable = true;
}
void ResourceConfig::DisableResources(const std::vector<schema::GroupVersionResource>& resources) {
  for (const auto& r : resources) Entry(schema::GroupVersion(r.Group, r.Version)).DisabledResources.Insert(r.Resource);
}
// The first resource enabled makes the set a list of the only ones allowed: enabling just "a"
// shuts out "b". Enable is left alone, so a version switched off stays off.
void ResourceConfig::EnableResources(const std::vector<schema::GroupVersionResource>& resources) {
  for (const auto& r : resources) {
    auto& e = Entry(schema::GroupVersion(r.Group, r.Version));
    e.EnabledResources.Insert(r.Resource);
    e.DisabledResources.Delete(r.Resource);
  }
}

bool ResourceConfig::AllResourcesForVersionEnabled(const schema::GroupVersion& gv) const {
  const auto* e = Find(gv);
  return e != nullptr && e->Enable && e->EnabledResources.Empty() && e->DisabledResources.Empty();
}

// Looks at the switch alone, so it can be true even when each resource is disabled by name.
bool ResourceConfig::AnyResourcesForVersionEnabled(const schema::GroupVersion& gv) const {
  const auto* e = Find(gv);
  return e != nullptr && e->Enable;
}

bool ResourceConfig::AnyResourcesForGroupEnabled(const std::string& group) const {
  for (const auto& [k, e] : configs_) {
    if (k.first == group && e.Enable) return true;
  }
  return false;
}

bool ResourceConfig::ResourceEnabled(const schema::GroupVersionResource& gvr) const {
  const auto* e = Find(schema::GroupVersion(gvr.Group, gvr.Version));
  if (e == nullptr || !e->Enable) return false;
  if (e->DisabledResources.Has(gvr.Resource)) return false;
  if (!e->EnabledResources.Empty()) return e->EnabledResources.Has(gvr.Resource);
  return true;
}

bool ResourceConfig::AnyVersionOfResourceEnabled(const schema::GroupResource& gr) const {
  for (const auto& [k, e] : configs_) {
    if (k.first != gr.Group) continue;
    if (ResourceEnabled(schema::GroupVersionResource{k.first, k.second, gr.Resource})) return true;
  }
  return false;
}

}  // namespace unicorv::server::server::storage
