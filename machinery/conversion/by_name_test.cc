#include "machinery/conversion/by_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace unicorv::machinery::conversion {
namespace {

// Two twins: A and B differ in Count's type and in one member each.
struct A {
  std::string Name;
  std::vector<std::string> Tags;
  int32_t Count = 0;
  std::string OnlyInA;
};
UNICORV_DECLARE_RECORD(A);
UNICORV_RECORD(A, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Tags, "tags"), UNICORV_FIELD(Count, "count"),
               UNICORV_FIELD(OnlyInA, "onlyInA"))

struct B {
  std::vector<std::string> Tags;
  std::string Name;
  std::optional<int32_t> Count;
  bool OnlyInB = false;
};
UNICORV_DECLARE_RECORD(B);
UNICORV_RECORD(B, UNICORV_FIELD(Tags, "tags"), UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Count, "count"),
               UNICORV_FIELD(OnlyInB, "onlyInB"))

TEST(FieldsByName, CopiesTheMatchingMembersAndLeavesTheNamedOnes) {
  auto copy = FieldsByName::Of<A, B>({"Count", "OnlyInA", "OnlyInB"});
  A a{"n", {"x", "y"}, 3, "a"};
  B b;
  b.Count = 9;
  b.OnlyInB = true;
  copy.Copy(a, &b);
  EXPECT_EQ(b.Name, "n");
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b.Count, 9);  // differs in type: the caller's to convert
  EXPECT_TRUE(b.OnlyInB);
}

void MakeAToB(const std::vector<std::string_view>& own) { FieldsByName::Of<A, B>(own); }

TEST(FieldsByNameDeathTest, RefusesMembersNeitherCopiedNorNamed) {
  base::InitLogging();  // the fatal message goes to stderr, where the death test reads it
  EXPECT_DEATH(MakeAToB({"OnlyInA", "OnlyInB"}), "member Count differs in type");
  EXPECT_DEATH(MakeAToB({"Count", "OnlyInA"}), "member OnlyInB has no source");
  EXPECT_DEATH(MakeAToB({"Count", "OnlyInB"}), "member OnlyInA has no destination");
  EXPECT_DEATH(MakeAToB({"Count", "OnlyInA", "OnlyInB", "Typo"}), "neither has a member Typo");
}

}  // namespace
}  // namespace unicorv::machinery::conversion
