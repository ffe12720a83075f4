// The custom resource server: the last server of the delegation chain. It
// serves the definitions group ("apiextensions.cvz.internal/v1beta1",
// "customresourcedefinitions" with "status") and, through the custom
// resource handler, every resource an established definition declares,
// with its discovery; its post-start hooks start the definitions informer
// and the discovery, naming and finalizer controllers.
//
//   apiserver::Config c{generic, {getter}};
//   auto s = std::move(c).Complete().New(server::EmptyDelegate());
//   core server built with (*s)->GenericAPIServer as its delegate.
//
// Thread safety: built by one thread at start-up; serves any number.
#pragma once

#include <memory>

#include "base/status.h"
#include "extensions-server/apiserver/options.h"
#include "extensions-server/client/informers/internalversion/factory.h"
#include "server/server/config.h"
#include "server/server/genericapiserver.h"

namespace unicorv::extensions_server::apiserver {

struct ExtraConfig {
  // Where custom resources are stored; required.
  std::shared_ptr<const ::unicorv::extensions_server::apiserver::CRDRESTOptionsGetter> CRDRESTOptionsGetter;
};

class CustomResourceDefinitions;
struct CompletedConfig;

struct Config {
  ::unicorv::server::server::Config GenericConfig;
  ::unicorv::extensions_server::apiserver::ExtraConfig ExtraConfig;

  // Discovery off (the handler answers "/apis"), the generic configuration
  // completed, version "0.1".
  CompletedConfig Complete() &&;
  CompletedConfig SkipComplete() &&;
};

struct CompletedConfig {
  ::unicorv::server::server::Config::Completed GenericConfig;
  ::unicorv::extensions_server::apiserver::ExtraConfig ExtraConfig;

  // Builds the server in front of `delegate` (server::EmptyDelegate() at
  // the end of the chain).
  base::Result<std::shared_ptr<CustomResourceDefinitions>> New(
      std::shared_ptr<const ::unicorv::server::server::DelegationTarget> delegate) &&;
};

class CustomResourceDefinitions {
 public:
  std::shared_ptr<::unicorv::server::server::GenericAPIServer> GenericAPIServer;
  // The definitions informers; started by "start-apiextensions-informers".
  std::shared_ptr<client::informers::internalversion::SharedInformerFactory> Informers;
  // The parts that serve and keep custom resources; owned here so they
  // live as long as the server.
  std::shared_ptr<void> Parts;
};

}  // namespace unicorv::extensions_server::apiserver
