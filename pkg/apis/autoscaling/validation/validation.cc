/*
 * Checks scales and autoscalers and returns every problem found as a list of errors, each tied to
 * the path of its field; an empty list means the object passed. The public functions start with
 * the metadata checks, then append those for the spec or the status. An autoscaler's create and
 * update share one spec check, which in turn checks each metric.
 */
#include "pkg/apis/autoscaling/validation/validation.h"

#include <string>

#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::autoscaling::validation {

namespace field = machinery::util::validation::field;
namespace corevalidation = ::unicorv::pkg::api::validation;
using field::ErrorList;
using field::Path;

namespace {

void Append(ErrorList* all, ErrorList more) { all->insert(all->end(), more.begin(), more.end()); }

// Zero is refused as well as negative amounts.
bool Positive(const Quantity& q) { return q.Sign() > 0; }

// Checks go on after an error, so one metric can yield several. The number of sources and the type
// are judged separately, and then the source that the type names is examined in detail.
ErrorList ValidateMetric(const MetricSpec& m, const Path& path) {
  ErrorList errs;
  // Counts the sources that are filled in, whatever the type says. Type Pods with only Object set
  // passes the count of one but fails below for the missing pods. Type Pods with no source gets
  // both errors.
  const int sources = (m.Object ? 1 : 0) + (m.Pods ? 1 : 0) + (m.Resource ? 1 : 0);
  if (m.Type.empty()) {
    errs.push_back(field::Required(path.Child("type"), "must specify a metric source type"));
  } else if (m.Type != kObjectMetricSourceType && m.Type != kPodsMetricSourceType &&
             m.Type != kResourceMetricSourceType) {
    // An unknown type matches none of the branches below, so its sources are counted but their
    // contents are not examined.
    errs.push_back(field::NotSupported(path.Child("type"), m.Type,
                                       {kObjectMetricSourceType, kPodsMetricSourceType, kResourceMetricSourceType}));
  }
  if (sources != 1) {
    errs.push_back(field::Forbidden(path, "must populate exactly one metric source"));
  }
  // Only the source matching the type is looked into. The null test must come first, since the
  // type may be set without its source.
  if (m.Type == kObjectMetricSourceType) {
    if (!m.Object) {
      errs.push_back(field::Required(path.Child("object"), "must populate information for the given metric source"));
    } else {
      const Path p = path.Child("object");
      if (m.Object->Target.Kind.empty()) errs.push_back(field::Required(p.Child("target", "kind"), ""));
      if (m.Object->Target.Name.empty()) errs.push_back(field::Required(p.Child("target", "name"), ""));
      if (m.Object->MetricName.empty()) errs.push_back(field::Required(p.Child("metricName"), "must specify a metric name"));
      if (!Positive(m.Object->TargetValue)) {
        errs.push_back(field::Invalid(p.Child("targetValue"), m.Object->TargetValue.String(), "must be positive"));
      }
    }
  } else if (m.Type == kPodsMetricSourceType) {
    if (!m.Pods) {
      errs.push_back(field::Required(path.Child("pods"), "must populate information for the given metric source"));
    } else {
      const Path p = path.Child("pods");
      if (m.Pods->MetricName.empty()) errs.push_back(field::Required(p.Child("metricName"), "must specify a metric name"));
      if (!Positive(m.Pods->TargetAverageValue)) {
        errs.push_back(
            field::Invalid(p.Child("targetAverageValue"), m.Pods->TargetAverageValue.String(), "must be positive"));
      }
    }
  } else if (m.Type == kResourceMetricSourceType) {
    if (!m.Resource) {
      errs.push_back(
          field::Required(path.Child("resource"), "must populate information for the given metric source"));
    } else {
      const Path p = path.Child("resource");
      const auto& r = *m.Resource;
      if (r.Name.empty()) errs.push_back(field::Required(p.Child("name"), "must specify a resource name"));
      // The two flags are equal when both targets are set and also when neither is, so this one
      // test demands exactly one of them.
      if (r.TargetAverageUtilization.has_value() == r.TargetAverageValue.has_value()) {
        errs.push_back(field::Forbidden(p, "must set either a target value or a target utilization, not both"));
      }
      // Runs even after the error above, so with both targets set each value is still checked. A
      // utilization of 0 is refused, 1 is the least allowed, and there is no upper limit, so 150
      // passes.
      if (r.TargetAverageUtilization && *r.TargetAverageUtilization < 1) {
        errs.push_back(field::Invalid(p.Child("targetAverageUtilization"), *r.TargetAverageUtilization,
                                      "must be greater than 0"));
      }
      if (r.TargetAverageValue && !Positive(*r.TargetAverageValue)) {
        errs.push_back(
            field::Invalid(p.Child("targetAverageValue"), r.TargetAverageValue->String(), "must be positive"));
      }
    }
  }
  return errs;
}

}  // namespace

ErrorList ValidateScale(const Scale& scale) {
  ErrorList errs = corevalidation::ValidateObjectMeta(scale.ObjectMeta, true, corevalidation::NameIsDNSSubdomain,
                                                      field::NewPath("metadata"));
  // Zero is valid here, unlike the replica limits of an autoscaler, which start at 1.
  if (scale.Spec.Replicas < 0) {
    errs.push_back(field::Invalid(field::NewPath("spec", "replicas"), scale.Spec.Replicas,
                                  "must be greater than or equal to 0"));
  }
  return errs;
}

namespace {
// Declared ahead because the public functions below use it before its definition. Both unnamed
// namespace blocks are the same namespace within this source file, so the names match.
ErrorList ValidateSpec(const HorizontalPodAutoscalerSpec& spec);
}  // namespace

ErrorList ValidateHorizontalPodAutoscaler(const HorizontalPodAutoscaler& hpa) {
  ErrorList errs = corevalidation::ValidateObjectMeta(hpa.ObjectMeta, true, corevalidation::NameIsDNSSubdomain,
                                                      field::NewPath("metadata"));
  Append(&errs, ValidateSpec(hpa.Spec));
  return errs;
}

ErrorList ValidateHorizontalPodAutoscalerUpdate(HorizontalPodAutoscaler& hpa, HorizontalPodAutoscaler& old) {
  ErrorList errs = corevalidation::ValidateObjectMetaUpdate(hpa.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  // The new spec is checked in full, exactly as on creation. The old object serves only for
  // comparing the metadata.
  Append(&errs, ValidateSpec(hpa.Spec));
  return errs;
}

// Leaves the spec unchecked and looks only at the metadata and the two replica counts of the
// status. Zero is accepted for both counts.
ErrorList ValidateHorizontalPodAutoscalerStatusUpdate(HorizontalPodAutoscaler& hpa, HorizontalPodAutoscaler& old) {
  ErrorList errs = corevalidation::ValidateObjectMetaUpdate(hpa.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  const Path st = field::NewPath("status");
  Append(&errs, corevalidation::ValidateNonnegativeField(hpa.Status.CurrentReplicas, st.Child("currentReplicas")));
  Append(&errs, corevalidation::ValidateNonnegativeField(hpa.Status.DesiredReplicas, st.Child("desiredReplicas")));
  return errs;
}

namespace {
ErrorList ValidateSpec(const HorizontalPodAutoscalerSpec& spec) {
  ErrorList errs;
  const Path sp = field::NewPath("spec");
  if (spec.ScaleTargetRef.Kind.empty()) errs.push_back(field::Required(sp.Child("scaleTargetRef", "kind"), ""));
  if (spec.ScaleTargetRef.Name.empty()) errs.push_back(field::Required(sp.Child("scaleTargetRef", "name"), ""));
  // An absent minimum is no error, so validation does not depend on the defaults having been
  // applied.
  if (spec.MinReplicas && *spec.MinReplicas < 1) {
    errs.push_back(field::Invalid(sp.Child("minReplicas"), *spec.MinReplicas, "must be greater than 0"));
  }
  if (spec.MaxReplicas < 1) {
    errs.push_back(field::Invalid(sp.Child("maxReplicas"), spec.MaxReplicas, "must be greater than 0"));
  }
  // Compared only when a minimum is given. A minimum of 5 with a maximum of 3 gives this error
  // alone. A minimum of 1 with a maximum of 0 gives two errors on maxReplicas, one from the check
  // above and one from here.
  if (spec.MinReplicas && spec.MaxReplicas < *spec.MinReplicas) {
    errs.push_back(field::Invalid(sp.Child("maxReplicas"), spec.MaxReplicas,
                                  "must be greater than or equal to `minReplicas`"));
  }
  // An empty list passes. The index goes into the path, so that an error points to the entry it
  // came from.
  for (size_t i = 0; i < spec.Metrics.size(); ++i) {
    Append(&errs, ValidateMetric(spec.Metrics[i], sp.Child("metrics").Index(static_cast<int64_t>(i))));
  }
  return errs;
}
}  // namespace

}  // namespace unicorv::pkg::apis::autoscaling::validation
