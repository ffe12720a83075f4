/*
 * Supplies the do-nothing network plug-in by building the network package's fake plug-in under the
 * given name.
 */
#include "pkg/corvlet/devedaruza/network.h"

#include "pkg/corvlet/network/testing/fake_plugin.h"

namespace unicorv::pkg::corvlet::devedaruza {

std::shared_ptr<NetworkPlugin> NewNoopNetworkPlugin(std::string name) {
  return std::make_shared<network::testing::FakeNetworkPlugin>(std::move(name));
}

}  // namespace unicorv::pkg::corvlet::devedaruza
