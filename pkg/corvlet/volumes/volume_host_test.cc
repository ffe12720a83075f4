#include "pkg/corvlet/volumes/volume_host.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::volumes {
namespace {

// A plug-in asking for the host's address gets the one the agent knows
// (the node's, when no address is configured), or why there is none.
TEST(CorvletVolumeHost, HostIPAsTheAgentKnowsIt) {
  base::Result<std::string> known = std::string("192.0.2.7");
  HostDeps d;
  d.host_ip = [&] { return known; };
  CorvletVolumeHost host(d);
  EXPECT_EQ(*host.GetHostIP(), "192.0.2.7");
  known = base::NotFound("host IP unknown: node n1 has no address");
  EXPECT_EQ(host.GetHostIP().status().message(), "cannot get node: host IP unknown: node n1 has no address");
  CorvletVolumeHost configured(HostDeps{.node_ip = "10.0.0.1"});
  EXPECT_EQ(*configured.GetHostIP(), "10.0.0.1");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
