// AlwaysAdmit: accepts every request. For tests and for servers that want
// no admission at all.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::admit {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "AlwaysAdmit";

void Register(sadmission::Plugins& plugins);

class AlwaysAdmit final : public sadmission::Interface {
 public:
  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes&) override { return {}; }
  bool Handles(sadmission::Operation) const override { return true; }
};

}  // namespace unicorv::plugin::pkg::admission::admit
