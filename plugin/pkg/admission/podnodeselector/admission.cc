/*
 * Parses the plugin's YAML once, at construction, into a map of selector texts, then uses it to
 * rewrite the node selector of incoming pods. Admit finds the namespace through the lister or,
 * failing that, the client, merges the namespace's labels with the pod's and stores the result
 * once the checks pass. The lister and the client must both be set before Admit runs; Validate
 * tells whether they are.
 */
#include "plugin/pkg/admission/podnodeselector/admission.h"

#include "machinery/api/errors/errors.h"
#include "machinery/labels/labels.h"
#include "machinery/reflect/yaml.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::podnodeselector {

namespace apierrors = machinery::api::errors;
namespace labels = machinery::labels;
using sadmission::Error;

// A missing config, null YAML and an absent section all give an empty map, not an error, so only
// namespace annotations then add labels. A section of the wrong shape fails instead, and Register
// passes that failure on rather than building the plugin.
base::Result<std::map<std::string, std::string>> ReadConfig(const std::optional<std::string>& config) {
  std::map<std::string, std::string> out;
  if (!config || config->empty()) return out;
  machinery::reflect::Value v;
  if (auto s = machinery::reflect::YamlToValue(*config, &v); !s.ok()) return s;
  if (v.is_null()) return out;
  const machinery::reflect::Value* section = v.is_map() ? v.Find("podNodeSelectorPluginConfig") : nullptr;
  if (!section || section->is_null()) return out;
  if (!section->is_map()) return base::InvalidArgument("podNodeSelectorPluginConfig must be a map of texts");
  for (const auto& [ns, selector] : section->as_map()) {
    if (!selector.is_string()) return base::InvalidArgument("podNodeSelectorPluginConfig." + ns + " must be a text");
    // Parsed only to turn away bad text such as "a=b=c" early; the map keeps the raw text, and
    // Admit parses it again.
    labels::Set parsed;
    if (auto s = labels::ConvertSelectorToLabelsMap(selector.as_string(), &parsed); !s.ok()) return s;
    out[ns] = selector.as_string();
  }
  return out;
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>& config) -> base::Result<sadmission::InterfacePtr> {
    auto selectors = ReadConfig(config);
    if (!selectors.ok()) return selectors.status();
    return sadmission::InterfacePtr(std::make_shared<PodNodeSelector>(std::move(*selectors)));
  });
}

void PodNodeSelector::SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) {
  if (factory) SetNamespaceLister(factory->Namespaces(), factory->NamespacesHaveSynced());
}

void PodNodeSelector::SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister,
                                         std::function<bool()> synced) {
  lister_ = std::move(lister);
  handler_.SetReadyFunc(std::move(synced));
}

Error PodNodeSelector::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing namespaceLister"));
  if (!client_) return Error(base::FailedPrecondition("missing client"));
  return {};
}

Error PodNodeSelector::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  auto* pod = listers::PodOf(a);
  if (!pod) return {};
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto got = lister_->Get(a.GetNamespace());
  // Only a not-found answer leads to the live read, since an informer's cache can lag behind a
  // namespace just created. Other lister errors end the request.
  if (got.err && apierrors::IsNotFound(got.err)) got = client_->GetNamespace(ctx, a.GetNamespace());
  if (got.err || !got.ns) return apierrors::ToError(apierrors::NewInternalError(got.err));

  // The namespace's own selector, else the cluster default.
  std::string text;
  const auto& ann = got.ns->ObjectMeta.Annotations;
  // Presence decides, not content: an annotation set to "" yields no labels and still keeps the
  // cluster default from being used.
  if (auto it = ann.find(kNamespaceNodeSelectorAnnotation); it != ann.end()) {
    text = it->second;
  } else if (auto d = selectors_.find(kClusterDefaultKey); d != selectors_.end()) {
    text = d->second;
  }
  labels::Set ns_selector;
  // Annotation text is parsed here for the first time, so a malformed one surfaces as an internal
  // error on the pod's request.
  if (auto s = labels::ConvertSelectorToLabelsMap(text, &ns_selector); !s.ok()) {
    return apierrors::ToError(apierrors::NewInternalError(Error(s)));
  }
  const labels::Set own(pod->Spec.NodeSelector.begin(), pod->Spec.NodeSelector.end());
  auto forbid = [&](const char* why) { return sadmission::NewForbidden(a, Error(base::PermissionDenied(why))); };
  if (labels::Conflicts(ns_selector, own)) {
    return forbid("pod node label selector conflicts with its namespace node label selector");
  }
  // Stays empty when the namespace has no entry, and an empty whitelist restricts nothing.
  labels::Set whitelist;
  if (auto w = selectors_.find(a.GetNamespace()); w != selectors_.end()) {
    (void)labels::ConvertSelectorToLabelsMap(w->second, &whitelist);  // checked when read
  }
  // Conflicts were ruled out above, so the order of the merge cannot change a value. The whitelist
  // sees the merged set: with "env=dev,disk=ssd", a namespace selector env=dev and a pod's gpu=yes
  // merge to two labels, and gpu gets the pod refused.
  const labels::Set merged = labels::Merge(ns_selector, own);
  if (!labels::AreLabelsInWhiteList(merged, whitelist)) {
    return forbid("pod node label selector labels conflict with its namespace whitelist");
  }
  // Written only after the last check, so a refused pod keeps its own selector.
  pod->Spec.NodeSelector = merged;
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::podnodeselector
