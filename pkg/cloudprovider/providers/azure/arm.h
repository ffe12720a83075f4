// The Resource Manager calls of the Azure provider: JSON requests under
// the subscription with ETags, the retry schedule and the request rate
// limiter, and the instance metadata service.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <string>

#include "base/http/http.h"
#include "base/mutex.h"
#include "client/util/flowcontrol/throttle.h"
#include "pkg/cloudprovider/providers/azure/azure.h"

namespace unicorv::pkg::cloudprovider::azure {

struct ArmResponse {
  int status = 0;
  std::string etag;
  rapidjson::Document body;
};

class Cloud::Arm {
 public:
  // Every request carries `token`'s bearer token.
  Arm(const Config& c, const Environment& env, const Settings& s, std::shared_ptr<ServicePrincipalToken> token);
  base::Status Init();  // the rate limiter and the retry schedule
  // The configuration with the rate-limit and back-off defaults applied.
  const Config& config() const { return cfg_; }

  // `path` below "/subscriptions/<id>/resourceGroups/<group>/providers/";
  // a non-2xx answer is an error (ApiError with the code and message).
  base::Result<ArmResponse> Get(const std::string& path);
  // A read that takes no token of the rate limiter: the read back of a
  // record this provider has just written.
  base::Result<ArmResponse> GetUnthrottled(const std::string& path);
  // A read tried again like a write when back-off is on (a missing record,
  // 404, is not tried again).
  base::Result<ArmResponse> GetWithRetry(const std::string& path, const BackoffLines& lines = {});
  // An action such as ".../listKeys": once, no back-off.
  base::Result<ArmResponse> Post(const std::string& path);
  // A write (PUT or DELETE): once, or with back-off on, again after 409,
  // 429, 5xx and transport errors; the last error when every try failed.
  // A long-running one is followed to its end: by its Azure-AsyncOperation
  // status, else, for a 202, by its Location.
  base::Result<ArmResponse> Write(std::string_view method, const std::string& path, const std::string& body,
                                  const std::string& if_match = "", const BackoffLines& lines = {});
  base::Result<std::string> Metadata(const std::string& path);
  // One token of the request rate limiter, for a caller that pays for a
  // call of its own before the request that follows (which takes its own).
  void Throttle() { limiter_->Accept(); }
  std::string GroupPath(const std::string& group) const;
  base::clock::Clock* clock() const { return clock_; }

 private:
  // `machine_read`: the machine read's own back-off lines, which name no
  // HTTP status.
  base::Result<ArmResponse> Retrying(const std::function<base::Result<ArmResponse>()>& once,
                                     const BackoffLines& lines, bool machine_read = false);
  base::Result<ArmResponse> Send(std::string_view method, const std::string& url, const std::string& body,
                                 const std::string& if_match, bool throttle = true);

  Config cfg_;
  Environment env_;
  base::clock::Clock* clock_;
  Settings settings_;
  std::shared_ptr<client::util::flowcontrol::RateLimiter> limiter_;
  base::http::Client client_;
  std::shared_ptr<ServicePrincipalToken> token_;
};

using azureauth::kBaseUserAgent;
using azureauth::UserAgent;

// The API version of a resource path.
std::string ApiVersion(const std::string& path);

}  // namespace unicorv::pkg::cloudprovider::azure
