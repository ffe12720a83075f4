/*
 * Passes each call straight to the bcrypt functions, which decide the cost range, the salt and
 * what counts as a hash.
 */
#include "hoard/auth/password.h"

namespace unicorv::hoard::auth {

base::Result<std::string> HashPassword(std::string_view password, int cost) {
  return pkg::bcrypt::Hash(password, cost);
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  return pkg::bcrypt::Compare(hash, password);
}

bool IsPasswordHash(std::string_view hash) { return pkg::bcrypt::IsHash(hash); }

}  // namespace unicorv::hoard::auth
