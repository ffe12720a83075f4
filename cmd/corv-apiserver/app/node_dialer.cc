/*
 * Turns the SSH, cloud provider and agent port options into a tunneler, a null pointer or an
 * error. The SSH user is looked at first, then the provider is made, then the ports are checked,
 * so with several bad settings the provider's error is the one returned.
 */
#include "cmd/corv-apiserver/app/node_dialer.h"

#include <fmt/format.h>

#include "pkg/cloudprovider/cloud.h"

namespace unicorv::cmd::corv_apiserver::app {

namespace tunneler = ::unicorv::pkg::master::tunneler;

base::Result<std::shared_ptr<tunneler::Tunneler>> CreateNodeDialer(const options::ServerRunOptions& o) {
  if (o.SSHUser.empty()) return std::shared_ptr<tunneler::Tunneler>();
  auto made = pkg::cloudprovider::InitCloudProvider(o.CloudProvider.CloudProvider, o.CloudProvider.CloudConfigFile);
  if (!made.ok()) return base::InvalidArgument("cloud provider could not be initialized: " + made.status().message());
  std::shared_ptr<pkg::cloudprovider::Interface> cloud = std::move(*made);
  // Stays empty without a provider or without instances; the tunneler is made all the same.
  tunneler::InstallSSHKeyFunc install;
  if (cloud && cloud->GetInstances() != nullptr) {
    // The lambda shares ownership of the provider, which keeps it alive for as long as the
    // tunneler holds the function.
    install = [cloud](const std::string& user, const std::string& key) {
      return cloud->GetInstances()->AddSSHKeyToAllInstances(user, key);
    };
  }
  if (o.CorvletConfig.Port == 0) {
    return base::InvalidArgument("must enable corvlet port if proxy ssh-tunneling is specified");
  }
  if (o.CorvletConfig.ReadOnlyPort == 0) {
    return base::InvalidArgument("must enable corvlet readonly port if proxy ssh-tunneling is specified");
  }
  // The agent's own health endpoint, reached from the node's end of a tunnel.
  std::string health = fmt::format("http://127.0.0.1:{}/healthz", o.CorvletConfig.ReadOnlyPort);
  return std::shared_ptr<tunneler::Tunneler>(
      std::make_shared<tunneler::SSHTunneler>(o.SSHUser, o.SSHKeyfile, std::move(health), std::move(install)));
}

}  // namespace unicorv::cmd::corv_apiserver::app
