/*
 * Forces the pull policy of a pod's init and ordinary containers by editing the pod held in the
 * request attributes, so the request is changed and never refused.
 */
#include "plugin/pkg/admission/alwayspullimages/admission.h"

#include "plugin/pkg/admission/listers/listers.h"

namespace unicorv::plugin::pkg::admission::alwayspullimages {

namespace api = ::unicorv::pkg::api;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<AlwaysPullImages>());
  });
}

sadmission::Error AlwaysPullImages::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  api::Pod* pod = listers::PodOf(a);
  // PodOf yields null for other kinds and for subresources such as binding, which pass unchanged.
  if (!pod) return {};
  for (auto* list : {&pod->Spec.InitContainers, &pod->Spec.Containers}) {
    for (auto& c : *list) c.ImagePullPolicy = api::kPullAlways;
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::alwayspullimages
