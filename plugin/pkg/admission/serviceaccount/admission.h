// ServiceAccount: gives every new pod a service account ("default" when it
// names none), mounts the account's API token into each container, and
// copies the account's image pull secrets when the pod has none. Mirror
// pods may reference neither accounts nor secrets.
//
// The token secrets are made by a controller after the account; the plugin
// only reads them, through a lister, and refuses the pod until one exists.
#pragma once

#include <memory>
#include <string>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/handler.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::serviceaccount {

namespace sadmission = server::admission;
namespace api = ::unicorv::pkg::api;

inline constexpr char kPluginName[] = "ServiceAccount";
inline constexpr char kDefaultServiceAccountName[] = "default";
inline constexpr char kDefaultAPITokenMountPath[] = "/var/run/secrets/corvane.internal/serviceaccount";
// On an account: "true" limits the pods' secrets to those the account lists.
inline constexpr char kEnforceMountableSecretsAnnotation[] = "corvane.internal/enforce-mountable-secrets";

void Register(sadmission::Plugins& plugins);

class ServiceAccount final : public sadmission::Interface, public listers::WantsSources {
 public:
  ServiceAccount() : handler_({sadmission::Operation::kCreate}) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetSources(std::shared_ptr<listers::Sources> sources) override;
  // "missing service account lister", else "missing secret lister".
  sadmission::Error Validate() const override;

  void SetListers(std::shared_ptr<const listers::ServiceAccountLister> accounts,
                  std::shared_ptr<const listers::SecretLister> secrets, std::function<bool()> synced = nullptr);

 private:
  // The name of the account's token secret; empty when none exists yet.
  listers::Got<std::string> TokenName(const api::ServiceAccount& sa) const;

  sadmission::Handler handler_;
  std::shared_ptr<const listers::ServiceAccountLister> accounts_;
  std::shared_ptr<const listers::SecretLister> secrets_;
};

}  // namespace unicorv::plugin::pkg::admission::serviceaccount
