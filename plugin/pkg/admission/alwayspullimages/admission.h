// AlwaysPullImages: every container of a created or updated pod pulls its
// image each time, so a pod can only run images its pull credentials can
// fetch, never one another pod left on the node.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::alwayspullimages {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "AlwaysPullImages";

void Register(sadmission::Plugins& plugins);

class AlwaysPullImages final : public sadmission::Interface {
 public:
  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }
};

}  // namespace unicorv::plugin::pkg::admission::alwayspullimages
