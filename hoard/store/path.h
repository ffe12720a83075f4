// Path helpers of the v2 key tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicorv::hoard::store {

// The clean form of "/" + p: one slash between elements, "." dropped, ".."
// dropping the element before it (never above the root), no trailing slash.
std::string CleanPath(std::string_view p);

// The deepest key a request may write, counted in path elements ("/a/b" is
// two). It bounds a recursive read of new data, which repeats the full key at
// every level.
inline constexpr size_t kMaxKeyDepth = 1000;
// The deepest tree the store holds, applies, snapshots and reloads: what the
// store accepted before requests were limited, so logged writes and stored
// snapshots of that time still replay and load. Every walk of the tree
// recurses at most this far.
inline constexpr size_t kMaxTreeDepth = 10000;

// The number of elements of a clean path ("/" has none).
size_t KeyDepth(std::string_view clean);

// parent + "/" + name with exactly one slash between them.
std::string JoinPath(std::string_view parent, std::string_view name);

}  // namespace unicorv::hoard::store
