/*
 * Fixes the exact figures of the CPU conversions, the cgroup settings chosen for each QoS class,
 * and the accepted forms of the memory reservation percentage. Pods are put together from short
 * maps of quantity strings, and their class follows from the requests and limits given.
 */
#include "pkg/corvlet/cm/pod_resources.h"

#include <gtest/gtest.h>

#include <limits>

#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;

// The parsed quantities are used without a check, so the strings in the cases must be valid.
v1::Container C(std::map<std::string, std::string> req, std::map<std::string, std::string> lim) {
  v1::Container c{.Name = "c"};
  for (auto& [k, v] : req) c.Resources.Requests[k] = *ParseQuantity(v);
  for (auto& [k, v] : lim) c.Resources.Limits[k] = *ParseQuantity(v);
  return c;
}

v1::Pod PodOf(std::vector<v1::Container> cs) {
  v1::Pod p;
  p.Spec.Containers = std::move(cs);
  return p;
}

TEST(CorvletPodResources, Conversions) {
  EXPECT_EQ(SharesFromMilliCPU(0), 2);
  // 1 millicore works out at 1 share and is raised to 2; 5 millicores of quota, further down, go
  // from 500 to 1000.
  EXPECT_EQ(SharesFromMilliCPU(1), 2);
  EXPECT_EQ(SharesFromMilliCPU(100), 102);
  EXPECT_EQ(SharesFromMilliCPU(1000), 1024);
  EXPECT_EQ(QuotaFromMilliCPU(0).quota, 0);
  EXPECT_EQ(QuotaFromMilliCPU(0).period, 0);
  EXPECT_EQ(QuotaFromMilliCPU(250).quota, 25000);
  EXPECT_EQ(QuotaFromMilliCPU(5).quota, 1000);
  EXPECT_EQ(QuotaFromMilliCPU(1).period, 100000);
  // A product past 64 bits neither wraps nor loses the quotient; a
  // quotient past them saturates.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 100G CPUs are 10^14 millicores. Times 100000 that is 10^19, more than 64 bits hold with a
  // sign, yet the quotient 10^16 fits.
  EXPECT_EQ(QuotaFromMilliCPU((*ParseQuantity("100G")).MilliValue()).quota, 10000000000000000);
  EXPECT_EQ(SharesFromMilliCPU(kMax), kMax);
}

// In the two-container case 200m gives 204 shares and the memory limits add up to 3Mi, but there
// is no quota because the second container has no CPU limit. In the next case one container lacks
// a memory limit, so no memory is set.
TEST(CorvletPodResources, ResourceConfigForPod) {
  struct Case {
    const char* what;
    v1::Pod pod;
    ResourceConfig want;
  } cases[] = {
      {"guaranteed", PodOf({C({{"cpu", "500m"}, {"memory", "256Mi"}}, {{"cpu", "500m"}, {"memory", "256Mi"}})}),
       {.Memory = 268435456, .CpuShares = 512, .CpuQuota = 50000, .CpuPeriod = 100000}},
      {"burstable, one cpu limit, both memory limits",
       PodOf({C({{"cpu", "100m"}}, {{"cpu", "200m"}, {"memory", "1Mi"}}), C({{"cpu", "100m"}}, {{"memory", "2Mi"}})}),
       {.Memory = 3 << 20, .CpuShares = 204}},
      {"burstable, nothing requested", PodOf({C({}, {{"memory", "1Mi"}}), C({}, {})}), {.CpuShares = 2}},
      {"best effort", PodOf({C({}, {})}), {.CpuShares = 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResourceConfigForPod(c.pod), c.want) << c.what;
}

TEST(CorvletPodResources, ParseQOSReserved) {
  // "-1%" is read as a number and fails the range check, while "+-0%" fails as a number because
  // only one sign is taken.
  struct Case {
    std::string value;
    int64_t want;
    std::string error;
  } cases[] = {
      {"50%", 50, ""},
      {"50%%", 50, ""},
      {"0%", 0, ""},
      {"100%", 100, ""},
      {"101%", 0, "percentage must be between 0 and 100"},
      {"-1%", 0, "percentage must be between 0 and 100"},
      {"50", 0, "percentage expected, got '50'"},
      {"x%", 0, "invalid number in percentage 'x%'"},
      {"+7%", 7, ""},
      {"+-0%", 0, "invalid number in percentage '+-0%'"},
  };
  for (const auto& c : cases) {
    auto got = ParseQOSReserved({{"memory", c.value}});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(got->at("memory"), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
  // The resource name is checked before the value, so a well-formed percentage does not help
  // another resource.
  EXPECT_EQ(ParseQOSReserved({{"cpu", "10%"}}).status().message(), "cannot reserve \"cpu\" resource");
  EXPECT_TRUE(ParseQOSReserved({})->empty());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
