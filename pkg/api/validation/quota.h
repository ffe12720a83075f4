// Resource quotas and limit ranges.
#pragma once

#include <string_view>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateResourceQuota(const ResourceQuota& quota);
ErrorList ValidateResourceQuotaSpec(const ResourceQuotaSpec& spec, const Path& path);
ErrorList ValidateResourceQuotaStatus(const ResourceQuotaStatus& status, const Path& path);
// Scopes may not change; the new quota keeps the stored status.
ErrorList ValidateResourceQuotaUpdate(ResourceQuota& now, ResourceQuota& before);
// The new quota keeps the stored spec.
ErrorList ValidateResourceQuotaStatusUpdate(ResourceQuota& now, ResourceQuota& before);

ErrorList ValidateLimitRange(const LimitRange& limits);
// The metadata update rule, then the create rules on the new object.
ErrorList ValidateLimitRangeUpdate(LimitRange& now, LimitRange& before);
ErrorList validateLimitRangeTypeName(std::string_view type, const Path& path);
ErrorList validateLimitRangeResourceName(std::string_view type, std::string_view name, const Path& path);

}  // namespace unicorv::pkg::api::validation
