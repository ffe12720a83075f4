// HTTP Basic users from a CSV file: bcrypt hash, user name, UID, optional
// comma-separated groups. Passwords are never stored in clear: a record
// whose first column is not a bcrypt hash fails the load. An unknown user
// costs the same hash check as a known one, so answers do not tell which
// names exist. Read once; a changed file is seen only after a restart.
#pragma once

#include <map>
#include <string>

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::plugin::pkg::authenticator::password::passwordfile {

namespace authn = server::authentication::authenticator;

struct UserPasswordInfo {
  authentication::user::InfoPtr info;
  std::string hash;  // bcrypt
};

class PasswordAuthenticator final : public authn::Password {
 public:
  PasswordAuthenticator(std::map<std::string, UserPasswordInfo, std::less<>> users,
                        std::string dummy_hash)
      : users_(std::move(users)), dummy_hash_(std::move(dummy_hash)) {}

  authn::Response AuthenticatePassword(const endpoints::request::Context& ctx,
                                       std::string_view username,
                                       std::string_view password) const override;

 private:
  const std::map<std::string, UserPasswordInfo, std::less<>> users_;
  const std::string dummy_hash_;
};

base::Result<std::shared_ptr<const PasswordAuthenticator>> NewCSV(const std::string& path);

}  // namespace unicorv::server::plugin::pkg::authenticator::password::passwordfile
