/*
 * Appends a timed NoExecute toleration for each of the two node conditions the pod does not
 * already tolerate. The seconds travel from ProcessSettings through the factory into the plugin's
 * constant members, so a plugin keeps the values that were current when it was built.
 */
#include "plugin/pkg/admission/defaulttolerationseconds/admission.h"

#include <algorithm>

#include "plugin/pkg/admission/listers/listers.h"

namespace unicorv::plugin::pkg::admission::defaulttolerationseconds {

namespace api = ::unicorv::pkg::api;

namespace {

// A toleration of the key (or of every key) for NoExecute (or every effect).
bool Tolerates(const std::vector<api::Toleration>& tolerations, const char* key) {
  // An empty key or effect acts as a wildcard. The same key with effect NoSchedule does not count,
  // so the default is still added beside it.
  return std::any_of(tolerations.begin(), tolerations.end(), [&](const api::Toleration& t) {
    return (t.Key == key || t.Key.empty()) && (t.Effect == api::kTaintEffectNoExecute || t.Effect.empty());
  });
}

}  // namespace

Settings& ProcessSettings() {
  // Created on first use and never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static Settings* s = new Settings();
  return *s;
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    const Settings& s = ProcessSettings();
    return sadmission::InterfacePtr(
        std::make_shared<DefaultTolerationSeconds>(s.not_ready_seconds, s.unreachable_seconds));
  });
}

sadmission::Error DefaultTolerationSeconds::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  api::Pod* pod = listers::PodOf(a);
  if (!pod) return {};
  // A reference, so the additions land in the request's own pod.
  auto& tolerations = pod->Spec.Tolerations;
  const bool not_ready = Tolerates(tolerations, kTaintNodeNotReady);
  const bool unreachable = Tolerates(tolerations, kTaintNodeUnreachable);
  auto add = [&](const char* key, int64_t seconds) {
    api::Toleration t;
    t.Key = key;
    t.Operator = api::kTolerationOpExists;
    t.Effect = api::kTaintEffectNoExecute;
    t.TolerationSeconds = seconds;
    tolerations.push_back(std::move(t));
  };
  if (!not_ready) add(kTaintNodeNotReady, not_ready_);
  if (!unreachable) add(kTaintNodeUnreachable, unreachable_);
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::defaulttolerationseconds
