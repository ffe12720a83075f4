/*
 * Checks the shared equality rules first on single values and then inside a record, where they
 * must reach map values and fields. The expected results depend on the rules comparing amounts,
 * instants and selector text rather than stored form.
 */
#include "machinery/api/equality/semantic.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/leaves/leaves.h"

namespace unicorv::machinery::api::equality {
namespace {

using apis::meta::v1::Time;
using resource::ParseQuantity;
using resource::Quantity;

// Carries a quantity map, a time and a selector, so comparing two Limits has to apply several
// registered rules below the top level.
struct Limits {
  std::map<std::string, Quantity> Amounts;
  Time Stamp;
  labels::Selector Selector;
  bool operator==(const Limits&) const = default;
};
UNICORV_DECLARE_RECORD(Limits);
UNICORV_RECORD(Limits, UNICORV_FIELD(Amounts, "amounts"), UNICORV_FIELD(Stamp, "stamp"),
               UNICORV_FIELD(Selector, "selector"))

TEST(Semantic, ValuesCompareByMeaning) {
  EXPECT_TRUE(DeepEqual(*ParseQuantity("1Gi"), *ParseQuantity("1073741824")));
  EXPECT_TRUE(DeepEqual(*ParseQuantity("100m"), *ParseQuantity("0.1")));
  EXPECT_TRUE(DeepEqual(Quantity(), *ParseQuantity("0")));
  Time t = Time::Unix(1000, 5, apis::meta::v1::Zone::kUTC);
  EXPECT_TRUE(DeepEqual(t, t.In(apis::meta::v1::Zone::kLocal)));
  EXPECT_FALSE(DeepEqual(t, Time::Unix(1000, 6)));
  // Passes only if both orders of the requirements produce the same String().
  EXPECT_TRUE(DeepEqual(*labels::Parse("a=b,c=d"), *labels::Parse("c=d,a=b")));

  Limits a, b;
  a.Amounts["cpu"] = *ParseQuantity("1");
  b.Amounts["cpu"] = *ParseQuantity("1000m");
  a.Selector = *labels::Parse("x=1");
  b.Selector = *labels::Parse("x=1");
  EXPECT_TRUE(DeepEqual(a, b));
  // Only the selector changes here; the amounts 1 and 1000m still match, so the false result comes
  // from the selector rule.
  b.Selector = *labels::Parse("x=2");
  EXPECT_FALSE(DeepEqual(a, b));
}

// Selectors compare by their text, so one that matches nothing must not read
// as one that matches everything: an update from either to the other would
// pass for "no change".
TEST(Semantic, SelectorsCompareByText) {
  struct Case {
    const char* what;
    labels::Selector a, b;
    bool equal;
  } cases[] = {
      {"nothing, everything", labels::Selector::Nothing(), labels::Selector::Everything(), false},
      {"nothing, nothing", labels::Selector::Nothing(), labels::Selector::Nothing(), true},
      {"everything, empty text", labels::Selector::Everything(), *labels::Parse(""), true},
      {"nothing, one requirement", labels::Selector::Nothing(), *labels::Parse("a=b"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeepEqual(c.a, c.b), c.equal) << c.what;

  // The records differ only in the selector: one is left as constructed, the other is set to match
  // nothing.
  Limits everything, nothing;
  nothing.Selector = labels::Selector::Nothing();
  EXPECT_FALSE(DeepEqual(everything, nothing));
  EXPECT_TRUE(DeepEqual(nothing, nothing));

  // Field selectors have their own registered rule, so the label cases above don't cover them.
  EXPECT_TRUE(DeepEqual(*fields::ParseSelector("metadata.name=x"), *fields::ParseSelector("metadata.name=x")));
  EXPECT_FALSE(DeepEqual(*fields::ParseSelector("metadata.name=x"), *fields::ParseSelector("metadata.name=y")));
  EXPECT_FALSE(DeepEqual(*fields::ParseSelector("metadata.name=x"), fields::Selector::Everything()));
}

}  // namespace
}  // namespace unicorv::machinery::api::equality
