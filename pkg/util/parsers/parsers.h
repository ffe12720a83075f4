// Image references split into repository, tag and digest.
#pragma once

#include <string_view>

#include "base/status.h"
#include "pkg/api/v1/defaults.h"

namespace unicorv::pkg::util::parsers {

using api::v1::ImageName;

// The repository as written (no default registry), the tag ("latest" when
// neither tag nor digest is given) and the digest.
inline base::Result<ImageName> ParseImageName(std::string_view image) { return api::v1::ParseImageName(image); }

}  // namespace unicorv::pkg::util::parsers
