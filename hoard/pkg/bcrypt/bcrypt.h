// bcrypt password hashes in their standard text form
// ("$2b$<cost>$<22 salt chars><31 hash chars>", 60 characters), made and
// checked through the system's crypt library. Both user stores keep their
// passwords this way.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::pkg::bcrypt {

// The cost of stored passwords unless configured otherwise: 2^10 rounds.
inline constexpr int kDefaultCost = 10;
inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;

// A hash of `password` under a fresh random salt. InvalidArgument for a cost
// outside [kMinCost, kMaxCost] or a password holding a NUL byte (the library
// would silently cut it there); Internal when the random source or the
// library fails. Only the first 72 bytes of a password count, as with every
// bcrypt hash.
base::Result<std::string> Hash(std::string_view password, int cost = kDefaultCost);

// Whether `password` hashes to `hash` under the salt and cost `hash` names.
// A malformed hash matches nothing. The final comparison takes the same time
// wherever the two texts differ.
bool Compare(std::string_view hash, std::string_view password);

// Whether `hash` has the form above (variants 2a, 2b and 2y).
bool IsHash(std::string_view hash);

// The cost a well-formed hash names.
std::optional<int> Cost(std::string_view hash);

}  // namespace unicorv::hoard::pkg::bcrypt
