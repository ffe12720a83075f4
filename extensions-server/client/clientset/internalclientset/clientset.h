// The definitions clientset: the group client and a discovery client, with
// one shared rate limiter when the configuration asks for a positive rate.
#pragma once

#include <memory>

#include "client/discovery/discovery_client.h"
#include "extensions-server/client/clientset/internalclientset/typed/apiextensions/internalversion/apiextensions_client.h"

namespace unicorv::extensions_server::client::clientset::internalclientset {

class Clientset {
 public:
  static base::Result<std::shared_ptr<Clientset>> NewForConfig(const ::unicorv::client::rest::Config& config);

  const std::shared_ptr<typed::apiextensions::internalversion::ApiextensionsClient>& Apiextensions() const {
    return apiextensions_;
  }
  const std::shared_ptr<::unicorv::client::discovery::DiscoveryClient>& Discovery() const { return discovery_; }

 private:
  std::shared_ptr<typed::apiextensions::internalversion::ApiextensionsClient> apiextensions_;
  std::shared_ptr<::unicorv::client::discovery::DiscoveryClient> discovery_;
};

}  // namespace unicorv::extensions_server::client::clientset::internalclientset
