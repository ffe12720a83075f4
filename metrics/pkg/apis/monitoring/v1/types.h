// Records of the monitoring service's model API: plain JSON records, not API
// kinds (no type metadata, never registered in a scheme). Time points are
// RFC 3339 texts; a fraction of a second is read, and written to the second.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/type.h"

namespace unicorv::metrics::pkg::apis::monitoring::v1 {

namespace metav1 = machinery::apis::meta::v1;

struct MetricPoint {
  metav1::Time Timestamp;
  uint64_t Value = 0;
  std::optional<double> FloatValue;
  bool operator==(const MetricPoint&) const = default;
};
UNICORV_DECLARE_RECORD(MetricPoint);

struct MetricResult {
  std::vector<MetricPoint> Metrics;
  metav1::Time LatestTimestamp;
  bool operator==(const MetricResult&) const = default;
};
UNICORV_DECLARE_RECORD(MetricResult);

struct MetricResultList {
  std::vector<MetricResult> Items;
  bool operator==(const MetricResultList&) const = default;
};
UNICORV_DECLARE_RECORD(MetricResultList);

}  // namespace unicorv::metrics::pkg::apis::monitoring::v1
