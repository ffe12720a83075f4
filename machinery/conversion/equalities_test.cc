#include "machinery/conversion/equalities.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/testing/records/records.h"

namespace unicorv::machinery::conversion {
namespace {

using testing::records::Amount;
using testing::records::Container;
using testing::records::Pod;
using testing::records::SamplePod;
using testing::records::Tree;

// Amounts equal by value: "1" and "1000m" are the same.
Equalities WithAmounts() {
  Equalities e;
  e.AddFunc<Amount>([](const Amount& a, const Amount& b) {
    auto milli = [](const std::string& t) {
      return t.size() > 1 && t.back() == 'm' ? std::stoll(t.substr(0, t.size() - 1)) : std::stoll(t) * 1000;
    };
    return milli(a.text) == milli(b.text);
  });
  return e;
}

TEST(Equalities, DeepEqual) {
  Equalities e = WithAmounts();
  Pod a = SamplePod(), b = SamplePod();
  EXPECT_TRUE(e.DeepEqual(a, b));
  a.Spec.Containers[0].Resources.Limits["cpu"] = {"1"};
  b.Spec.Containers[0].Resources.Limits["cpu"] = {"1000m"};
  EXPECT_TRUE(e.DeepEqual(a, b));
  EXPECT_FALSE(Equalities().DeepEqual(a, b));  // plain representation differs
  b.Spec.Containers[1].Args.push_back("x");
  EXPECT_FALSE(e.DeepEqual(a, b));
  b = a;
  b.Status.StartTime.reset();
  EXPECT_FALSE(e.DeepEqual(a, b));
  b = a;
  b.ObjectMeta.Labels["new"] = "1";
  EXPECT_FALSE(e.DeepEqual(a, b));
  // Null and empty bytes are the same.
  b = a;
  a.Spec.Data = reflect::Bytes();
  b.Spec.Data = reflect::Bytes("");
  EXPECT_TRUE(e.DeepEqual(a, b));
  Tree t1, t2;
  t1.Left = Tree{};
  t2.Left = Tree{};
  t2.Left->Name = "x";
  EXPECT_FALSE(e.DeepEqual(t1, t2));
}

// A null list or map equals an empty one, also where the member can be
// absent: an update that only turns one into the other changes nothing.
TEST(Equalities, AbsentListsAndMapsEqualEmptyOnes) {
  using List = std::optional<std::vector<std::string>>;
  using Map = std::optional<std::map<std::string, std::string>>;
  Equalities e;
  struct Case {
    const char* what;
    List a, b;
    bool equal;
  } lists[] = {
      {"absent, empty", std::nullopt, List(std::in_place), true},
      {"empty, absent", List(std::in_place), std::nullopt, true},
      {"absent, one entry", std::nullopt, List(std::vector<std::string>{"x"}), false},
      {"one entry, absent", List(std::vector<std::string>{"x"}), std::nullopt, false},
  };
  for (const auto& c : lists) EXPECT_EQ(e.DeepEqual(c.a, c.b), c.equal) << c.what;
  EXPECT_TRUE(e.DeepEqual(Map(), Map(std::in_place)));
  EXPECT_FALSE(e.DeepEqual(Map(), Map(std::map<std::string, std::string>{{"a", "b"}})));
  // Other absent values stay apart from their zero value.
  EXPECT_FALSE(e.DeepEqual(std::optional<int64_t>(), std::optional<int64_t>(0)));
  // A present empty list is a derivative of an absent one; a filled one is not.
  EXPECT_TRUE(e.DeepDerivative(List(std::in_place), List()));
  EXPECT_FALSE(e.DeepDerivative(List(std::vector<std::string>{"x"}), List()));
}

TEST(Equalities, DeepDerivative) {
  Equalities e;
  Pod full = SamplePod();
  Pod partial;
  partial.ObjectMeta.Name = full.ObjectMeta.Name;
  partial.ObjectMeta.Generation = full.ObjectMeta.Generation;
  partial.ObjectMeta.CreationTimestamp = full.ObjectMeta.CreationTimestamp;
  partial.Spec.Priority = full.Spec.Priority;
  partial.Spec.Weight = full.Spec.Weight;
  partial.Spec.Containers.resize(1);
  partial.Spec.Containers[0].Name = "web";
  partial.Spec.Containers[0].Ports = {full.Spec.Containers[0].Ports[0]};
  partial.Spec.Containers[0].LivenessProbe = full.Spec.Containers[0].LivenessProbe;
  partial.Spec.Containers[0].Privileged = false;
  partial.Spec.Extension = full.Spec.Extension;
  EXPECT_TRUE(e.DeepDerivative(partial, full));
  EXPECT_FALSE(e.DeepDerivative(full, partial));
  partial.Spec.Priority = 5;  // a set number must match
  EXPECT_FALSE(e.DeepDerivative(partial, full));
  std::vector<std::string> a{"a"}, ab{"a", "b"};
  EXPECT_TRUE(e.DeepDerivative(a, ab));
  EXPECT_FALSE(e.DeepDerivative(ab, a));
  EXPECT_TRUE(e.DeepDerivative(reflect::TypeOf<Pod>(), nullptr, &full));
  EXPECT_FALSE(e.DeepDerivative(reflect::TypeOf<Pod>(), &full, nullptr));
}

}  // namespace
}  // namespace unicorv::machinery::conversion
