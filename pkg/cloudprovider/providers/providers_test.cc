#include "pkg/cloudprovider/providers/providers.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::cloudprovider::providers {
namespace {

// The names a component's --cloud-provider may give. A second registration
// of a registered name ends the process, which proves each one is there
// without building a provider (their factories may reach the network).
TEST(ProvidersDeathTest, EveryCarriedProviderIsRegisteredOnce) {
  RegisterAll();
  RegisterAll();  // a second call registers nothing twice
  for (const char* name :
       {"aws", "azure", "cloudstack", "gce", "mesos", "openstack", "ovirt", "photon", "rackspace", "vsphere"}) {
    EXPECT_DEATH(
        {
          base::InitLogging();
          RegisterCloudProvider(name, nullptr);
        },
        std::string("Cloud provider \"") + name + "\" was registered twice")
        << name;
  }
  // "external" is answered by InitCloudProvider itself, never by a factory.
  auto external = GetCloudProvider("external", nullptr);
  ASSERT_TRUE(external.ok());
  EXPECT_EQ(*external, nullptr);
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::providers
