#include "pkg/controller/client_builder.h"

namespace unicorv::pkg::controller {

base::Result<std::shared_ptr<client::corvane::Clientset>> ControllerClientBuilder::Client(
    const std::string& name) const {
  UNICORV_ASSIGN_OR_RETURN(auto config, Config(name));
  return client::corvane::Clientset::NewForConfig(config);
}

base::Result<client::rest::Config> SimpleControllerClientBuilder::Config(const std::string& name) const {
  client::rest::Config c = base_;
  c.UserAgent.clear();
  client::rest::AddUserAgent(c, name);
  return c;
}

}  // namespace unicorv::pkg::controller
