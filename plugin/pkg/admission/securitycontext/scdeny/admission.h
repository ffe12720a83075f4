// SecurityContextDeny: refuses pods that set the security context members
// which choose identities on the node (user, SELinux options, supplemental
// and file-system groups), for clusters that leave those to the runtime.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::securitycontext::scdeny {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "SecurityContextDeny";

void Register(sadmission::Plugins& plugins);

class SecurityContextDeny final : public sadmission::Interface {
 public:
  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }
};

}  // namespace unicorv::plugin::pkg::admission::securitycontext::scdeny
