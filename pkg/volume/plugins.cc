/*
 * Keeps the registry of volume plug-ins and supplies the spec helpers and the refusing defaults of
 * VolumeHost. InitPlugins checks and initialises plug-ins and files the accepted ones under their
 * names. Lookups by name or by spec scan that map under the manager's lock through FindOne, and
 * the role lookups then narrow the result with a dynamic cast. Lookups hand out shared pointers,
 * so a plug-in that was found stays alive after the lock is released. Until InitPlugins has run,
 * the lookups find nothing and Host gives null.
 */
#include "pkg/volume/plugins.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::pkg::volume {

base::Status NewDeletedVolumeInUseError(std::string message) {
  return base::Status(kErrDeletedVolumeInUse, std::move(message));
}

bool IsDeletedVolumeInUse(const base::Status& err) { return base::Is(err, kErrDeletedVolumeInUse); }

// An inline volume takes precedence over a persistent one; a spec with neither yields an empty
// name instead of an error.
std::string Spec::Name() const {
  if (Volume) return Volume->Name;
  if (PersistentVolume) return PersistentVolume->ObjectMeta.Name;
  return {};
}

Spec NewSpecFromVolume(const v1::Volume& volume) {
  Spec s;
  s.Volume = volume;
  return s;
}

Spec NewSpecFromPersistentVolume(std::shared_ptr<const v1::PersistentVolume> pv, bool read_only) {
  Spec s;
  s.PersistentVolume = std::move(pv);
  s.ReadOnly = read_only;
  return s;
}

// Doubled braces are literal ones for fmt. A read-only spec of persistent volume "pv1" prints as
// &volume.Spec{Volume:nil, PersistentVolume:{Name:pv1}, ReadOnly:true}.
std::string PrintSpec(const Spec& spec) {
  return fmt::format("&volume.Spec{{Volume:{}, PersistentVolume:{}, ReadOnly:{}}}",
                     spec.Volume ? fmt::format("{{Name:{}}}", spec.Volume->Name) : "nil",
                     spec.PersistentVolume ? fmt::format("{{Name:{}}}", spec.PersistentVolume->ObjectMeta.Name) : "nil",
                     spec.ReadOnly);
}

std::string VolumeHost::RefusalText(std::string_view op) const {
  return fmt::format("{} is not available on this volume host", op);
}

VolumeHost::ConfigMapFunc VolumeHost::GetConfigMapFunc() const {
  // The refusal comes when the function is called, not when it is fetched, so callers get a
  // callable function here too. The text is built now and captured by value, so the function does
  // not depend on the host's lifetime.
  return [text = RefusalText("GetConfigMap")](const std::string&, const std::string&) -> base::Result<v1::ConfigMap> {
    return base::Unimplemented(text);
  };
}
base::Result<std::string> VolumeHost::GetHostIP() const { return base::Unimplemented(RefusalText("GetHostIP")); }
base::Result<std::map<std::string, std::string>> VolumeHost::GetNodeLabels() const {
  return base::Unimplemented(RefusalText("GetNodeLabels"));
}
base::Result<v1::ResourceList> VolumeHost::GetNodeAllocatable() const {
  return base::Unimplemented(RefusalText("GetNodeAllocatable"));
}
VolumeHost::SecretFunc VolumeHost::GetSecretFunc() const {
  return [text = RefusalText("GetSecret")](const std::string&, const std::string&) -> base::Result<v1::Secret> {
    return base::Unimplemented(text);
  };
}
base::Result<std::unique_ptr<Mounter>> VolumeHost::NewWrapperMounter(const std::string&, const Spec&,
                                                                    std::shared_ptr<const v1::Pod>,
                                                                    const VolumeOptions&) {
  return base::Unimplemented(RefusalText("NewWrapperMounter"));
}
base::Result<std::unique_ptr<Unmounter>> VolumeHost::NewWrapperUnmounter(const std::string&, const Spec&,
                                                                        const std::string&) {
  return base::Unimplemented(RefusalText("NewWrapperUnmounter"));
}

// The lock is held for the whole batch, including each Init, so lookups on other threads wait
// until it ends. A later call adds to the plug-ins already registered but replaces the host, which
// is stored even if plug-ins are refused.
base::Status VolumePluginMgr::InitPlugins(std::vector<std::shared_ptr<VolumePlugin>> plugins, VolumeHost* host) {
  base::MutexLock l(mu_);
  host_ = host;
  std::vector<base::Status> errs;
  for (auto& p : plugins) {
    std::string name = p->GetPluginName();
    if (auto msgs = machinery::util::validation::IsQualifiedName(name); !msgs.empty()) {
      errs.push_back(base::InvalidArgument(
          fmt::format("volume plugin has invalid name: {}: {}", base::strings::Quote(name), fmt::join(msgs, ";"))));
      continue;
    }
    // Tested before Init, so a duplicate is never initialised and the first registration stays. A
    // plug-in whose Init failed is not in the map, so its name remains free for another.
    if (plugins_.count(name)) {
      errs.push_back(base::AlreadyExists(fmt::format("volume plugin {} was registered more than once", base::strings::Quote(name))));
      continue;
    }
    if (auto st = p->Init(host); !st.ok()) {
      base::LogError("Failed to load volume plugin {}, error: {}", name, st.message());
      errs.push_back(std::move(st));  // the plug-in's own error, kind and all
      continue;
    }
    plugins_[name] = std::move(p);
    UNICORV_V(1)("Loaded volume plugin {}", base::strings::Quote(name));
  }
  // A single refusal is returned unchanged and keeps its code and kind. Several are folded into
  // one InvalidArgument, such as "[first text, second text]", where only the messages survive.
  if (errs.empty()) return base::OkStatus();
  if (errs.size() == 1) return errs[0];
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.emplace_back(e.message());
  return base::InvalidArgument(fmt::format("[{}]", fmt::join(texts, ", ")));
}

VolumeHost* VolumePluginMgr::Host() const {
  base::MutexLock l(mu_);
  return host_;
}

namespace {

// Must be called with the manager's lock held, since it walks the live map; the match runs under
// that lock too. No early exit on the first hit: every plug-in is asked, so that an ambiguous
// match is reported with all names, in the map's sorted order.
template <typename Match>
base::Result<std::shared_ptr<VolumePlugin>> FindOne(const std::map<std::string, std::shared_ptr<VolumePlugin>>& plugins,
                                                    Match match) {
  std::vector<std::string> names;
  for (const auto& [name, p] : plugins) {
    if (match(*p)) names.push_back(name);
  }
  if (names.empty()) return base::NotFound("no volume plugin matched");
  if (names.size() > 1) {
    return base::FailedPrecondition(fmt::format("multiple volume plugins matched: {}", fmt::join(names, ",")));
  }
  return plugins.at(names[0]);
}

// Passes a failed lookup through untouched and turns a missing role into NotFound with the text in
// `none`, so a successful result never holds null.
template <typename T>
base::Result<std::shared_ptr<T>> Role(base::Result<std::shared_ptr<VolumePlugin>> p, const char* none) {
  if (!p.ok()) return p.status();
  if (auto t = std::dynamic_pointer_cast<T>(*p)) return t;
  return base::NotFound(none);
}

}  // namespace

base::Result<std::shared_ptr<VolumePlugin>> VolumePluginMgr::FindPluginByName(const std::string& name) const {
  base::MutexLock l(mu_);
  return FindOne(plugins_, [&](const VolumePlugin& p) { return p.GetPluginName() == name; });
}

base::Result<std::shared_ptr<VolumePlugin>> VolumePluginMgr::FindPluginBySpec(const Spec& spec) const {
  base::MutexLock l(mu_);
  return FindOne(plugins_, [&](const VolumePlugin& p) { return p.CanSupport(spec); });
}

base::Result<std::shared_ptr<PersistentVolumePlugin>> VolumePluginMgr::FindPersistentPluginBySpec(
    const Spec& spec) const {
  auto p = FindPluginBySpec(spec);
  // Any lookup failure, an ambiguous match included, becomes NotFound naming the spec; the other
  // lookups by spec keep the original error.
  if (!p.ok()) return base::NotFound(fmt::format("Could not find volume plugin for spec: {}", PrintSpec(spec)));
  return Role<PersistentVolumePlugin>(p, "no persistent volume plugin matched");
}
base::Result<std::shared_ptr<PersistentVolumePlugin>> VolumePluginMgr::FindPersistentPluginByName(
    const std::string& name) const {
  return Role<PersistentVolumePlugin>(FindPluginByName(name), "no persistent volume plugin matched");
}
base::Result<std::shared_ptr<DeletableVolumePlugin>> VolumePluginMgr::FindDeletablePluginByName(
    const std::string& name) const {
  return Role<DeletableVolumePlugin>(FindPluginByName(name), "no deletable volume plugin matched");
}
base::Result<std::shared_ptr<DeletableVolumePlugin>> VolumePluginMgr::FindDeletablePluginBySpec(
    const Spec& spec) const {
  return Role<DeletableVolumePlugin>(FindPluginBySpec(spec), "no deletable volume plugin matched");
}
base::Result<std::shared_ptr<ProvisionableVolumePlugin>> VolumePluginMgr::FindProvisionablePluginByName(
    const std::string& name) const {
  return Role<ProvisionableVolumePlugin>(FindPluginByName(name), "no provisionable volume plugin matched");
}
base::Result<std::shared_ptr<ProvisionableVolumePlugin>> VolumePluginMgr::FindCreatablePluginBySpec(
    const Spec& spec) const {
  return Role<ProvisionableVolumePlugin>(FindPluginBySpec(spec), "no creatable volume plugin matched");
}
base::Result<std::shared_ptr<RecyclableVolumePlugin>> VolumePluginMgr::FindRecyclablePluginBySpec(
    const Spec& spec) const {
  return Role<RecyclableVolumePlugin>(FindPluginBySpec(spec), "no recyclable volume plugin matched");
}

base::Result<std::shared_ptr<AttachableVolumePlugin>> VolumePluginMgr::FindAttachablePluginBySpec(
    const Spec& spec) const {
  auto p = FindPluginBySpec(spec);
  if (!p.ok()) return p.status();
  // Bypasses Role on purpose: a plug-in without the attach role gives a successful result holding
  // null. Callers must test the pointer as well as ok().
  return std::dynamic_pointer_cast<AttachableVolumePlugin>(*p);
}
base::Result<std::shared_ptr<AttachableVolumePlugin>> VolumePluginMgr::FindAttachablePluginByName(
    const std::string& name) const {
  auto p = FindPluginByName(name);
  if (!p.ok()) return p.status();
  return std::dynamic_pointer_cast<AttachableVolumePlugin>(*p);
}

base::Result<std::string> GetUniqueVolumeNameFromSpec(const VolumePlugin& plugin, const Spec& spec) {
  auto name = plugin.GetVolumeName(spec);
  // An empty name is refused because all such volumes of a plug-in would share the key "<plug-in
  // name>/". The message then ends in err=<nil>, as there is no underlying error to quote.
  if (!name.ok() || name->empty()) {
    return base::FailedPrecondition(fmt::format("failed to GetVolumeName from volumePlugin for volumeSpec {} err={}",
                                                base::strings::Quote(spec.Name()), name.ok() ? "<nil>" : name.status().message()));
  }
  // Plug-in "corvane.internal/photon-pd" with volume name "pd-a" gives
  // "corvane.internal/photon-pd/pd-a".
  return fmt::format("{}/{}", plugin.GetPluginName(), *name);
}

}  // namespace unicorv::pkg::volume
