// Validation of storage classes on create and update.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/storage/types.h"

namespace unicorv::pkg::apis::storage::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

inline constexpr size_t kMaxProvisionerParameterCount = 512;
inline constexpr size_t kMaxProvisionerParameterSize = 256 * 1024;

ErrorList ValidateStorageClass(const StorageClass& sc);
// Metadata update rules, then parameters and provisioner are frozen. Does
// not re-run the create rules. May repair sc's metadata from old.
ErrorList ValidateStorageClassUpdate(StorageClass& sc, StorageClass& old);

ErrorList ValidateProvisioner(const std::string& provisioner, const Path& path);
ErrorList ValidateParameters(const std::optional<std::map<std::string, std::string>>& params, const Path& path);

}  // namespace unicorv::pkg::apis::storage::validation
