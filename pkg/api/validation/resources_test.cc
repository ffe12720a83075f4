/*
 * Runs the resource validators on small literal inputs and compares the errors they return, as
 * full texts or as counts, with what is expected. RL turns pairs of name and amount into the lists
 * under test; the table rows go through ValidateResourceRequirements, while the later tests call
 * the name and quantity rules directly. Texts are matched in sequence, so the tests also fix the
 * order in which errors are reported. One test swaps the feature gate and must put it back before
 * it ends.
 */
#include "pkg/api/validation/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/features.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

// Names arrive as bare pointers, some into temporary strings that live only until the calling
// expression ends, so the list is built within the call.
ResourceList RL(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ResourceList l;
  for (const auto& [k, v] : entries) l.emplace(k, MustParse(v));
  return l;
}

TEST(ResourceRequirements, Table) {
  const Path p = field::NewPath("spec", "containers").Index(0).Child("resources");
  struct Case {
    const char* what;
    ResourceList limits, requests;
    // Full error texts in the order reported; an empty list means that the input must pass.
    std::vector<std::string> want;
  };
  const std::string gpu = std::string(kResourceNvidiaGPU);
  // Limits are reported before requests. A cpu limit of 500m is half of the requested 1 and fails,
  // whereas 1 and 1000m are the same amount and pass. The gpu rows expect equality in both
  // directions, with one message each. Overlay storage stands in both lists, yet a single error
  // under limits is expected. An amount of 1.5 comes back in its message as 1500m.
  std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"limit below request",
       RL({{"cpu", "500m"}}),
       RL({{"cpu", "1"}}),
       {"spec.containers[0].resources.limits: Invalid value: \"500m\": must be greater than or equal to cpu request"}},
      {"equal by value", RL({{"cpu", "1"}}), RL({{"cpu", "1000m"}}), {}},
      {"gpu request must equal limit",
       RL({{gpu.c_str(), "2"}}),
       RL({{gpu.c_str(), "1"}}),
       {"spec.containers[0].resources.requests: Invalid value: \"1\": must be equal to " + gpu + " limit"}},
      {"gpu request above limit: only the gpu message",
       RL({{gpu.c_str(), "1"}}),
       RL({{gpu.c_str(), "2"}}),
       {"spec.containers[0].resources.requests: Invalid value: \"2\": must be equal to " + gpu + " limit"}},
      {"overlay storage behind the gate",
       RL({{std::string(kResourceStorageOverlay).c_str(), "1Gi"}}),
       RL({{std::string(kResourceStorageOverlay).c_str(), "1Gi"}}),
       {"spec.containers[0].resources.limits: Forbidden: ResourceStorageOverlay field disabled by feature-gate for "
        "ResourceRequirements"}},
      {"standard but not for containers",
       RL({{"storage", "1Gi"}}),
       {},
       {"spec.containers[0].resources.limits[storage]: Invalid value: \"storage\": must be a standard resource for "
        "containers"}},
      {"unknown name: both messages; negative amount; every error reported",
       RL({{"bogus", "1"}, {"memory", "-1"}}),
       RL({{"pods", "1.5"}}),
       {"spec.containers[0].resources.limits[bogus]: Invalid value: \"bogus\": must be a standard resource type or "
        "fully qualified",
        "spec.containers[0].resources.limits[bogus]: Invalid value: \"bogus\": must be a standard resource for "
        "containers",
        "spec.containers[0].resources.limits[memory]: Invalid value: \"-1\": must be greater than or equal to 0",
        "spec.containers[0].resources.requests[pods]: Invalid value: \"pods\": must be a standard resource for "
        "containers",
        "spec.containers[0].resources.requests[pods]: Invalid value: 1500m: must be an integer"}},
      {"qualified names pass", RL({{"example.com/widget", "3"}}), {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Texts(ValidateResourceRequirements(c.limits, c.requests, p)), ElementsAreArray(c.want)) << c.what;
  }

  // This gate turns on a single feature, so the overlay limit that the table expects to be
  // forbidden is now accepted.
  SetFeatureGateForTest([](std::string_view f) { return f == kFeatureLocalStorageCapacityIsolation; });
  EXPECT_THAT(ValidateResourceRequirements(RL({{std::string(kResourceStorageOverlay).c_str(), "1Gi"}}), {}, p),
              IsEmpty());
  // Drops the lambda again, so that tests run later do not see this gate.
  SetFeatureGateForTest(nullptr);
}

TEST(ResourceNames, EmptyAndMultiSlashNames) {
  const Path p = field::NewPath("r");
  // The qualified-name messages end the general rule; the container rule still runs.
  auto empty = Texts(validateContainerResourceName("", p));
  // Must stop the test on a wrong count, because the lines below index up to the third element.
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_THAT(empty[0], ::testing::HasSubstr("name part must be non-empty"));
  EXPECT_EQ(empty[2], "r: Invalid value: \"\": must be a standard resource for containers");
  // Two slashes cost one error under either rule: for such a name the container rule adds no
  // message of its own.
  EXPECT_EQ(ValidateResourceQuotaResourceName("a/b/c", p).size(), 1u);
  EXPECT_EQ(validateContainerResourceName("a/b/c", p).size(), 1u);
  EXPECT_THAT(ValidateResourceQuotaResourceName("requests.storage", p), IsEmpty());
  EXPECT_THAT(Texts(ValidateResourceQuotaResourceName("storage", p)),
              ElementsAre("r: Invalid value: \"storage\": must be a standard resource for quota"));
}

TEST(ResourceQuantities, IntegerResourcesAndBasicAmounts) {
  const Path p = field::NewPath("q");
  // The prefix is tried both with a name after it and bare; both forms demand whole amounts.
  const std::string opaque = std::string(kOpaqueIntResourcePrefix) + "foo";
  struct Case {
    std::string name;
    const char* amount;
    size_t errors;
  };
  // What counts is the value, not the spelling: 2000m is 2 and passes, 1500m is 1.5 and fails. For
  // pods, -500m breaks two rules at once, being negative and not whole. Cpu may be a fraction.
  for (const Case& c : std::vector<Case>{{"pods", "1.5", 1},
                                         {"pods", "500m", 1},
                                         {"pods", "1500m", 1},
                                         {"pods", "2", 0},
                                         {"pods", "2000m", 0},
                                         {opaque, "500m", 1},
                                         {std::string(kOpaqueIntResourcePrefix), "500m", 1},
                                         {"cpu", "500m", 0},
                                         {"pods", "-500m", 2}}) {
    EXPECT_EQ(ValidateResourceQuantityValue(c.name, MustParse(c.amount), p).size(), c.errors) << c.name << c.amount;
  }
  EXPECT_THAT(validateBasicResource(MustParse("0"), p), IsEmpty());
  // The amount -1m is shown as -1, since the message carries a whole number; zero, just above, is
  // still a valid amount.
  EXPECT_THAT(Texts(validateBasicResource(MustParse("-1m"), p)),
              ElementsAre("q: Invalid value: -1: must be a valid resource quantity"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
