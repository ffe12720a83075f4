/*
 * Describes Secret volumes to the shared published-volume plugin through a set of callbacks, which
 * recognise a spec, name it, rebuild one from a name, and fetch the data to publish.
 */
#include "pkg/volume/secret/secret.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/volume/util/published_volume.h"

namespace unicorv::pkg::volume::secret {

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() {
  util::PublishedKind kind;
  kind.plugin_name = kPluginName;
  kind.medium = "Memory";
  kind.metrics = true;
  kind.supports = [](const Spec& s) { return s.Volume && s.Volume->VolumeSource.Secret.has_value(); };
  kind.volume_name = [](const Spec& s) -> base::Result<std::string> {
    if (!s.Volume || !s.Volume->VolumeSource.Secret) {
      return base::InvalidArgument("Spec does not reference a Secret volume type");
    }
    return s.Volume->VolumeSource.Secret->SecretName;
  };
  // Only a name is available here, so it serves as both volume name and secret name; Items,
  // Optional and DefaultMode are not set.
  kind.construct = [](const std::string& name) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.Secret.emplace();
    v.VolumeSource.Secret->SecretName = name;
    return NewSpecFromVolume(v);
  };
  // The Secret source is dereferenced unchecked, so the volume must already have one.
  kind.payload = [](const v1::Volume& volume, const v1::Pod& pod, VolumeHost* host) -> base::Result<util::Payload> {
    const auto& src = *volume.VolumeSource.Secret;
    const bool optional = src.Optional.value_or(false);
    const std::string& ns = pod.ObjectMeta.Namespace;
    auto secret = host->GetSecretFunc()(ns, src.SecretName);
    v1::Secret empty;
    if (!secret.ok()) {
      // Only kNotFound on an optional source continues, with an empty secret carrying the
      // requested namespace and name. Any other error, even for an optional source, is logged and
      // returned.
      if (!(secret.status().code() == base::Code::kNotFound && optional)) {
        base::LogError("Couldn't get secret {}/{}: {}", ns, src.SecretName, secret.status().message());
        return secret.status();
      }
      empty.ObjectMeta.Namespace = ns;
      empty.ObjectMeta.Name = src.SecretName;
    }
    const v1::Secret& s = secret.ok() ? *secret : empty;
    UNICORV_V(3)("Received secret {}/{} containing ({}) pieces of data, {} total bytes", ns, src.SecretName,
                 s.Data.size(), util::TotalSecretBytes(s));
    return util::MakeSecretPayload(src.Items, s, src.DefaultMode, optional);
  };
  return util::NewPublishedPlugin(std::move(kind));
}

}  // namespace unicorv::pkg::volume::secret
