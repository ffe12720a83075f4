// The app-container back end's settings taken from the agent's options.
#include "pkg/corvlet/rkt_backend.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/pod_runtime_options.h"
#include "pkg/corvlet/rkt/rkt.h"

namespace unicorv::pkg::corvlet {
namespace {

// Of the three modes, only "hairpin-veth" may turn on the back end's own hairpin. Rkt is filled
// with defaults first because RktOptionsOf dereferences it unchecked. The mode is printed when a
// case fails.
TEST(RktOptions, HairpinOnThePodsInterfaceOnlyInTheVethMode) {
  struct Case {
    std::string mode;
    bool hairpin;
  } cases[] = {
      {"hairpin-veth", true},
      {"promiscuous-bridge", false},
      {"none", false},
  };
  for (const auto& c : cases) {
    PodRuntimeOptions o;
    o.Rkt = RktRuntimeOptions{};
    o.HairpinMode = c.mode;
    EXPECT_EQ(RktOptionsOf(o).configure_hairpin_mode, c.hairpin) << c.mode;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
