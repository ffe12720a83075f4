/*
 * Checks the built-in catalogue through the process-wide registry, then the parsing of the volume
 * limit. The first test compares the two providers and builds every name they or a policy can use;
 * the second sets the environment variable case by case and checks both the returned limit and the
 * logged error.
 */
#include "plugin/pkg/scheduler/algorithmprovider/defaults/defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/testing/log_capture.h"
#include "plugin/pkg/scheduler/factory/plugins.h"

namespace unicorv::plugin::pkg::scheduler::algorithmprovider::defaults {
namespace {

TEST(Defaults, ProvidersDifferInOnePriority) {
  Register();
  Register();  // once per process, whatever the calls
  auto& r = factory::Plugins();
  // The names come back in alphabetical order, although DefaultProvider is registered first.
  EXPECT_EQ(r.ListAlgorithmProviders(), "ClusterAutoscalerProvider | DefaultProvider");
  auto d = r.GetAlgorithmProvider("DefaultProvider");
  auto ca = r.GetAlgorithmProvider("ClusterAutoscalerProvider");
  ASSERT_TRUE(d.ok() && ca.ok());
  EXPECT_EQ(d->FitPredicateKeys, ca->FitPredicateKeys);
  EXPECT_EQ(d->FitPredicateKeys.size(), 11u);
  // Applying the same swap to the default set must give the autoscaler set exactly, so any other
  // difference between the two fails here.
  EXPECT_EQ(CopyAndReplace(d->PriorityFunctionKeys, "LeastRequestedPriority", "MostRequestedPriority"),
            ca->PriorityFunctionKeys);

  // Every listed name builds, and the default weights sum to 10006.
  factory::PluginFactoryArgs args;
  // The arguments are left at their defaults, so this shows only that the factories can build;
  // none of the resulting predicates is run.
  auto preds = r.GetFitPredicateFunctions(d->FitPredicateKeys, args, nullptr);
  ASSERT_TRUE(preds.ok()) << preds.status().message();
  auto prios = r.GetPriorityFunctionConfigs(d->PriorityFunctionKeys, args, nullptr);
  ASSERT_TRUE(prios.ok()) << prios.status().message();
  // Six priorities of weight 1 plus one of 10000 make 10006, so a dropped priority or a changed
  // weight shows up in the sum.
  int64_t sum = 0;
  for (const auto& p : *prios) sum += p.Weight;
  EXPECT_EQ(sum, 10006);
  for (const char* name : {"PodFitsPorts", "PodFitsHostPorts", "PodFitsResources", "HostName", "MatchNodeSelector"}) {
    EXPECT_TRUE(r.GetFitPredicateFunctions({name}, args, nullptr).ok()) << name;
  }
  for (const char* name : {"ServiceSpreadingPriority", "EqualPriority", "ImageLocalityPriority", "MostRequestedPriority"}) {
    EXPECT_TRUE(r.GetPriorityFunctionConfigs({name}, args, nullptr).ok()) << name;
  }
}

TEST(Defaults, VolumeLimitFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int want;
    std::string log = "";  // the start of the error line a bad value leaves
  };
  const std::string positive = "Maximum PD volumes must be a positive value, using default of 39";
  const std::string unparsable = "Unable to parse maximum PD volumes value, using default of 39: ";
  // 3000000000 parses but exceeds INT_MAX, so it is capped silently; the twenty-digit number does
  // not parse at all, so it is logged and the default of 39 applies.
  for (const Case& c : {Case{nullptr, 39}, Case{"", 39}, Case{"25", 25}, Case{"+25", 25}, Case{"0", 39, positive},
                        Case{"-3", 39, positive}, Case{"ten", 39, unparsable}, Case{"12abc", 39, unparsable},
                        Case{"3000000000", INT_MAX}, Case{"99999999999999999999", 39, unparsable}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("CORV_MAX_PD_VOLS", c.value, 1);
    } else {
      ::unsetenv("CORV_MAX_PD_VOLS");
    }
    // Created anew for each case and before the call, so the lines seen belong to this value
    // alone.
    base::testing::LogCapture log;
    EXPECT_EQ(GetMaxVols(39), c.want);
    const auto lines = log.Lines();
    // No expected text means that nothing may be logged, which also covers the unset, empty and
    // capped cases.
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.log); }))
          << ::testing::PrintToString(lines);
    }
  }
  ::unsetenv("CORV_MAX_PD_VOLS");
  EXPECT_EQ(CopyAndReplace({"a", "b"}, "x", "y"), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithmprovider::defaults
