// Path helpers of the v2 key tree.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::hoard::store {

// The clean form of "/" + p: one slash between elements, "." dropped, ".."
// dropping the element before it (never above the root), no trailing slash.
std::string CleanPath(std::string_view p);

// parent + "/" + name with exactly one slash between them.
std::string JoinPath(std::string_view parent, std::string_view name);

}  // namespace unicorv::hoard::store
