/*
 * Loads a CSV file into a map from token to user, and answers each token by an exact lookup in it.
 * The map is const once built, so lookups need no lock.
 */
#include "server/authentication/token/tokenfile/tokenfile.h"

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "server/authentication/csvfile/csv.h"

namespace unicorv::server::authentication::token::tokenfile {

authenticator::Response TokenAuthenticator::AuthenticateToken(const endpoints::request::Context&,
                                                              std::string_view token) const {
  // The map's transparent comparison takes the string_view directly, without building a string.
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return authenticator::Response::NotRecognised();
  return authenticator::Response::Authenticated(it->second);
}

base::Result<std::shared_ptr<const TokenAuthenticator>> NewCSV(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  UNICORV_ASSIGN_OR_RETURN(std::vector<csvfile::Record> records, csvfile::Parse(text));
  std::map<std::string, user::InfoPtr, std::less<>> tokens;
  int number = 0;
  for (const csvfile::Record& rec : records) {
    // One short record fails the whole load, so no partial token list is returned.
    if (rec.size() < 3) {
      return base::InvalidArgument("token file '" + path +
                                   "' must have at least 3 columns (token, user name, user uid), found " +
                                   std::to_string(rec.size()));
    }
    // Counts records from 1, for the warning below.
    ++number;
    if (tokens.contains(rec[0])) {
      base::LogWarning("duplicate token has been found in token file '{}', record number '{}'", path,
                       number);
    }
    std::vector<std::string> groups;
    if (rec.size() >= 4) {
      // An empty fourth column still gives one group, the empty string; only a missing column
      // gives none.
      for (std::string_view g : base::strings::Split(rec[3], ',')) groups.emplace_back(g);
    }
    // Assignment replaces an earlier user, so the last record for a token wins.
    tokens[rec[0]] = user::MakeInfo(rec[1], rec[2], std::move(groups));
  }
  return std::make_shared<const TokenAuthenticator>(std::move(tokens));
}

}  // namespace unicorv::server::authentication::token::tokenfile
