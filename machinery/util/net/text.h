// Small text helpers of the network utilities.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::machinery::util::net {

// Without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);
// Double-quoted with escapes; control and non-ASCII bytes as \xNN, so any
// input prints safely.
std::string Quote(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace unicorv::machinery::util::net
