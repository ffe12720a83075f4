/*
 * Parses a result list of two points and writes the first one back, to settle which keys of a
 * point may be missing.
 */
#include "metrics/pkg/apis/monitoring/v1/types.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::metrics::pkg::apis::monitoring::v1 {
namespace {

TEST(MetricPointTest, FloatValueIsOptionalValueIsNot) {
  MetricResultList list;
  ASSERT_TRUE(machinery::reflect::FromJson(
                  R"({"items":[{"metrics":[{"timestamp":"2017-06-01T12:00:00.25Z","value":0},
                      {"timestamp":"2017-06-01T12:01:00Z","value":7,"floatValue":1.5}],
                      "latestTimestamp":"2017-06-01T12:01:00Z"}]})",
                  &list)
                  .ok());
  // Asserted rather than expected, because the next line indexes the list.
  ASSERT_EQ(list.Items.size(), 1u);
  const auto& points = list.Items[0].Metrics;
  ASSERT_EQ(points.size(), 2u);
  EXPECT_FALSE(points[0].FloatValue.has_value());
  EXPECT_EQ(points[1].FloatValue, 1.5);
  EXPECT_EQ(points[1].Value, 7u);
  // 12:00:00.25 lies 59.75 seconds before 12:01:00.
  EXPECT_TRUE(points[0].Timestamp.Before(points[1].Timestamp));

  // This point has a zero value and no float, so one text shows both the kept and the dropped key.
  auto json = machinery::reflect::ToJson(points[0]);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("floatValue"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("value":0)"), std::string::npos) << *json;
}

}  // namespace
}  // namespace unicorv::metrics::pkg::apis::monitoring::v1
