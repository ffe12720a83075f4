/*
 * Asks a plugin, one dynamic_cast at a time, which dependencies it wants and calls the matching
 * setter; a plugin may match several casts or none. The resolver and the certificate pair are
 * checked before they are handed over, while the public fields go out as they stand, null or empty
 * included.
 */
#include "pkg/corvapiserver/admission/initializer.h"

#include "base/log.h"

namespace unicorv::pkg::corvapiserver::admission {

void PluginInitializer::Initialize(sadmission::Interface& plugin) const {
  if (auto* w = dynamic_cast<WantsInternalCorvClientSet*>(&plugin)) w->SetInternalCorvClientSet(internal_client);
  if (auto* w = dynamic_cast<WantsExternalCorvClientSet*>(&plugin)) w->SetExternalCorvClientSet(external_client);
  if (auto* w = dynamic_cast<WantsInternalCorvInformerFactory*>(&plugin)) w->SetInternalCorvInformerFactory(informers);
  if (auto* w = dynamic_cast<WantsAuthorizer*>(&plugin)) w->SetAuthorizer(authorizer);
  if (auto* w = dynamic_cast<WantsCloudConfig*>(&plugin)) w->SetCloudConfig(cloud_config);
  if (auto* w = dynamic_cast<WantsRESTMapper*>(&plugin)) w->SetRESTMapper(rest_mapper);
  if (auto* w = dynamic_cast<WantsQuotaRegistry*>(&plugin)) w->SetQuotaRegistry(quota_registry);
  // The check sits inside the cast, so an initializer without a resolver still serves plugins that
  // never ask for one.
  if (auto* w = dynamic_cast<WantsServiceResolver*>(&plugin)) {
    if (!service_resolver_) base::LogFatal("An admission plugin wants the service resolver, but it was not provided.");
    w->SetServiceResolver(service_resolver_);
  }
  if (auto* w = dynamic_cast<WantsClientCert*>(&plugin)) {
    // One empty half is enough to fail: cert "C" with key "" ends the process.
    if (client_cert_.empty() || client_key_.empty()) {
      base::LogFatal("An admission plugin wants a client cert/key, but they were not provided.");
    }
    w->SetClientCert(client_cert_, client_key_);
  }
}

}  // namespace unicorv::pkg::corvapiserver::admission
