// Authentication behind an authenticating front proxy: the proxy names the
// user, groups and extra values in request headers (typically X-Remote-User,
// X-Remote-Group, X-Remote-Extra-<key>), and its own client certificate,
// verified against a CA of its own, is what makes those headers believable.
//
// The header reader is only ever built behind that certificate check
// (NewSecure). The configured headers are removed from every request that
// did not authenticate through the front proxy's certificate, so no later
// stage (or backend a request is proxied to) reads headers a client wrote.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::headerrequest {

struct HeaderNames {
  std::vector<std::string> name_headers, group_headers, extra_header_prefixes;
};

// Each name trimmed of white space; a name empty after trimming fails with
// "empty header %q" quoting the untrimmed name.
base::Result<std::vector<std::string>> TrimHeaders(const std::vector<std::string>& names);

// The first non-empty value of the first header of `names` that has one.
std::string HeaderValue(const base::http::Request& msg, const std::vector<std::string>& names);
// Every non-empty value of every occurrence of each of `names`, in order.
std::vector<std::string> AllHeaderValues(const base::http::Request& msg,
                                         const std::vector<std::string>& names);
// Extra values: for each prefix, every header whose name starts with it (in
// any letter case), keyed by the rest of the name in lower case.
user::ExtraMap NewExtra(const base::http::Request& msg, const std::vector<std::string>& prefixes);
// Removes the name and group headers and every header under an extra prefix.
void StripHeaders(base::http::Request& msg, const HeaderNames& names);

// The plain header reader; used only inside NewSecure.
base::Result<authenticator::RequestPtr> New(HeaderNames names);

// The header reader behind the front proxy's certificate check against
// `client_ca_file`, accepting only `allowed_names` as the proxy's common
// name (any when empty).
base::Result<authenticator::RequestPtr> NewSecure(const std::string& client_ca_file,
                                                  std::set<std::string> allowed_names,
                                                  HeaderNames names);

}  // namespace unicorv::server::authentication::request::headerrequest
