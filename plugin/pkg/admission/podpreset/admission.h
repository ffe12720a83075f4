// PodPreset: a new pod that a preset of its namespace selects gets the
// preset's environment, environment sources, volumes and volume mounts.
// When the presets would change something the pod (or another preset)
// already sets differently, none is applied and the pod goes in as it is;
// each applied preset is noted in the pod's annotations with its
// resourceVersion.
#pragma once

#include <memory>
#include <vector>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/handler.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::podpreset {

namespace sadmission = server::admission;
namespace api = ::unicorv::pkg::api;
namespace settings = ::unicorv::pkg::apis::settings;

inline constexpr char kPluginName[] = "PodPreset";
inline constexpr char kAnnotationPrefix[] = "podpreset.admission.corvane.internal";
// "true" on a pod: no preset applies.
inline constexpr char kExcludeAnnotation[] = "podpreset.admission.corvane.internal/exclude";

void Register(sadmission::Plugins& plugins);

// The conflicts the presets would cause on the pod (empty: none).
std::vector<std::string> Conflicts(const api::Pod& pod, const std::vector<settings::PodPreset>& presets);
// Applies the presets (REQUIRES: no conflicts).
void Apply(api::Pod& pod, const std::vector<settings::PodPreset>& presets);

class PodPreset final : public sadmission::Interface, public listers::WantsSources {
 public:
  PodPreset() : handler_({sadmission::Operation::kCreate}) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetSources(std::shared_ptr<listers::Sources> sources) override;
  // "missing podPreset lister" without one.
  sadmission::Error Validate() const override;
  void SetLister(std::shared_ptr<const listers::PodPresetLister> lister, std::function<bool()> synced = nullptr);

 private:
  sadmission::Handler handler_;
  std::shared_ptr<const listers::PodPresetLister> lister_;
};

}  // namespace unicorv::plugin::pkg::admission::podpreset
