// PodSecurityPolicy: a pod is admitted only under a pod security policy
// that its creator or its service account may "use". The policies are
// tried in name order; the first one whose defaults make the pod valid
// wins: its defaults are written into the pod's security settings and its
// name into the pod's "corvane.internal/psp" annotation. A pod that no
// usable policy admits (also when there are no policies at all) is
// refused with every policy's reasons.
#pragma once

#include <functional>
#include <memory>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/handler.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy {

namespace sadmission = server::admission;
namespace authorizer = server::authorization::authorizer;
namespace listers = ::unicorv::plugin::pkg::admission::listers;

inline constexpr char kPluginName[] = "PodSecurityPolicy";
inline constexpr char kValidatedPSPAnnotation[] = "corvane.internal/psp";

void Register(sadmission::Plugins& plugins);

class Plugin final : public sadmission::Interface,
                     public sadmission::initializer::WantsAuthorizer,
                     public listers::WantsSources {
 public:
  Plugin() : handler_({sadmission::Operation::kCreate, sadmission::Operation::kUpdate}) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetAuthorizer(authorizer::AuthorizerPtr a) override { authorizer_ = std::move(a); }
  void SetSources(std::shared_ptr<listers::Sources> sources) override {
    SetLister(sources->pod_security_policies, sources->pod_security_policies_synced);
  }
  void SetLister(std::shared_ptr<const listers::PodSecurityPolicyLister> lister, std::function<bool()> synced);
  // "missing authorizer", else "missing podSecurityPolicy lister".
  sadmission::Error Validate() const override;

 private:
  sadmission::Handler handler_;
  authorizer::AuthorizerPtr authorizer_;
  std::shared_ptr<const listers::PodSecurityPolicyLister> lister_;
};

}  // namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy
