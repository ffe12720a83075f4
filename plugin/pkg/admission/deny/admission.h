// AlwaysDeny: refuses every request, for tests.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::deny {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "AlwaysDeny";

void Register(sadmission::Plugins& plugins);

class AlwaysDeny final : public sadmission::Interface {
 public:
  // Forbidden: "admission control is denying all modifications".
  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation) const override { return true; }
};

}  // namespace unicorv::plugin::pkg::admission::deny
