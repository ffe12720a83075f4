// The configuration codec: the in-memory configuration to and from a
// version "v1" document of kind "Config". Decoding reads YAML or JSON;
// encoding writes YAML with the keys of every object in sorted order.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "client/tools/clientcmd/api/types.h"
#include "client/tools/clientcmd/api/v1/types.h"

namespace unicorv::client::tools::clientcmd::api::v1 {

inline constexpr char kVersion[] = "v1";
inline constexpr char kKind[] = "Config";

// File form to memory: the last of several elements of one name wins; an
// extension that is null becomes an absent object.
api::Config ToInternal(const Config& in);
// Memory to file form: entries in sorted order of their names.
Config FromInternal(const api::Config& in);

// Decodes one document into `out`; a document without apiVersion or kind
// takes "v1" and "Config"; another version or kind is refused.
base::Status Decode(std::string_view data, api::Config* out);
base::Result<std::string> Encode(const api::Config& config);

}  // namespace unicorv::client::tools::clientcmd::api::v1
