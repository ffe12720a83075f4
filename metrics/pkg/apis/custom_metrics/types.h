// Custom metrics: one named metric value per described object. The internal
// and v1alpha1 forms are the same records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machinery/runtime/scheme.h"
#include "pkg/api/types.h"

namespace unicorv::metrics::pkg::apis::custom_metrics {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "custom-metrics.metrics.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  // Gives the internal version. The REST client pairs the same group name with its own "v1alpha1"
  // instead, since that pair goes into the request path.
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct MetricValue {
  metav1::TypeMeta TypeMeta;
  unicorv::pkg::api::ObjectReference DescribedObject;
  std::string MetricName;
  metav1::Time Timestamp;
  // Unset differs from zero: a reply without the key leaves this empty, while "window":60 reads as
  // 60.
  std::optional<int64_t> WindowSeconds;  // JSON "window"
  machinery::api::resource::Quantity Value;
  // Compares the timestamp and type metadata too, so equal values read at different times are
  // unequal.
  bool operator==(const MetricValue&) const = default;
};
UNICORV_DECLARE_RECORD(MetricValue);

struct MetricValueList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  // A query for a single object is answered with this list as well.
  std::vector<MetricValue> Items;
  bool operator==(const MetricValueList&) const = default;
};
UNICORV_DECLARE_RECORD(MetricValueList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::metrics::pkg::apis::custom_metrics
