/*
 * Builds the projected volume kind on top of the shared published-volume plugin: ProbeVolumePlugin
 * fills a PublishedKind with callbacks and hands it over. The payload callback runs CollectData,
 * which reads each source through the host in the order of the spec and merges the results into
 * one payload. Failures are gathered across the sources, so the caller gets either the whole merge
 * or one error that names every failed source.
 */
#include "pkg/volume/projected/projected.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "pkg/volume/util/published_volume.h"

namespace unicorv::pkg::volume::projected {

namespace {

// Every source is collected; one failing source fails the whole set-up.
base::Result<util::Payload> CollectData(const v1::Volume& volume, const v1::Pod& pod, VolumeHost* host) {
  const auto& src = *volume.VolumeSource.Projected;
  if (!src.DefaultMode) return base::InvalidArgument("No defaultMode used, not even the default value for it");
  // The client is tested for presence only; the reads below go through the host's own getters.
  if (!host->GetCorvClient()) {
    return base::FailedPrecondition(
        fmt::format("Cannot setup projected volume {} because corv client is not configured", volume.Name));
  }
  const std::string& ns = pod.ObjectMeta.Namespace;
  util::Payload merged;
  std::vector<std::string> errs;
  for (const auto& p : src.Sources) {
    // Starts as an empty success, so a source with no kind set adds nothing and fails nothing. The
    // else-if chain takes one kind per source, a secret before a config map before downward API.
    base::Result<util::Payload> part = util::Payload{};
    if (p.Secret) {
      const std::string& name = p.Secret->LocalObjectReference.Name;
      const bool optional = p.Secret->Optional.value_or(false);
      auto s = host->GetSecretFunc()(ns, name);
      v1::Secret empty;
      // Not-found on an optional source goes on with the empty object; another error, such as an
      // unavailable cache, fails an optional source too.
      if (!s.ok() && !(s.status().code() == base::Code::kNotFound && optional)) {
        base::LogError("Couldn't get secret {}/{}: {}", ns, name, s.status().message());
        errs.push_back(s.status().message());
        continue;
      }
      part = util::MakeSecretPayload(p.Secret->Items, s.ok() ? *s : empty, src.DefaultMode, optional);
      if (!part.ok()) base::LogError("Couldn't get secret payload {}/{}: {}", ns, name, part.status().message());
    } else if (p.ConfigMap) {
      const std::string& name = p.ConfigMap->LocalObjectReference.Name;
      const bool optional = p.ConfigMap->Optional.value_or(false);
      auto c = host->GetConfigMapFunc()(ns, name);
      v1::ConfigMap empty;
      if (!c.ok() && !(c.status().code() == base::Code::kNotFound && optional)) {
        base::LogError("Couldn't get configMap {}/{}: {}", ns, name, c.status().message());
        errs.push_back(c.status().message());
        continue;
      }
      part = util::MakeConfigMapPayload(p.ConfigMap->Items, c.ok() ? *c : empty, src.DefaultMode, optional);
      if (!part.ok()) base::LogError("Couldn't get configMap payload {}/{}: {}", ns, name, part.status().message());
    } else if (p.DownwardAPI) {
      part = util::CollectDownwardAPIData(p.DownwardAPI->Items, pod, host, src.DefaultMode);
    }
    if (!part.ok()) {
      errs.push_back(part.status().message());
      continue;
    }
    // The whole entry is assigned, so at a shared path the later source wins with its mode as well
    // as its data.
    for (auto& [k, v] : *part) merged[k] = std::move(v);
  }
  if (errs.empty()) return merged;
  // The code becomes InvalidArgument whatever the source's own code was; one message stays bare,
  // two read "[a, b]".
  if (errs.size() == 1) return base::InvalidArgument(errs[0]);
  return base::InvalidArgument(fmt::format("[{}]", fmt::join(errs, ", ")));
}

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() {
  util::PublishedKind kind;
  kind.plugin_name = kPluginName;
  kind.medium = "Memory";
  kind.supports = [](const Spec& s) { return s.Volume && s.Volume->VolumeSource.Projected.has_value(); };
  kind.volume_name = [](const Spec& s) -> base::Result<std::string> {
    if (!s.Volume || !s.Volume->VolumeSource.Projected) {
      return base::InvalidArgument("Spec does not reference a projected volume type");
    }
    return s.Volume->Name;
  };
  // With only the name to go by, an empty projected source is set so that supports and volume_name
  // accept the rebuilt spec.
  kind.construct = [](const std::string& name) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.Projected.emplace();
    return NewSpecFromVolume(v);
  };
  kind.payload = [](const v1::Volume& volume, const v1::Pod& pod, VolumeHost* host) -> base::Result<util::Payload> {
    auto payload = CollectData(volume, pod, host);
    if (!payload.ok()) {
      base::LogError("Error preparing data for projected volume {} for pod {}/{}: {}", volume.Name,
                     pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, payload.status().message());
    }
    return payload;
  };
  return util::NewPublishedPlugin(std::move(kind));
}

}  // namespace unicorv::pkg::volume::projected
