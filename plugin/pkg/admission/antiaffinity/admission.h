// LimitPodHardAntiAffinityTopology: a pod's required anti-affinity may only
// spread over hosts (topology key "corvane.internal/hostname"); wider
// required spreading could keep whole zones empty of other pods.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::antiaffinity {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "LimitPodHardAntiAffinityTopology";

void Register(sadmission::Plugins& plugins);

class LimitHardAntiAffinity final : public sadmission::Interface {
 public:
  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }
};

}  // namespace unicorv::plugin::pkg::admission::antiaffinity
