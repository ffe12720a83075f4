/*
 * Checks the score for each QoS class on an 8 GiB machine, with pods built from a memory request
 * and limit.
 */
#include "pkg/corvlet/qos/policy.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::corvlet::qos {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;

TEST(CorvletOOMScore, ByQOSClass) {
  constexpr int64_t kCap = 8LL << 30;
  // An empty string leaves that quantity out. The CPU values settle the class: with both given,
  // CPU request and limit are both 1, so equal memory makes the pod Guaranteed; with only a limit,
  // the CPU request of 100m under a limit of 1 makes it Burstable.
  auto pod = [](std::string req, std::string lim) {
    v1::Pod p;
    v1::Container c{.Name = "c"};
    if (!req.empty()) c.Resources.Requests["memory"] = *ParseQuantity(req);
    if (!lim.empty()) {
      c.Resources.Limits["memory"] = *ParseQuantity(lim);
      c.Resources.Limits["cpu"] = *ParseQuantity("1");
    }
    if (!lim.empty()) c.Resources.Requests["cpu"] = *ParseQuantity(req.empty() ? "100m" : "1");
    p.Spec.Containers.push_back(c);
    return p;
  };
  struct Case {
    const char* what;
    v1::Pod pod;
    int want;
  } cases[] = {
      {"best effort", pod("", ""), 1000},
      {"guaranteed", pod("1Gi", "1Gi"), -998},
      {"burstable, no memory request", pod("", "1Gi"), 999},
      {"burstable, half the machine", pod("4Gi", ""), 500},
      {"burstable, the whole machine", pod("8Gi", ""), 2},
      {"burstable, more than the machine", pod("1Pi", ""), 2},
      {"burstable, a request whose thousandfold exceeds 64 bits", pod("16Pi", ""), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(GetContainerOOMScoreAdjust(c.pod, c.pod.Spec.Containers[0], kCap), c.want) << c.what;
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::qos
