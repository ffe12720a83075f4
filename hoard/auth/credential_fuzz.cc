// Untrusted credential texts: a token from request metadata and a stored
// password hash must parse or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hoard/auth/password.h"
#include "hoard/auth/simple_token.h"
#include "hoard/pkg/bcrypt/bcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)unicorv::hoard::auth::ParseSimpleTokenIndex(in);
  // Bounded work: skip hashes whose stated cost would make a run slow.
  if (unicorv::hoard::auth::IsPasswordHash(in) &&
      unicorv::hoard::pkg::bcrypt::Cost(in) == unicorv::hoard::pkg::bcrypt::kMinCost)
    (void)unicorv::hoard::auth::ComparePassword(in, "pw");
  return 0;
}
