/*
 * Ties the custom metrics records to their JSON keys and registers both under the internal group
 * version, with AddToScheme running AddKnownTypes through the shared builder.
 */
#include "metrics/pkg/apis/custom_metrics/types.h"

namespace unicorv::metrics::pkg::apis::custom_metrics {

namespace runtime = machinery::runtime;

// An unset WindowSeconds writes no "window" key, because of omitempty.
UNICORV_RECORD(MetricValue,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(DescribedObject, "describedObject"),
    UNICORV_FIELD(MetricName, "metricName"),
    UNICORV_FIELD(Timestamp, "timestamp"),
    UNICORV_FIELD(WindowSeconds, "window,omitempty"),
    UNICORV_FIELD(Value, "value"))
UNICORV_RECORD(MetricValueList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<MetricValue, MetricValueList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on first use and never freed, so the returned reference stays valid during static
  // destruction.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::metrics::pkg::apis::custom_metrics
