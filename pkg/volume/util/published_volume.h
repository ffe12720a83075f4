// The volumes whose content is generated files (secrets, config maps, the
// downward API and projections of them): an inner empty-dir volume
// ("wrapped_<name>") holds the files, which the atomic writer publishes on
// every set-up; the set-up runs again on each pod sync, so a changed object
// reaches the running pod, and an unchanged one writes nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/volume/plugins.h"
#include "pkg/volume/util/atomic_writer.h"

namespace unicorv::pkg::volume::util {

using Payload = std::map<std::string, FileProjection>;

// The payload of a secret: every key (no items) or the named ones; a
// missing named key fails unless `optional`.
base::Result<Payload> MakeSecretPayload(const std::vector<v1::KeyToPath>& items, const v1::Secret& secret,
                                        std::optional<int32_t> default_mode, bool optional);
base::Result<Payload> MakeConfigMapPayload(const std::vector<v1::KeyToPath>& items, const v1::ConfigMap& config_map,
                                           std::optional<int32_t> default_mode, bool optional);
// The bytes a secret or a config map holds: the lengths of its values,
// summed, as the set-up's "Received ..." line reports them.
size_t TotalSecretBytes(const v1::Secret& secret);
size_t TotalConfigMapBytes(const v1::ConfigMap& config_map);
// The files of downward-API items; every failing item is logged and the
// errors come back together.
base::Result<Payload> CollectDownwardAPIData(const std::vector<v1::DownwardAPIVolumeFile>& items, const v1::Pod& pod,
                                             VolumeHost* host, std::optional<int32_t> default_mode);

// What one kind of published volume adds to the shared plug-in.
struct PublishedKind {
  std::string plugin_name;
  std::string medium;  // of the inner empty-dir: "Memory" or "" (disk)
  bool metrics = false;  // cached disk usage (secrets only)
  // Names the set-up log lines that carry the pod's namespace and name and
  // the inner volume's failures (the downward API's "downwardAPI"); empty:
  // the shared lines.
  std::string setup_lines;
  std::function<bool(const Spec&)> supports;
  std::function<base::Result<std::string>(const Spec&)> volume_name;
  std::function<Spec(const std::string& volume_name)> construct;
  // The payload for this pod's volume, from the host's objects.
  std::function<base::Result<Payload>(const v1::Volume& volume, const v1::Pod& pod, VolumeHost* host)> payload;
};

std::shared_ptr<VolumePlugin> NewPublishedPlugin(PublishedKind kind);

}  // namespace unicorv::pkg::volume::util
