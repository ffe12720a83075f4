// Static pods: the identity the agent gives pods from manifest files and
// URLs (a UID hashed from the manifest, a name carrying the node's name, a
// namespace, a self link, the node binding) and the decoders that turn
// manifest bytes into validated v1 pods.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::config {

namespace v1 = ::unicorv::pkg::api::v1;

// The API server takes no request body above this; a manifest file larger
// could never be its pod's mirror and is refused unread.
inline constexpr size_t kMaxManifestFileBytes = 3u << 20;

using DefaultFunc = std::function<base::Status(api::Pod*)>;

// `is_file` tells a file source (source = its path) from a URL source.
base::Status ApplyDefaults(api::Pod* pod, const std::string& source, bool is_file, const std::string& node_name);
std::string GeneratePodName(const std::string& name, const std::string& node_name);
std::string GetSelfLink(const std::string& name, const std::string& ns);

// `parsed` says the bytes held the expected kind of object, so trying the
// other form is pointless; the error then says why that object is unusable.
template <typename T>
struct Decoded {
  bool parsed = false;
  T value;
  base::Status error;
};
Decoded<v1::Pod> TryDecodeSinglePod(std::string_view data, const DefaultFunc& defaults);
Decoded<v1::PodList> TryDecodePodList(std::string_view data, const DefaultFunc& defaults);

}  // namespace unicorv::pkg::corvlet::config
