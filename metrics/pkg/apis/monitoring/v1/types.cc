/*
 * Ties the monitoring records to their JSON keys. Only floatValue has omitempty, so a point of
 * zero still writes "value":0.
 */
#include "metrics/pkg/apis/monitoring/v1/types.h"

namespace unicorv::metrics::pkg::apis::monitoring::v1 {

UNICORV_RECORD(MetricPoint,
    UNICORV_FIELD(Timestamp, "timestamp"),
    UNICORV_FIELD(Value, "value"),
    UNICORV_FIELD(FloatValue, "floatValue,omitempty"))
UNICORV_RECORD(MetricResult,
    UNICORV_FIELD(Metrics, "metrics"),
    UNICORV_FIELD(LatestTimestamp, "latestTimestamp"))
UNICORV_RECORD(MetricResultList, UNICORV_FIELD(Items, "items"))

}  // namespace unicorv::metrics::pkg::apis::monitoring::v1
