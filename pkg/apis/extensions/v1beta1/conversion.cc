/*
 * Turns extensions records of the v1beta1 form into internal ones and back where the two forms
 * differ. AddConversionFuncs is the entry point: it wraps each converter here for the scheme, adds
 * the networking group's converters and binds a field-label check to each of three kinds. The
 * scale status pair passes its work to shared workload converters, while the rolling-update pair
 * only fills absent values.
 */
#include "pkg/apis/extensions/v1beta1/conversion.h"

#include "pkg/apis/extensions/v1beta1/workload.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

using machinery::conversion::Scope;

base::Status Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(const extensions::ScaleStatus& in,
                                                                   ScaleStatus* out) {
  return ConvertScaleStatusToVersioned(in, out);
}

base::Status Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(const ScaleStatus& in,
                                                                   extensions::ScaleStatus* out) {
  return ConvertScaleStatusFromVersioned(in, out);
}

base::Status Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment(
    const RollingUpdateDeployment& in, extensions::RollingUpdateDeployment* out) {
  // Only an absent value is replaced, so an explicit 0 survives: MaxSurge 0 with no MaxUnavailable
  // gives 0 and 1.
  out->MaxUnavailable = in.MaxUnavailable.value_or(IntOrString::FromInt(1));
  out->MaxSurge = in.MaxSurge.value_or(IntOrString::FromInt(1));
  return base::OkStatus();
}

base::Status Convert_v1beta1_RollingUpdateDaemonSet_To_extensions_RollingUpdateDaemonSet(
    const RollingUpdateDaemonSet& in, extensions::RollingUpdateDaemonSet* out) {
  out->MaxUnavailable = in.MaxUnavailable.value_or(IntOrString::FromInt(1));
  return base::OkStatus();
}

base::Result<std::pair<std::string, std::string>> FieldLabel(std::string_view kind, std::string_view label,
                                                             std::string_view value) {
  if (IsMetaFieldLabel(label)) return std::pair<std::string, std::string>(label, value);
  return base::InvalidArgument(fmt::format("field label {} not supported for {}", machinery::util::net::Quote(label),
                                           machinery::util::net::Quote(kind)));
}

namespace {
template <typename In, typename Out>
void Add(machinery::runtime::Scheme* s, base::Status (*fn)(const In&, Out*)) {
  // The scheme passes the output by reference along with a Scope, while these converters take a
  // pointer and no Scope. The function pointer is captured by value because the lambda is kept
  // after Add returns.
  s->AddConversionFunc<In, Out>([fn](const In& in, Out& out, Scope&) { return fn(in, &out); });
}
}  // namespace

base::Status AddConversionFuncs(machinery::runtime::Scheme* s) {
  AddOptionalValueConversions(s);
  Add(s, Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus);
  Add(s, Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus);
  Add(s, Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment);
  Add(s, Convert_v1beta1_RollingUpdateDaemonSet_To_extensions_RollingUpdateDaemonSet);
  // A failure here returns at once, with the converters above already added and the field labels
  // not yet bound.
  UNICORV_RETURN_IF_ERROR(npconv::AddConversionFuncs(s));
  for (const char* kind : {"DaemonSet", "Deployment", "Ingress"}) {
    // Each closure owns its kind string, and FieldLabel only views it during the call.
    std::string k = kind;
    s->AddFieldLabelConversionFunc("extensions/v1beta1", k, [k](std::string_view label, std::string_view value) {
      return FieldLabel(k, label, value);
    });
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::extensions::v1beta1
