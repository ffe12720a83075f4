// Password hashing for stored users: salted PBKDF2-HMAC-SHA256, kept as the
// text "$pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>". The request path
// hashes before it proposes, so no clear password enters the log.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::auth {

// The cost used for stored users.
inline constexpr int kDefaultHashIterations = 100000;

// A fresh random salt, then the hash. Fails only when the random source or
// the digest fails. REQUIRES: iterations >= 1.
base::Result<std::string> HashPassword(std::string_view password,
                                       int iterations = kDefaultHashIterations);

// Whether `password` matches `hash`; a hash that is not in the form above
// matches nothing. Compares in constant time.
bool ComparePassword(std::string_view hash, std::string_view password);

// Whether `hash` is in the form HashPassword makes.
bool IsPasswordHash(std::string_view hash);

}  // namespace unicorv::hoard::auth
