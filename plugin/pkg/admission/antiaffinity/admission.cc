/*
 * Lets a pod through unless one of its required anti-affinity terms uses a topology key other than
 * the hostname label. It only reads the pod, and the first offending term decides the error.
 */
#include "plugin/pkg/admission/antiaffinity/admission.h"

#include <fmt/format.h>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::antiaffinity {

namespace api = ::unicorv::pkg::api;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<LimitHardAntiAffinity>());
  });
}

sadmission::Error LimitHardAntiAffinity::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  const api::Pod* pod = listers::PodOf(a);
  // Both levels are optional, so each must be present before the terms are read.
  if (!pod || !pod->Spec.Affinity || !pod->Spec.Affinity->PodAntiAffinity) return {};
  for (const auto& term : pod->Spec.Affinity->PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
    // The match is exact, so an empty key is refused too, and its message shows nothing between
    // "TopologyKey" and "but".
    if (term.TopologyKey != api::kLabelHostname) {
      return sadmission::NewForbidden(
          a, sadmission::Error(base::PermissionDenied(
                 fmt::format("affinity.PodAntiAffinity.RequiredDuringScheduling has TopologyKey {} but only key {} "
                             "is allowed",
                             term.TopologyKey, api::kLabelHostname))));
    }
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::antiaffinity
