// OwnerReferencesPermissionEnforcement: setting or changing an object's
// owner references needs the right to delete the object (the garbage
// collector would delete it with its owner), and setting
// blockOwnerDeletion on a reference needs the right to update the owner's
// finalizers (it holds the owner's deletion back).
#pragma once

#include <memory>

#include "machinery/api/meta/restmapper.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::gc {

namespace sadmission = server::admission;
namespace authorizer = server::authorization::authorizer;

inline constexpr char kPluginName[] = "OwnerReferencesPermissionEnforcement";

void Register(sadmission::Plugins& plugins);

class OwnerReferencesPermissions final : public sadmission::Interface,
                                         public sadmission::initializer::WantsAuthorizer,
                                         public ::unicorv::pkg::corvapiserver::admission::WantsRESTMapper {
 public:
  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }

  void SetAuthorizer(authorizer::AuthorizerPtr a) override { authorizer_ = std::move(a); }
  void SetRESTMapper(std::shared_ptr<const machinery::api::meta::RESTMapper> mapper) override {
    mapper_ = std::move(mapper);
  }
  // "missing authorizer", else "missing restMapper".
  sadmission::Error Validate() const override;

 private:
  authorizer::AuthorizerPtr authorizer_;
  std::shared_ptr<const machinery::api::meta::RESTMapper> mapper_;
};

}  // namespace unicorv::plugin::pkg::admission::gc
