/*
 * Supplies hand-written conversions for scale status and deployment rolling updates, plus the
 * check of which field labels two kinds accept. AddConversionFuncs puts them into a scheme,
 * passing the typed functions through Add. Scale status work is forwarded to the extensions
 * v1beta1 code, while rolling-update values and label errors are settled here.
 */
#include "pkg/apis/apps/v1beta1/conversion.h"

#include "pkg/apis/extensions/v1beta1/workload.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

using machinery::conversion::Scope;
using LabelValue = std::pair<std::string, std::string>;

base::Status Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(const extensions::ScaleStatus& in,
                                                                   ScaleStatus* out) {
  return extensions::v1beta1::ConvertScaleStatusToVersioned(in, out);
}

base::Status Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(const ScaleStatus& in,
                                                                   extensions::ScaleStatus* out) {
  return extensions::v1beta1::ConvertScaleStatusFromVersioned(in, out);
}

base::Status Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment(
    const RollingUpdateDeployment& in, extensions::RollingUpdateDeployment* out) {
  // Conversion may run on an object that was not defaulted, so absent values are filled here too:
  // a MaxSurge of 0 stays 0, an absent one becomes "25%".
  out->MaxUnavailable = in.MaxUnavailable.value_or(IntOrString::FromString("25%"));
  out->MaxSurge = in.MaxSurge.value_or(IntOrString::FromString("25%"));
  return base::OkStatus();
}

base::Result<LabelValue> StatefulSetFieldLabel(std::string_view label, std::string_view value) {
  // Accepts the metadata labels and, for this kind, status.successful as well; label and value
  // pass through unchanged.
  if (extensions::v1beta1::IsMetaFieldLabel(label, "status.successful")) return LabelValue(label, value);
  return base::InvalidArgument(fmt::format("field label not supported for StatefulSet: {}", label));
}

base::Result<LabelValue> DeploymentFieldLabel(std::string_view label, std::string_view value) {
  // No extra label is given, so status.successful is refused here although StatefulSet takes it.
  if (extensions::v1beta1::IsMetaFieldLabel(label)) return LabelValue(label, value);
  return base::InvalidArgument(
      fmt::format("field label {} not supported for Deployment", machinery::util::net::Quote(label)));
}

namespace {
// Bridges the scheme's callback, which passes out by reference along with a Scope, to a plain
// function taking a pointer. In and Out are deduced from fn, so the registered pair matches its
// signature.
template <typename In, typename Out>
void Add(machinery::runtime::Scheme* s, base::Status (*fn)(const In&, Out*)) {
  s->AddConversionFunc<In, Out>([fn](const In& in, Out& out, Scope&) { return fn(in, &out); });
}
}  // namespace

base::Status AddConversionFuncs(machinery::runtime::Scheme* s) {
  extensions::v1beta1::AddOptionalValueConversions(s);
  Add(s, Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus);
  Add(s, Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus);
  Add(s, Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment);
  s->AddFieldLabelConversionFunc("apps/v1beta1", "StatefulSet", StatefulSetFieldLabel);
  s->AddFieldLabelConversionFunc("apps/v1beta1", "Deployment", DeploymentFieldLabel);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::apps::v1beta1
