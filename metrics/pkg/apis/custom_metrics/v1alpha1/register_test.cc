/*
 * Checks that a missing window stays missing through JSON, and which kinds each registration puts
 * into a fresh scheme.
 */
#include "metrics/pkg/apis/custom_metrics/v1alpha1/register.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "metrics/pkg/apis/metrics/types.h"
#include "metrics/pkg/apis/metrics/v1alpha1/register.h"

namespace unicorv::metrics::pkg::apis::custom_metrics::v1alpha1 {
namespace {

namespace runtime = machinery::runtime;
namespace reflect = machinery::reflect;

TEST(MetricValueTest, WindowIsOptional) {
  MetricValue v;
  ASSERT_TRUE(reflect::FromJson(R"({"metricName":"qps","window":60,"value":"5"})", &v).ok());
  EXPECT_EQ(v.WindowSeconds, 60);
  // A second record, so the 60 parsed above cannot linger in it.
  MetricValue none;
  ASSERT_TRUE(reflect::FromJson(R"({"metricName":"qps","value":"5"})", &none).ok());
  EXPECT_FALSE(none.WindowSeconds.has_value());
  auto json = reflect::ToJson(none);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("\"window\""), std::string::npos) << *json;
}

TEST(MetricsRegistrationTest, VersionAddsCommonKindsInternalDoesNot) {
  runtime::Scheme versioned;
  // From this namespace the name metrics finds the sibling apis::metrics before the outer
  // unicorv::metrics.
  ASSERT_TRUE(metrics::v1alpha1::AddToScheme(&versioned).ok());
  for (const char* kind : {"NodeMetrics", "NodeMetricsList", "PodMetrics", "PodMetricsList", "ListOptions"}) {
    EXPECT_TRUE(versioned.Recognizes({"metrics", "v1alpha1", kind})) << kind;
  }
  runtime::Scheme internal;
  ASSERT_TRUE(metrics::AddToScheme(&internal).ok());
  // Four are NodeMetrics, PodMetrics and their two lists. ListOptions would make it five, so the
  // count shows that the common kinds stay out of the internal version.
  EXPECT_EQ(internal.KnownTypes({"metrics", runtime::kAPIVersionInternal}).size(), 4u);

  runtime::Scheme custom;
  ASSERT_TRUE(AddToScheme(&custom).ok());
  EXPECT_TRUE(custom.Recognizes({kGroupName, "v1alpha1", "MetricValueList"}));
}

}  // namespace
}  // namespace unicorv::metrics::pkg::apis::custom_metrics::v1alpha1
