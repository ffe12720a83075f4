// Path helpers of the v2 key tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicorv::hoard::store {

// The clean form of "/" + p: one slash between elements, "." dropped, ".."
// dropping the element before it (never above the root), no trailing slash.
std::string CleanPath(std::string_view p);

// The deepest key the tree holds, counted in path elements ("/a/b" is two).
// Writes refuse deeper keys, the snapshot writer and reader refuse deeper
// trees, and every walk of the tree recurses at most this far. It also
// bounds a recursive read, which repeats the full key at every level.
inline constexpr size_t kMaxKeyDepth = 1000;

// The number of elements of a clean path ("/" has none).
size_t KeyDepth(std::string_view clean);

// parent + "/" + name with exactly one slash between them.
std::string JoinPath(std::string_view parent, std::string_view name);

}  // namespace unicorv::hoard::store
