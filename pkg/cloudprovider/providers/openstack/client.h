// The identity service's token and service catalogue, and JSON requests to
// the services it lists. Identity v3 (password, or trust-scoped with a
// trust ID) or v2.0 (an auth URL ending in "/v2.0"); the token is fetched
// again when it has expired or a service answers 401.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"

namespace unicorv::pkg::cloudprovider::openstack {

using Json = rapidjson::Document;

// An ID or name joined into a request path as one segment: one from a
// volume spec or a node names no other resource or query.
inline std::string Seg(std::string_view id) { return base::strings::PathSegmentEscape(id); }

// An answer's body as the JSON object it must be; "" is an empty object.
// `what` ("GET <url>") names the request in the error.
base::Result<Json> ParseAnswer(std::string_view text, std::string_view what);

struct Endpoint {
  std::string type, region, interface, url;
};

class Client {
 public:
  // With `api_key`, identity v2.0 is asked with the API-key credentials
  // of the user name instead of the password.
  Client(const GlobalOpts& g, std::chrono::nanoseconds timeout, std::string api_key = "");
  base::Status Authenticate();
  // The public endpoint of catalogue type `type` in the region.
  base::Result<std::string> EndpointFor(const std::string& type);
  // Sends `body` ("" none) with the token; a status outside 2xx is an
  // ApiError, except `also_ok` (a version document answers 300). An empty
  // answer gives an empty object.
  base::Result<Json> Do(std::string_view method, const std::string& url, const std::string& body, int also_ok = 0);
  // As Do, the answer's body as it came.
  base::Result<std::string> DoText(std::string_view method, const std::string& url, const std::string& body,
                                   int also_ok = 0);

 private:
  base::Status AuthenticateLocked() REQUIRES(mu_);
  base::Result<base::http::Response> Send(std::string_view method, const std::string& url, const std::string& body,
                                          const std::string& token);

  GlobalOpts g_;
  std::string api_key_;
  std::chrono::nanoseconds timeout_;
  base::http::Client http_;
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point expires_ GUARDED_BY(mu_);
  std::vector<Endpoint> catalog_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::openstack
