#include "pkg/volume/plugins.h"

#include <fmt/format.h>

namespace unicorv::pkg::volume {

std::string Spec::Name() const {
  if (PersistentVolume) return PersistentVolume->ObjectMeta.Name;
  if (Volume) return Volume->Name;
  return {};
}

Spec NewSpecFromPersistentVolume(std::shared_ptr<const v1::PersistentVolume> pv, bool read_only) {
  Spec s;
  s.PersistentVolume = std::move(pv);
  s.ReadOnly = read_only;
  return s;
}

base::Status VolumePluginMgr::InitPlugins(std::vector<std::shared_ptr<VolumePlugin>> plugins, VolumeHost* host) {
  std::vector<std::string> errs;
  for (auto& p : plugins) {
    std::string name = p->GetPluginName();
    if (name.empty() || name.find('/') == std::string::npos) {
      errs.push_back(fmt::format("volume plugin has an invalid name: \"{}\"", name));
      continue;
    }
    if (plugins_.count(name)) {
      errs.push_back(fmt::format("volume plugin \"{}\" was registered more than once", name));
      continue;
    }
    if (auto st = p->Init(host); !st.ok()) {
      errs.push_back(fmt::format("could not init plugin {}: {}", name, st.message()));
      continue;
    }
    plugins_[name] = std::move(p);
  }
  if (errs.empty()) return base::OkStatus();
  if (errs.size() == 1) return base::InvalidArgument(errs[0]);
  return base::InvalidArgument(fmt::format("[{}]", fmt::join(errs, ", ")));
}

base::Result<std::shared_ptr<VolumePlugin>> VolumePluginMgr::FindPluginByName(const std::string& name) const {
  auto it = plugins_.find(name);
  if (it == plugins_.end()) return base::NotFound(fmt::format("no volume plugin matched name: {}", name));
  return it->second;
}

base::Result<std::shared_ptr<VolumePlugin>> VolumePluginMgr::FindPluginBySpec(const Spec& spec) const {
  std::vector<std::shared_ptr<VolumePlugin>> matches;
  for (const auto& [name, p] : plugins_) {
    if (p->CanSupport(spec)) matches.push_back(p);
  }
  if (matches.empty()) return base::NotFound("no volume plugin matched");
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : matches) names.push_back(m->GetPluginName());
    return base::FailedPrecondition(fmt::format("multiple volume plugins matched: {}", fmt::join(names, ",")));
  }
  return matches[0];
}

namespace {

template <typename T>
base::Result<std::shared_ptr<T>> Facet(base::Result<std::shared_ptr<VolumePlugin>> p, const char* what) {
  if (!p.ok()) return p.status();
  if (auto t = std::dynamic_pointer_cast<T>(*p)) return t;
  return base::NotFound(fmt::format("no {} volume plugin matched", what));
}

}  // namespace

base::Result<std::shared_ptr<DeletableVolumePlugin>> VolumePluginMgr::FindDeletablePluginByName(
    const std::string& name) const {
  return Facet<DeletableVolumePlugin>(FindPluginByName(name), "deletable");
}
base::Result<std::shared_ptr<DeletableVolumePlugin>> VolumePluginMgr::FindDeletablePluginBySpec(
    const Spec& spec) const {
  return Facet<DeletableVolumePlugin>(FindPluginBySpec(spec), "deletable");
}
base::Result<std::shared_ptr<ProvisionableVolumePlugin>> VolumePluginMgr::FindProvisionablePluginByName(
    const std::string& name) const {
  return Facet<ProvisionableVolumePlugin>(FindPluginByName(name), "provisionable");
}
base::Result<std::shared_ptr<RecyclableVolumePlugin>> VolumePluginMgr::FindRecyclablePluginBySpec(
    const Spec& spec) const {
  return Facet<RecyclableVolumePlugin>(FindPluginBySpec(spec), "recyclable");
}

base::Result<std::shared_ptr<AttachableVolumePlugin>> VolumePluginMgr::FindAttachablePluginBySpec(
    const Spec& spec) const {
  auto p = FindPluginBySpec(spec);
  if (!p.ok()) return p.status();
  return std::dynamic_pointer_cast<AttachableVolumePlugin>(*p);
}

base::Result<std::string> GetUniqueVolumeNameFromSpec(const AttachableVolumePlugin& plugin, const Spec& spec) {
  auto name = plugin.GetVolumeName(spec);
  if (!name.ok()) return name.status();
  return fmt::format("{}/{}", plugin.GetPluginName(), *name);
}

}  // namespace unicorv::pkg::volume
