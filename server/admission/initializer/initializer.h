// The generic plugin initializer and the contracts by which a plugin asks
// for what it serves: a plugin implements the Wants contracts it needs, and
// the initializer calls each setter that applies, in this order: client,
// informers, authorizer.
#pragma once

#include <memory>

#include "server/admission/initializer/clients.h"
#include "server/admission/interfaces.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::admission::initializer {

// Each contract also asks the plugin to check itself (Validator): the
// registry does so after every initializer ran.
class WantsExternalCorvClientSet : public virtual Validator {
 public:
  virtual void SetExternalCorvClientSet(std::shared_ptr<ExternalClientSet> client) = 0;
};

class WantsExternalCorvInformerFactory : public virtual Validator {
 public:
  virtual void SetExternalCorvInformerFactory(std::shared_ptr<ExternalInformerFactory> factory) = 0;
};

class WantsAuthorizer : public virtual Validator {
 public:
  virtual void SetAuthorizer(authorization::authorizer::AuthorizerPtr authorizer) = 0;
};

class PluginInitializer final : public admission::PluginInitializer {
 public:
  PluginInitializer(std::shared_ptr<ExternalClientSet> client, std::shared_ptr<ExternalInformerFactory> informers,
                    authorization::authorizer::AuthorizerPtr authorizer)
      : client_(std::move(client)), informers_(std::move(informers)), authorizer_(std::move(authorizer)) {}

  void Initialize(Interface& plugin) const override;

 private:
  std::shared_ptr<ExternalClientSet> client_;
  std::shared_ptr<ExternalInformerFactory> informers_;
  authorization::authorizer::AuthorizerPtr authorizer_;
};

}  // namespace unicorv::server::admission::initializer
