// The admission control configuration file and the configuration each
// plugin receives from it.
//
// The file holds an AdmissionConfiguration (apiserver.cvz.internal/v1alpha1,
// JSON or YAML) whose entries name a plugin and either carry its
// configuration inline or name a file with it; relative paths are taken from
// the file's own directory. A file without apiVersion and kind is of the
// older, unversioned form: it is handed whole to the two plugins that read
// that form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/apis/apiserver/types.h"

namespace unicorv::server::admission {

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The plugin's configuration bytes; nullopt when it has none.
  virtual base::Result<std::optional<std::string>> ConfigFor(const std::string& plugin) const = 0;
};

// The configured plugins' configurations from the file at `path`; an empty
// path gives no plugin a configuration.
base::Result<std::shared_ptr<const ConfigProvider>> ReadAdmissionConfiguration(
    const std::vector<std::string>& plugin_names, const std::string& path);

// A provider over a configuration already read (null: none).
std::shared_ptr<const ConfigProvider> NewConfigProvider(
    std::shared_ptr<const apis::apiserver::AdmissionConfiguration> config);

// One entry's configuration: the inline one as YAML, else the named file's
// bytes (a file that cannot be read ends the process), else none.
base::Result<std::optional<std::string>> GetAdmissionPluginConfigurationFor(
    const apis::apiserver::AdmissionPluginConfiguration& entry);

// The admission code's own scheme and codecs, with the configuration group
// installed (versions limited by CORV_API_VERSIONS like every manager).
machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();

}  // namespace unicorv::server::admission
