#include "pkg/capabilities/capabilities.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::capabilities {
namespace {

// One process, one record: the defaults of the first Get stay in force.
TEST(CapabilitiesTest, FirstInitialisationWins) {
  Capabilities first = Get();
  EXPECT_FALSE(first.AllowPrivileged);
  EXPECT_TRUE(first.PrivilegedSources.HostNetworkSources.empty());
  EXPECT_EQ(first.PerConnectionBandwidthLimitBytesPerSec, 0);

  Initialize(Capabilities{true, {{"file"}, {"api"}, {"http"}}, 10});
  capabilities::Setup(true, {{"*"}, {}, {}}, 5);
  Capabilities later = Get();
  EXPECT_FALSE(later.AllowPrivileged);
  EXPECT_TRUE(later.PrivilegedSources.HostPIDSources.empty());
  EXPECT_EQ(later.PerConnectionBandwidthLimitBytesPerSec, 0);
}

}  // namespace
}  // namespace unicorv::pkg::capabilities
