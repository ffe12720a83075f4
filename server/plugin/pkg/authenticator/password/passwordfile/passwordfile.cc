/*
 * Loads a CSV password file into a map keyed by user name and checks passwords against the bcrypt
 * hashes in it. NewCSV validates every record and fails the whole load on the first bad one; it
 * also prepares a dummy hash that AuthenticatePassword uses for unknown names. The map and the
 * dummy hash do not change after construction.
 */
#include "server/plugin/pkg/authenticator/password/passwordfile/passwordfile.h"

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "hoard/pkg/bcrypt/bcrypt.h"
#include "server/authentication/csvfile/csv.h"

namespace unicorv::server::plugin::pkg::authenticator::password::passwordfile {

namespace bcrypt = hoard::pkg::bcrypt;
namespace csvfile = server::authentication::csvfile;
namespace user = server::authentication::user;

authn::Response PasswordAuthenticator::AuthenticatePassword(const endpoints::request::Context&,
                                                            std::string_view username,
                                                            std::string_view password) const {
  auto it = users_.find(username);
  if (it == users_.end()) {
    (void)bcrypt::Compare(dummy_hash_, password);  // same cost as a known name
    // Unknown name and wrong password give the same answer, without an error.
    return authn::Response::NotRecognised();
  }
  if (!bcrypt::Compare(it->second.hash, password)) return authn::Response::NotRecognised();
  return authn::Response::Authenticated(it->second.info);
}

base::Result<std::shared_ptr<const PasswordAuthenticator>> NewCSV(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  UNICORV_ASSIGN_OR_RETURN(std::vector<csvfile::Record> records, csvfile::Parse(text));
  std::map<std::string, UserPasswordInfo, std::less<>> users;
  int number = 0, cost = bcrypt::kMinCost;
  for (const csvfile::Record& rec : records) {
    if (rec.size() < 3) {
      return base::InvalidArgument(
          "password file '" + path +
          "' must have at least 3 columns (password, user name, user uid), found " +
          std::to_string(rec.size()));
    }
    // Counts from 1, so the numbers in messages match the file's records in order.
    ++number;
    if (!bcrypt::IsHash(rec[0])) {
      return base::InvalidArgument("password file '" + path + "', record number '" +
                                   std::to_string(number) +
                                   "': the password must be a bcrypt hash");
    }
    // Tracks the highest cost in the file for the dummy hash below.
    cost = std::max(cost, bcrypt::Cost(rec[0]).value_or(bcrypt::kMinCost));
    if (users.contains(rec[1])) {
      base::LogWarning("duplicate username '{}' has been found in password file '{}', record number '{}'",
                       rec[1], path, number);
    }
    std::vector<std::string> groups;
    if (rec.size() >= 4) {
      for (std::string_view g : base::strings::Split(rec[3], ',')) groups.emplace_back(g);
    }
    // A repeated name replaces the earlier entry whole, with its UID, groups and hash, so the last
    // record wins.
    users[rec[1]] = UserPasswordInfo{user::MakeInfo(rec[1], rec[2], std::move(groups)), rec[0]};
  }
  // bcrypt's work depends on its cost, so a dummy made at a lower cost would answer noticeably
  // faster for unknown names.
  UNICORV_ASSIGN_OR_RETURN(std::string dummy, bcrypt::Hash("unused", cost));
  return std::make_shared<const PasswordAuthenticator>(std::move(users), std::move(dummy));
}

}  // namespace unicorv::server::plugin::pkg::authenticator::password::passwordfile
