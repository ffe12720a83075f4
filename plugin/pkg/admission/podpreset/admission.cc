/*
 * Selects the presets whose label selector matches an incoming pod and merges them into it, all or
 * nothing. Admit collects the matches, asks Conflicts for a dry run on copies, and calls Apply
 * only if that comes back empty. Apply compares keys and not values, so it depends on that order.
 * Conflicts do not refuse the pod: they are logged and the pod is admitted unchanged, whereas a
 * failed listing or a bad selector is returned as an error.
 */
#include "plugin/pkg/admission/podpreset/admission.h"

#include <fmt/format.h>

#include <map>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/labels/labels.h"
#include "pkg/api/validation/annotations.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::podpreset {

namespace apierrors = machinery::api::errors;
using sadmission::Error;

namespace {

// Checks that merging `add` into `have` (keyed by `key`) changes nothing
// already there; records the merged set in `have`.
template <typename T, typename Key>
void Check(std::map<std::string, T>& have, const std::vector<T>& add, Key key, const std::string& what,
           const std::string& where, std::vector<std::string>& out) {
  // Entries added here count as present for later presets, so two presets that disagree with each
  // other are caught even when the pod sets neither value. An equal value is no conflict. With
  // DB=other in container app and a preset's DB=db:5432, the message is "merging env for container
  // app has a conflict on DB".
  for (const auto& v : add) {
    auto [it, fresh] = have.try_emplace(key(v), v);
    if (!fresh && !(it->second == v)) out.push_back(fmt::format("merging {} for {} has a conflict on {}", what, where, key(v)));
  }
}

template <typename T, typename Key>
std::map<std::string, T> ByKey(const std::vector<T>& list, Key key) {
  std::map<std::string, T> out;
  // For a repeated key emplace keeps the first entry.
  for (const auto& v : list) out.emplace(key(v), v);
  return out;
}

template <typename T, typename Key>
void Append(std::vector<T>& into, const std::vector<T>& add, Key key) {
  for (const auto& v : add) {
    bool present = false;
    // Scans the growing list, so a key repeated within `add` goes in once. An entry already there
    // stays as it is, which is right only because Conflicts has shown the values to be equal.
    for (const auto& have : into) present = present || key(have) == key(v);
    if (!present) into.push_back(v);
  }
}

const auto kEnvKey = [](const api::EnvVar& e) { return e.Name; };
const auto kMountKey = [](const api::VolumeMount& m) { return m.Name; };
const auto kMountPathKey = [](const api::VolumeMount& m) { return m.MountPath; };
const auto kVolumeKey = [](const api::Volume& v) { return v.Name; };

}  // namespace

std::vector<std::string> Conflicts(const api::Pod& pod, const std::vector<settings::PodPreset>& presets) {
  std::vector<std::string> out;
  // Volumes belong to the pod, so one map is carried through all presets; the maps for env and
  // mounts start afresh for each container.
  auto volumes = ByKey(pod.Spec.Volumes, kVolumeKey);
  for (const auto& p : presets) {
    if (p.Spec.Volumes) Check(volumes, *p.Spec.Volumes, kVolumeKey, "volumes", "pod", out);
  }
  for (const auto& c : pod.Spec.Containers) {
    auto env = ByKey(c.Env, kEnvKey);
    auto mounts = ByKey(c.VolumeMounts, kMountKey);
    auto paths = ByKey(c.VolumeMounts, kMountPathKey);
    const std::string where = "container " + c.Name;
    for (const auto& p : presets) {
      if (p.Spec.Env) Check(env, *p.Spec.Env, kEnvKey, "env", where, out);
      if (p.Spec.VolumeMounts) {
        Check(mounts, *p.Spec.VolumeMounts, kMountKey, "volume mounts", where, out);
        // Mounts are checked a second time by path, since two mounts with different names may
        // still claim the same directory. One mount can therefore be reported twice.
        Check(paths, *p.Spec.VolumeMounts, kMountPathKey, "volume mounts", where, out);
      }
    }
  }
  return out;
}

void Apply(api::Pod& pod, const std::vector<settings::PodPreset>& presets) {
  for (const auto& p : presets) {
    if (p.Spec.Volumes) Append(pod.Spec.Volumes, *p.Spec.Volumes, kVolumeKey);
    for (auto& c : pod.Spec.Containers) {
      if (p.Spec.Env) Append(c.Env, *p.Spec.Env, kEnvKey);
      // Sources are appended without a key or a duplicate check, so the same source in two presets
      // appears twice.
      if (p.Spec.EnvFrom) c.EnvFrom.insert(c.EnvFrom.end(), p.Spec.EnvFrom->begin(), p.Spec.EnvFrom->end());
      if (p.Spec.VolumeMounts) Append(c.VolumeMounts, *p.Spec.VolumeMounts, kMountKey);
    }
    // For preset "db" at resourceVersion "7" this sets
    // "podpreset.admission.corvane.internal/podpreset-db" to "7".
    pod.ObjectMeta.Annotations[fmt::format("{}/podpreset-{}", kAnnotationPrefix, p.ObjectMeta.Name)] =
        p.ObjectMeta.ResourceVersion;
  }
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<PodPreset>());
  });
}

void PodPreset::SetSources(std::shared_ptr<listers::Sources> sources) { SetLister(sources->pod_presets, sources->synced); }

void PodPreset::SetLister(std::shared_ptr<const listers::PodPresetLister> lister, std::function<bool()> synced) {
  lister_ = std::move(lister);
  // Without a sync function the handler keeps the state it was constructed with.
  if (synced) handler_.SetReadyFunc(std::move(synced));
}

Error PodPreset::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing podPreset lister"));
  return {};
}

Error PodPreset::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  api::Pod* pod = listers::PodOf(a);
  if (!pod) return {};
  const auto& ann = pod->ObjectMeta.Annotations;
  // Mirror and excluded pods leave before the wait below, so they are admitted even while the
  // lister is not ready.
  if (ann.contains(std::string(::unicorv::pkg::api::validation::kMirrorPodAnnotationKey))) return {};
  // Only the exact text "true" excludes the pod; other values are ignored.
  if (auto it = ann.find(kExcludeAnnotation); it != ann.end() && it->second == "true") return {};
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto presets = lister_->List(a.GetNamespace());
  if (presets.err) return apierrors::ToError(apierrors::NewInternalError(presets.err));

  std::vector<settings::PodPreset> matching;
  const machinery::labels::SetLabels pod_labels(pod->ObjectMeta.Labels);
  for (const auto& p : presets.value) {
    auto selector = machinery::apis::meta::v1::LabelSelectorAsSelector(&p.Spec.Selector);
    // One preset with an invalid selector fails the request, even if the others are fine; nothing
    // has been written to the pod yet.
    if (!selector.ok()) {
      return apierrors::ToError(apierrors::NewInternalError(
          Error(base::InvalidArgument(fmt::format("listing pod presets failed: {}", selector.status().message())))));
    }
    // An empty selector would select every pod: presets must say whom.
    if (selector->Empty() || !selector->Matches(pod_labels)) continue;
    matching.push_back(p);
  }
  if (matching.empty()) return {};
  if (auto conflicts = Conflicts(*pod, matching); !conflicts.empty()) {
    // Only the first conflict is logged, though Conflicts gathers them all.
    base::LogWarning("pod presets not applied to pod {}/{}: {}", a.GetNamespace(), pod->ObjectMeta.Name,
                         conflicts.front());
    return {};
  }
  Apply(*pod, matching);
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::podpreset
