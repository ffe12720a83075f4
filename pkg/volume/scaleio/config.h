// The ScaleIO configuration map: its keys and defaults, the required
// entries, its copy in a pod's configuration file (a self-describing
// binary stream of one string map) and the merge of the gateway
// credentials from a secret, which never reach the file.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::scaleio {

namespace v1 = ::unicorv::pkg::api::v1;

using ConfigMap = std::map<std::string, std::string>;

inline constexpr char kPluginName[] = "corvane.internal/scaleio";

// "1", "t", "T", "TRUE", "true", "True" and their false forms.
std::optional<bool> ParseBool(const std::string& s);

// Fills the map from the source, then applies the defaults.
void MapVolumeSource(ConfigMap* m, const v1::ScaleIOVolumeSource& src);
void ApplyConfigDefaults(ConfigMap* m);
// The first required entry missing: gateway, secretRef, system,
// storagePool, protectionDomain.
base::Status ValidateConfigs(const ConfigMap& m);

// The file's bytes for a map, and back.
std::string EncodeConfig(const ConfigMap& m);
base::Result<ConfigMap> DecodeConfig(std::string_view data);
base::Status SaveConfig(const std::string& path, const ConfigMap& m);
// Defaulted and checked; a missing file is a kNotFound error.
base::Result<ConfigMap> LoadConfig(const std::string& path);

// Copies the entries of the secret named by "secretRef" (of the plug-in's
// type, in `ns`) into the map.
base::Status AttachSecret(VolumeHost* host, const std::string& ns, ConfigMap* m);

}  // namespace unicorv::pkg::volume::scaleio
