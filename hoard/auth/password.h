// Password hashing for stored users: bcrypt in its standard text form
// (hoard/pkg/bcrypt), cost 10 unless the caller asks otherwise. The request
// path hashes before it proposes, so no clear password enters the log.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "hoard/pkg/bcrypt/bcrypt.h"

namespace unicorv::hoard::auth {

// The cost used for stored users.
inline constexpr int kDefaultHashCost = pkg::bcrypt::kDefaultCost;

// A fresh random salt, then the hash. InvalidArgument for a cost outside
// bcrypt's range or a password holding a NUL byte; Internal when the random
// source or the library fails.
base::Result<std::string> HashPassword(std::string_view password, int cost = kDefaultHashCost);

// Whether `password` matches `hash`; a hash that is not bcrypt text matches
// nothing. The final comparison runs in constant time.
bool ComparePassword(std::string_view hash, std::string_view password);

// Whether `hash` is bcrypt text, the only form a user record may hold.
bool IsPasswordHash(std::string_view hash);

}  // namespace unicorv::hoard::auth
