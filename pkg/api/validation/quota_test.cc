/*
 * Runs the quota and limit-range validators on small objects and compares the rendered error texts
 * with the expected ones, including their order and number. Table cases cover the quota spec and
 * the limit-range items, while the update tests change one stored object step by step. The texts
 * come partly from the shared name and amount rules, so a change of wording or of check order
 * there can fail tests here.
 */
#include "pkg/api/validation/quota.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

// Amounts are written as text so that cases can mix suffixes. With emplace, a repeated name keeps
// its first amount.
ResourceList RL(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ResourceList l;
  for (const auto& [k, v] : entries) l.emplace(k, MustParse(v));
  return l;
}

TEST(ResourceQuota, SpecAndScopes) {
  struct Case {
    const char* what;
    ResourceList hard;
    std::vector<std::string> scopes;
    std::vector<std::string> want;
  };
  // In the second case cpu 500m passes because only integer resources must be whole, while pods
  // 1.5 is reported in its canonical form, 1500m. In the third, the slash-qualified name is not a
  // standard quota resource, so the scope leaves it alone and only cpu is reported. The last case
  // uses pods because every known scope admits it, which leaves just the two conflict errors;
  // their texts are equal, so the order named in the case title is not itself proved.
  std::vector<Case> cases = {
      {"pods", RL({{"pods", "10"}}), {}, {}},
      {"fractional pods, non-quota name",
       RL({{"pods", "1.5"}, {"storage", "1Gi"}, {"cpu", "500m"}}),
       {},
       {"spec.hard[pods]: Invalid value: 1500m: must be an integer",
        "spec.hard[storage]: Invalid value: \"storage\": must be a standard resource for quota"}},
      {"best effort allows pods only", RL({{"pods", "1"}, {"cpu", "1"}, {"example.com/x", "1"}}), {"BestEffort"},
       {"spec.scopes: Invalid value: []string{\"BestEffort\"}: unsupported scope applied to resource"}},
      {"unknown scope restricts nothing", RL({{"services", "1"}}), {"Sometimes"},
       {"spec.scopes: Invalid value: []string{\"Sometimes\"}: unsupported scope"}},
      {"all four scopes: two conflicts, best effort first", RL({{"pods", "1"}}),
       {"Terminating", "NotTerminating", "BestEffort", "NotBestEffort"},
       {"spec.scopes: Invalid value: []string{\"Terminating\", \"NotTerminating\", \"BestEffort\", \"NotBestEffort\"}: "
        "conflicting scopes",
        "spec.scopes: Invalid value: []string{\"Terminating\", \"NotTerminating\", \"BestEffort\", \"NotBestEffort\"}: "
        "conflicting scopes"}},
  };
  // An empty want list demands that no error is returned, so it also catches extra ones.
  for (const Case& c : cases) {
    ResourceQuotaSpec spec{c.hard, c.scopes};
    EXPECT_THAT(Texts(ValidateResourceQuotaSpec(spec, field::NewPath("spec"))), ElementsAreArray(c.want)) << c.what;
  }
}

TEST(ResourceQuota, UpdatesKeepTheOtherHalf) {
  ResourceQuota old;
  old.ObjectMeta.Name = "q";
  old.ObjectMeta.Namespace = "default";
  old.ObjectMeta.ResourceVersion = "1";
  old.Spec = {RL({{"pods", "10"}}), {"Terminating", "BestEffort"}};
  old.Status = {RL({{"pods", "10"}}), RL({{"pods", "2"}})};
  ResourceQuota now = old;
  // Reordered and repeated scopes still form the same set, so the update must pass.
  now.Spec.Scopes = {"BestEffort", "Terminating", "BestEffort"};
  now.Status.Used = RL({{"pods", "9"}});
  EXPECT_THAT(ValidateResourceQuotaUpdate(now, old), IsEmpty());
  // The 9 used pods sent with the spec update must be replaced by the stored 2.
  EXPECT_EQ(now.Status, old.Status);

  // Starts afresh from the stored object, because the call above may have written to the new one.
  now = old;
  now.Spec.Scopes = {"NotTerminating"};
  EXPECT_THAT(Texts(ValidateResourceQuotaUpdate(now, old)),
              ElementsAre("spec.scopes: Invalid value: []string{\"NotTerminating\"}: field is immutable"));

  now = old;
  now.ObjectMeta.ResourceVersion = "";
  // Neither the changed hard amount nor its replacement shows up as an error; the final comparison
  // proves that the stored 10 pods came back.
  now.Spec.Hard = RL({{"pods", "99"}});
  now.Status.Used = RL({{"pods", "-1"}});
  // The empty version is reported twice, once by the metadata rule and once by the status update
  // itself, under different paths. The negative amount is whole, so it fails only the sign check.
  EXPECT_THAT(Texts(ValidateResourceQuotaStatusUpdate(now, old)),
              ElementsAre("metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "resourceVersion: Required value",
                          "status.used[pods]: Invalid value: \"-1\": must be greater than or equal to 0"));
  EXPECT_EQ(now.Spec, old.Spec);
}

TEST(LimitRange, Items) {
  struct Case {
    const char* what;
    std::vector<LimitRangeItem> items;
    std::vector<std::string> want;
  };
  // The maximum comes before the minimum in the arguments, matching the field order of the
  // aggregate below. Swapping them would still compile, since both are resource lists.
  auto item = [](std::string type, ResourceList max, ResourceList min, ResourceList def = {}, ResourceList req = {},
                 ResourceList ratio = {}) {
    return LimitRangeItem{std::move(type), std::move(max), std::move(min), std::move(def), std::move(req), std::move(ratio)};
  };
  // In the case on the order of amounts, memory has max 1 and min 1000m, which are equal by value
  // and give no error. In the same case the default request of 300m exceeds both the maximum of
  // 100m and the default of 50m, so it is reported twice. In the ratios case memory has no min or
  // max, so only the rule against ratios below 1 applies. The pod default request named x gets no
  // name error because the whole field is refused first.
  std::vector<Case> cases = {
      {"none", {}, {}},
      {"types: unknown, duplicated",
       {item("pod", {}, {}), item("Container", {}, {}), item("Container", {}, {}), item("team-a/custom", RL({{"storage", "1"}}), {})},
       {"spec.limits[0].type: Invalid value: \"pod\": must be a standard limit type or fully qualified",
        "spec.limits[2].type: Duplicate value: \"Container\""}},
      {"names by type; pod defaults refused; claims need storage",
       {item("Container", RL({{"storage", "1Gi"}}), {}), item("Pod", {}, {}, RL({{"cpu", "1"}}), RL({{"x", "1"}})),
        item("PersistentVolumeClaim", RL({{"cpu", "1"}}), {})},
       {"spec.limits[0].max[storage]: Invalid value: \"storage\": must be a standard resource for containers",
        "spec.limits[1].default: Forbidden: may not be specified when `type` is 'Pod'",
        "spec.limits[1].defaultRequest: Forbidden: may not be specified when `type` is 'Pod'",
        "spec.limits[2].limits: Required value: either minimum or maximum storage value is required, but neither was "
        "provided"}},
      {"order of amounts",
       {item("Container", RL({{"cpu", "100m"}, {"memory", "1"}}), RL({{"cpu", "200m"}, {"memory", "1000m"}}),
             RL({{"cpu", "50m"}}), RL({{"cpu", "300m"}}))},
       {"spec.limits[0].min[cpu]: Invalid value: 200m: min value 200m is greater than max value 100m",
        "spec.limits[0].defaultRequest[cpu]: Invalid value: 300m: default request value 300m is greater than max "
        "value 100m",
        "spec.limits[0].defaultRequest[cpu]: Invalid value: 300m: default request value 300m is greater than default "
        "limit value 50m",
        "spec.limits[0].default[cpu]: Invalid value: 200m: min value 200m is greater than default value 50m"}},
      {"default request under the min, default over the max",
       {item("Container", RL({{"cpu", "1"}}), RL({{"cpu", "500m"}}), RL({{"cpu", "2"}}), RL({{"cpu", "100m"}}))},
       {"spec.limits[0].defaultRequest[cpu]: Invalid value: 100m: min value 500m is greater than default request "
        "value 100m",
        "spec.limits[0].default[cpu]: Invalid value: 1: default value 2 is greater than max value 1"}},
      {"ratios",
       {item("Container", RL({{"cpu", "1"}}), RL({{"cpu", "100m"}}), {}, {}, RL({{"cpu", "20"}, {"memory", "500m"}}))},
       {"spec.limits[0].maxLimitRequestRatio[cpu]: Invalid value: 20: ratio 20 is greater than max/min = 10.000000",
        "spec.limits[0].maxLimitRequestRatio[memory]: Invalid value: 500m: ratio 500m is less than 1"}},
      {"ratio at the bound, min zero",
       {item("Container", RL({{"cpu", "1"}, {"memory", "1"}}), RL({{"cpu", "100m"}, {"memory", "0"}}), {}, {},
             RL({{"cpu", "10"}, {"memory", "1000"}}))},
       {}},
      {"min and max both zero: the bound is not a number, no error",
       {item("Container", RL({{"memory", "0"}}), RL({{"memory", "0"}}), {}, {}, RL({{"memory", "5"}}))},
       {}},
      {"a refused type still counts toward duplicates",
       {item("pod", {}, {}), item("pod", {}, {})},
       {"spec.limits[0].type: Invalid value: \"pod\": must be a standard limit type or fully qualified",
        "spec.limits[1].type: Invalid value: \"pod\": must be a standard limit type or fully qualified",
        "spec.limits[1].type: Duplicate value: \"pod\""}},
  };
  // Name and namespace are filled in so that the metadata rules add no errors to the expected
  // list.
  for (const Case& c : cases) {
    LimitRange lr;
    lr.ObjectMeta.Name = "l";
    lr.ObjectMeta.Namespace = "default";
    lr.Spec.Limits = c.items;
    EXPECT_THAT(Texts(ValidateLimitRange(lr)), ElementsAreArray(c.want)) << c.what;
  }

  // An empty type fails the qualified-name form and stops there: no standard-type error on top.
  LimitRange lr;
  lr.ObjectMeta.Name = "l";
  lr.ObjectMeta.Namespace = "default";
  lr.Spec.Limits = {LimitRangeItem{}};
  auto texts = Texts(ValidateLimitRange(lr));
  // Each holds for an empty list too, so without this line the next check would pass even if no
  // error came back.
  EXPECT_THAT(texts, ::testing::Not(IsEmpty()));
  // Matches only the start of each text, so the test does not depend on how many form errors an
  // empty name produces or on their full wording.
  EXPECT_THAT(texts, ::testing::Each(::testing::StartsWith("spec.limits[0].type: Invalid value: \"\": name part ")));
}

// The new object has a valid name and no items, so the create rules add nothing and both errors
// come from comparing metadata.
TEST(LimitRange, UpdateRunsTheMetadataRules) {
  LimitRange old;
  old.ObjectMeta.Name = "l";
  old.ObjectMeta.Namespace = "default";
  old.ObjectMeta.ResourceVersion = "4";
  LimitRange now = old;
  now.ObjectMeta.Name = "m";
  now.ObjectMeta.ResourceVersion = "";
  EXPECT_THAT(Texts(ValidateLimitRangeUpdate(now, old)),
              ElementsAre("metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "metadata.name: Invalid value: \"m\": field is immutable"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
