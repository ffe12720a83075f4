// The cluster API server's plugin initializer: the dependencies its own
// admission plugins ask for, beyond the generic ones. The assembly fills
// it; it runs before the generic initializer, so where both offer the same
// dependency the generic setter runs second.
//
// The clientsets, the internal informer factory and the quota registry are
// the assembly's; here they are opaque handles that the plugins needing
// them downcast to what the assembly gives.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "machinery/api/meta/restmapper.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/interfaces.h"

namespace unicorv::pkg::corvapiserver::admission {

namespace sadmission = server::admission;

class InternalClientSet {
 public:
  virtual ~InternalClientSet() = default;
};
// The versioned clientset of the main API tree (not the generic one).
class ExternalClientSet {
 public:
  virtual ~ExternalClientSet() = default;
};
class InternalInformerFactory {
 public:
  virtual ~InternalInformerFactory() = default;
};
class QuotaRegistry {
 public:
  virtual ~QuotaRegistry() = default;
};

// Where a service can be reached.
class ServiceResolver {
 public:
  virtual ~ServiceResolver() = default;
  virtual base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const = 0;
};

class WantsInternalCorvClientSet : public virtual sadmission::Validator {
 public:
  virtual void SetInternalCorvClientSet(std::shared_ptr<InternalClientSet> client) = 0;
};
class WantsExternalCorvClientSet : public virtual sadmission::Validator {
 public:
  virtual void SetExternalCorvClientSet(std::shared_ptr<ExternalClientSet> client) = 0;
};
class WantsInternalCorvInformerFactory : public virtual sadmission::Validator {
 public:
  virtual void SetInternalCorvInformerFactory(std::shared_ptr<InternalInformerFactory> factory) = 0;
};
// The same contract as the generic one: a plugin that wants the authorizer
// gets it from both initializers.
using WantsAuthorizer = sadmission::initializer::WantsAuthorizer;
class WantsCloudConfig {
 public:
  virtual ~WantsCloudConfig() = default;
  virtual void SetCloudConfig(const std::string& config) = 0;
};
class WantsRESTMapper {
 public:
  virtual ~WantsRESTMapper() = default;
  virtual void SetRESTMapper(std::shared_ptr<const machinery::api::meta::RESTMapper> mapper) = 0;
};
class WantsQuotaRegistry : public virtual sadmission::Validator {
 public:
  virtual void SetQuotaRegistry(std::shared_ptr<QuotaRegistry> registry) = 0;
};
class WantsServiceResolver {
 public:
  virtual ~WantsServiceResolver() = default;
  virtual void SetServiceResolver(std::shared_ptr<const ServiceResolver> resolver) = 0;
};
class WantsClientCert {
 public:
  virtual ~WantsClientCert() = default;
  virtual void SetClientCert(const std::string& cert, const std::string& key) = 0;
};

class PluginInitializer final : public sadmission::PluginInitializer {
 public:
  std::shared_ptr<InternalClientSet> internal_client;
  std::shared_ptr<ExternalClientSet> external_client;
  std::shared_ptr<InternalInformerFactory> informers;
  server::authorization::authorizer::AuthorizerPtr authorizer;
  std::string cloud_config;  // the cloud provider file's bytes, when one is named
  std::shared_ptr<const machinery::api::meta::RESTMapper> rest_mapper;
  std::shared_ptr<QuotaRegistry> quota_registry;

  PluginInitializer& SetServiceResolver(std::shared_ptr<const ServiceResolver> resolver) {
    service_resolver_ = std::move(resolver);
    return *this;
  }
  PluginInitializer& SetClientCert(std::string cert, std::string key) {
    client_cert_ = std::move(cert);
    client_key_ = std::move(key);
    return *this;
  }

  // Serves, in order: internal client, external client, internal informers,
  // authorizer, cloud configuration, REST mapper, quota registry, service
  // resolver, client certificate. A plugin that wants the resolver or the
  // certificate while the initializer lacks it ends the process (this runs
  // while the server is configured).
  void Initialize(sadmission::Interface& plugin) const override;

 private:
  std::shared_ptr<const ServiceResolver> service_resolver_;
  std::string client_cert_, client_key_;
};

}  // namespace unicorv::pkg::corvapiserver::admission
