// Conversions between the extensions v1beta1 records and the internal ones
// where the forms differ, and the version's field-label conversions.
//
// Records that differ only in optional members, or that hold core pod
// templates, convert field by field through the scheme (which uses the core
// pod template conversions). Outputs never share storage with inputs.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

base::Status Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(const extensions::ScaleStatus& in,
                                                                   ScaleStatus* out);
base::Status Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(const ScaleStatus& in,
                                                                   extensions::ScaleStatus* out);
// An absent value takes the version's default (1), so a partly written
// rolling update converts instead of failing.
base::Status Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment(
    const RollingUpdateDeployment& in, extensions::RollingUpdateDeployment* out);
base::Status Convert_v1beta1_RollingUpdateDaemonSet_To_extensions_RollingUpdateDaemonSet(
    const RollingUpdateDaemonSet& in, extensions::RollingUpdateDaemonSet* out);

// "DaemonSet", "Deployment" and "Ingress" accept metadata.name and
// metadata.namespace.
base::Result<std::pair<std::string, std::string>> FieldLabel(std::string_view kind, std::string_view label,
                                                             std::string_view value);

base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::extensions::v1beta1
