// The cluster API server component: from one option record, the servers of
// the chain built and served behind one listener until the stop signal.
// Every run builds its registries, clients and informers afresh from a copy
// of the record and stops everything it started before it returns, so the
// launcher can run it again after a failure.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "client/informers/factory.h"
#include "client/rest/config.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"
#include "pkg/client/informers/informers_generated/internalversion/factory.h"
#include "pkg/corvapiserver/options/options.h"
#include "pkg/master/master.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/server/storage/storage_factory.h"

namespace unicorv::cmd::corv_apiserver::app {

// Serves until `stop`; answers an error when building or serving fails.
base::Status Run(options::ServerRunOptions o, std::stop_token stop);

// The storage factory of the core server's resources.
base::Result<std::shared_ptr<server::server::storage::DefaultStorageFactory>> BuildStorageFactory(
    const options::ServerRunOptions& o);

// Completes the defaults in place (advertise address, a self-signed serving
// pair where none is given, the external host from the cloud provider,
// service-account key, deserialization cache size) and fills the process's watch-cache size table
// from the memory budget and the overrides; a size below 1 is an error.
base::Status DefaultOptions(options::ServerRunOptions& o);

// Applies the insecure serving options, then the secure ones: with both
// ports on, the server's own loopback clients go to the secure port.
base::Result<std::optional<pkg::corvapiserver::options::InsecureServingInfo>> ApplyServing(
    options::ServerRunOptions& o, ::unicorv::server::server::Config& c);

// The server's own clients over its loopback configuration and the shared
// informer factories over them, each resyncing every 10 minutes. With
// CORV_API_VERSIONS set an internal clientset that cannot be made is logged
// and left out, and so is its factory.
struct LoopbackClients {
  std::shared_ptr<pkg::client::clientset_generated::internalclientset::Clientset> internal;
  std::shared_ptr<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory>
      internal_informers;
  std::shared_ptr<::unicorv::client::corvane::Clientset> external;
  std::shared_ptr<::unicorv::client::informers::SharedInformerFactory> informers;
};
base::Result<LoopbackClients> BuildLoopbackClients(const ::unicorv::client::rest::Config& loopback);

// Whether one of the store's servers accepts a TCP connection within 1 s;
// an unparsable URL is an error.
base::Result<bool> CheckHoardServers(const std::vector<std::string>& servers);

// A CA file's bytes; none for an empty name. A read error is returned.
base::Result<std::string> ReadCAOrNil(const std::string& file);

// The authorizer of the option record's modes over the shared informers,
// every mode this server knows registered first; its error unchanged.
base::Result<::unicorv::server::authorization::authorizer::AuthorizerPtr> BuildAuthorizer(
    const options::ServerRunOptions& o, std::shared_ptr<::unicorv::client::informers::SharedInformerFactory> informers);

// The roles and bindings of the RBAC group are put in place at start only
// when requests are authorized by RBAC: otherwise their hook is switched off.
void DisableRBACBootstrapUnlessAuthorizing(const std::vector<std::string>& modes, server::server::Config& c);

}  // namespace unicorv::cmd::corv_apiserver::app
