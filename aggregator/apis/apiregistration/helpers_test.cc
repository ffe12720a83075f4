// The kind's wire form and its ordering and condition helpers.
#include "aggregator/apis/apiregistration/helpers.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::aggregator::apis::apiregistration {
namespace {

// Builds an object with just the fields the sorting reads. Spec.Version stays empty, so the JSON
// tests set it themselves.
APIService Make(const std::string& name, const std::string& group, int32_t gp, int32_t vp) {
  APIService s;
  s.ObjectMeta.Name = name;
  s.Spec.Group = group;
  s.Spec.GroupPriorityMinimum = gp;
  s.Spec.VersionPriority = vp;
  return s;
}

TEST(APIServiceJSON, LocalObjectWritesNullServiceAndBundleAndBothPriorities) {
  APIService s = Make("v1.", "", 18000, 1);
  s.Spec.Version = "v1";
  auto json = machinery::reflect::ToJson(s);
  ASSERT_TRUE(json.ok());
  // Service and caBundle are written as null when unset, while the empty group and the false
  // insecureSkipTLSVerify are left out. That is why "version" directly follows "service" in the
  // expected text.
  EXPECT_NE(json->find(R"("spec":{"service":null,"version":"v1","caBundle":null,"groupPriorityMinimum":18000,"versionPriority":1})"),
            std::string::npos)
      << *json;
  // The status key is written even without conditions, because only the conditions field inside it
  // is omitted when empty.
  EXPECT_NE(json->find(R"("status":{})"), std::string::npos) << *json;

  APIService back;
  ASSERT_TRUE(machinery::reflect::FromJson(*json, &back).ok());
  // The defaulted equality compares member by member, so a field lost or altered on the way
  // through JSON fails here.
  EXPECT_EQ(back, s);
}

TEST(APIServiceJSON, RemoteObjectRoundTrips) {
  APIService s = Make("v1alpha1.wardle.example", "wardle.example", 100, 15);
  s.Spec.Version = "v1alpha1";
  s.Spec.Service = ServiceReference{"wardle", "api"};
  s.Spec.CABundle = machinery::reflect::Bytes("-----BEGIN CERTIFICATE-----");
  // The transition time is left at its default, so the round trip also covers a condition that has
  // none set.
  APIServiceCondition c{kAvailable, kConditionFalse, {}, "ServiceNotFound", "gone"};
  s.Status.Conditions = {c};
  auto json = machinery::reflect::ToJson(s);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("service":{"namespace":"wardle","name":"api"})"), std::string::npos) << *json;
  APIService back;
  ASSERT_TRUE(machinery::reflect::FromJson(*json, &back).ok());
  EXPECT_EQ(back, s);
}

// Reduces the nested result to object names, keeping both orders, so that a mismatch prints
// readably.
std::vector<std::vector<std::string>> Names(const std::vector<std::vector<APIService>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& s : g) out.back().push_back(s.ObjectMeta.Name);
  }
  return out;
}

// The group sort yields v2.high (17000), v3.low (16000), v1alpha1.tie and v1beta1.tie (500),
// v1.high (300), v1.low (100), which fixes the groups as high, low, tie. The version sort then
// moves v1.high (15) ahead of v2.high (9), although its group priority is far lower.
TEST(SortedByGroupAndVersion, GroupsByBestObjectVersionsByPriorityThenName) {
  std::vector<APIService> in = {
      Make("v1.low", "low", 100, 10),        Make("v2.high", "high", 17000, 9),
      Make("v1.high", "high", 300, 15),      Make("v1beta1.tie", "tie", 500, 5),
      Make("v1alpha1.tie", "tie", 500, 5),   Make("v3.low", "low", 16000, 20),
  };
  // "low" ranks by its best object (16000), above "tie" (500); inside a
  // group the higher version priority wins, equal ones go by name.
  EXPECT_EQ(Names(SortedByGroupAndVersion(in)),
            (std::vector<std::vector<std::string>>{{"v1.high", "v2.high"}, {"v3.low", "v1.low"}, {"v1alpha1.tie", "v1beta1.tie"}}));
}

// The third case has several dots: only the first one separates, so the rest stay in the group.
TEST(APIServiceNameToGroupVersion, SplitsAtTheFirstDot) {
  struct Case {
    std::string name, group, version;
  } cases[] = {
      {"v1.", "", "v1"},
      {"v1beta1.apps", "apps", "v1beta1"},
      {"v1alpha1.wardle.example.com", "wardle.example.com", "v1alpha1"},
  };
  for (const auto& c : cases) {
    auto gv = APIServiceNameToGroupVersion(c.name);
    EXPECT_EQ(gv.Group, c.group) << c.name;
    EXPECT_EQ(gv.Version, c.version) << c.name;
  }
}

TEST(SetAPIServiceCondition, TransitionTimeMovesOnlyWithTheStatus) {
  APIService s;
  const auto t1 = machinery::apis::meta::v1::Time::Unix(100, 0);
  const auto t2 = machinery::apis::meta::v1::Time::Unix(200, 0);
  SetAPIServiceCondition(&s, {kAvailable, kConditionFalse, t1, "A", "a"});
  // Same type and same status, but a later time: the entry is updated in place, so the size stays
  // 1 and t1 survives, while reason and message are replaced.
  SetAPIServiceCondition(&s, {kAvailable, kConditionFalse, t2, "B", "b"});
  ASSERT_EQ(s.Status.Conditions.size(), 1u);
  EXPECT_EQ(s.Status.Conditions[0].LastTransitionTime, t1);
  EXPECT_EQ(s.Status.Conditions[0].Reason, "B");
  EXPECT_EQ(s.Status.Conditions[0].Message, "b");
  EXPECT_FALSE(IsAPIServiceConditionTrue(s, kAvailable));

  // False to True is a real change of status, so this time t2 is taken over.
  SetAPIServiceCondition(&s, {kAvailable, kConditionTrue, t2, "Passed", "ok"});
  EXPECT_EQ(s.Status.Conditions[0].LastTransitionTime, t2);
  EXPECT_TRUE(IsAPIServiceConditionTrue(s, kAvailable));
  // A type that is not in the list counts as not true.
  EXPECT_FALSE(IsAPIServiceConditionTrue(s, "Other"));

  // A type not seen before is appended and leaves the existing condition alone.
  SetAPIServiceCondition(&s, {"Other", kConditionTrue, t1, "", ""});
  EXPECT_EQ(s.Status.Conditions.size(), 2u);
}

}  // namespace
}  // namespace unicorv::aggregator::apis::apiregistration
