// Request wrappers around an HTTPClient: credentials, user agent,
// impersonation, authenticating-proxy headers and debug tracing.
//
// A wrapper never changes the caller's request: one that adds a header sends
// a copy with its own header map. Wrappers are immutable and serve any number
// of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/rest/http_client.h"

namespace unicorv::client::rest {

// A wrapper exposes the sender it delegates to, so a chain can be unwrapped.
class RoundTripperWrapper : public HTTPClient {
 public:
  virtual std::shared_ptr<HTTPClient> WrappedRoundTripper() const = 0;
};

// Whom the request acts as.
struct ImpersonationConfig {
  std::string UserName;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
  bool Empty() const { return UserName.empty() && Groups.empty() && Extra.empty(); }
  bool operator==(const ImpersonationConfig&) const = default;
};

// "Authorization: Bearer <token>" unless the request has an Authorization.
std::shared_ptr<HTTPClient> NewBearerAuthRoundTripper(std::string bearer, std::shared_ptr<HTTPClient> rt);
// Basic authentication unless the request has an Authorization.
std::shared_ptr<HTTPClient> NewBasicAuthRoundTripper(std::string username, std::string password,
                                                     std::shared_ptr<HTTPClient> rt);
// "User-Agent" unless the request has one.
std::shared_ptr<HTTPClient> NewUserAgentRoundTripper(std::string agent, std::shared_ptr<HTTPClient> rt);
// "Impersonate-User" (even when empty), one "Impersonate-Group" per group and
// "Impersonate-Extra-<key>" per extra value, unless the request already
// names a user to impersonate.
std::shared_ptr<HTTPClient> NewImpersonatingRoundTripper(const ImpersonationConfig& impersonate,
                                                         std::shared_ptr<HTTPClient> rt);
// Always replaces the authenticating-proxy headers with these.
std::shared_ptr<HTTPClient> NewAuthProxyRoundTripper(std::string username, std::vector<std::string> groups,
                                                     std::map<std::string, std::vector<std::string>> extra,
                                                     std::shared_ptr<HTTPClient> rt);

// Drops "X-Remote-User", "X-Remote-Group" and every "X-Remote-Extra-*" (any
// case), then sets the user, the groups in order and the extras.
void SetAuthProxyHeaders(Header& header, const std::string& username, const std::vector<std::string>& groups,
                         const std::map<std::string, std::vector<std::string>>& extra);

// What the tracing wrapper logs of each request.
enum class DebugLevel {
  kURL = 0,              // "GET https://..."
  kURLTiming = 1,        // "GET https://... 200 OK in 3 milliseconds"
  kCurlCommand = 2,      // the request as a command line
  kRequestHeaders = 3,
  kResponseStatus = 4,
  kResponseHeaders = 5,
};

// One traced line; the default writes to the log at information level.
using DebugSink = std::function<void(const std::string& line)>;

// The tracing wrapper for `verbosity` (the log's own by default): 9 and up
// the command line, timing and response headers; 8 request line, request
// headers, status and response headers; 7 the same without response
// headers; 6 timing only; below 6 `rt` itself. Authorization values are
// masked after their scheme word in every line, and a URL's password too.
std::shared_ptr<HTTPClient> DebugWrappers(std::shared_ptr<HTTPClient> rt);
std::shared_ptr<HTTPClient> DebugWrappers(std::shared_ptr<HTTPClient> rt, int verbosity, DebugSink sink = {});
std::shared_ptr<HTTPClient> NewDebuggingRoundTripper(std::shared_ptr<HTTPClient> rt, std::set<DebugLevel> levels,
                                                     DebugSink sink = {});

// "Bearer <masked>": the scheme word stays, the credential never reaches a log.
std::string MaskAuthorization(const std::string& value);
// The URL with the password of its user information, if any, as "xxxxx":
// "https://u:p@h/x" gives "https://u:xxxxx@h/x". For the log.
std::string RedactedURL(std::string_view url);

}  // namespace unicorv::client::rest
