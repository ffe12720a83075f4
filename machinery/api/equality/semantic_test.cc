#include "machinery/api/equality/semantic.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/leaves/leaves.h"

namespace unicorv::machinery::api::equality {
namespace {

using apis::meta::v1::Time;
using resource::ParseQuantity;
using resource::Quantity;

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
  EXPECT_TRUE(DeepEqual(*labels::Parse("a=b,c=d"), *labels::Parse("c=d,a=b")));

  Limits a, b;
  a.Amounts["cpu"] = *ParseQuantity("1");
  b.Amounts["cpu"] = *ParseQuantity("1000m");
  a.Selector = *labels::Parse("x=1");
  b.Selector = *labels::Parse("x=1");
  EXPECT_TRUE(DeepEqual(a, b));
  b.Selector = *labels::Parse("x=2");
  EXPECT_FALSE(DeepEqual(a, b));
}

}  // namespace
}  // namespace unicorv::machinery::api::equality
