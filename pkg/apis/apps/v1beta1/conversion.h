// Conversions between the apps v1beta1 records and the internal ones where
// the forms differ (deployments and scale convert to the extensions internal
// records), and the version's field-label conversions.
//
// Stateful sets convert field by field: an absent partition becomes 0 and an
// internal partition is always written. Outputs never share storage with
// inputs.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

base::Status Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(const extensions::ScaleStatus& in,
                                                                   ScaleStatus* out);
base::Status Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(const ScaleStatus& in,
                                                                   extensions::ScaleStatus* out);
// An absent value takes the version's default ("25%").
base::Status Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment(
    const RollingUpdateDeployment& in, extensions::RollingUpdateDeployment* out);

base::Result<std::pair<std::string, std::string>> StatefulSetFieldLabel(std::string_view label,
                                                                        std::string_view value);
base::Result<std::pair<std::string, std::string>> DeploymentFieldLabel(std::string_view label,
                                                                       std::string_view value);

base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::apps::v1beta1
