// Passwords of v2 users: bcrypt through hoard/pkg/bcrypt.
#include "hoard/hoardserver/auth/auth.h"
#include "hoard/pkg/bcrypt/bcrypt.h"

namespace unicorv::hoard::hoardserver::auth {

namespace {

class BcryptPasswordStore : public PasswordStore {
 public:
  bool CheckPassword(std::string_view hash, std::string_view password) const override {
    return pkg::bcrypt::Compare(hash, password);
  }

  base::Result<std::string> HashPassword(std::string_view password) const override {
    return pkg::bcrypt::Hash(password);
  }
};

}  // namespace

const PasswordStore& DefaultPasswordStore() {
  static const BcryptPasswordStore store;
  return store;
}

}  // namespace unicorv::hoard::hoardserver::auth
