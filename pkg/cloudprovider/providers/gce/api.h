// The requests of the GCE provider: the metadata service, the bearer token,
// the compute API (JSON records, pages, operations) and the hosted-cluster
// API. Failed answers become ApiError statuses (code, message, reasons).
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/strings/url.h"
#include "client/util/flowcontrol/throttle.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/cloudprovider/providers/gce/metrics.h"

namespace unicorv::pkg::cloudprovider::gce {

using Json = rapidjson::Document;

class GCECloud::Api {
 public:
  Api(const Config& c, const Settings& s);

  base::Result<std::string> Metadata(const std::string& key);
  // The compute API below "/compute/v1/projects/<project>/".
  std::string Base() const { return api_ + "/compute/v1/projects/"; }
  // The beta API, for the fields only it has (alias IP ranges).
  std::string BetaBase() const { return api_ + "/compute/beta/projects/"; }
  std::string ApiEndpoint() const { return api_; }
  base::Result<Json> Get(const std::string& url);
  // One page: `query` without the page token, which is added when not empty.
  base::Result<Json> ListPage(const std::string& url, const std::string& query, const std::string& token);
  // The same outside the call metrics: the load balancers' plain reads.
  base::Result<Json> UnmeasuredGet(const std::string& url) { return Send("GET", url, ""); }
  base::Result<Json> UnmeasuredListPage(const std::string& url, const std::string& token) {
    return Send("GET", PageURL(url, "", token), "");
  }
  // A change that answers with an operation: sends it, then waits for the
  // operation (read back at `scope` + "/operations/<name>").
  base::Status Change(std::string_view method, const std::string& url, const std::string& body,
                      const std::string& scope);
  // A call whose answer is the record itself (not an operation).
  base::Result<Json> Call(std::string_view method, const std::string& url, const std::string& body) {
    return Measured(method, url, body);
  }
  base::Result<Json> ContainerGet(const std::string& path);
  // For calls that keep their own metric context: the request alone, and
  // the wait for the operation it answered with, observed in `ctx`.
  base::Result<Json> Unmeasured(std::string_view method, const std::string& url, const std::string& body) {
    return Send(method, url, body);
  }
  base::Status Await(const Json& op, const std::string& scope, const MetricContext& ctx) {
    return WaitForOp(op, scope, ctx);
  }
  void SetAltToken(std::string url, std::string body) {
    alt_token_url_ = std::move(url);
    alt_token_body_ = std::move(body);
  }
  // The first token, tried every 5 s for 30 s.
  base::Status WaitForToken();
  // The token source for the log: the body is a credential, only its size shows.
  std::string DescribeTokenSource() const;
  base::clock::Clock* clock() const { return clock_; }

 private:
  base::Result<std::string> Token();
  // The instance's own token, reused until shortly before it expires.
  base::Result<std::pair<std::string, base::clock::Time>> InstanceToken() REQUIRES(token_mu_);
  base::Result<Json> Send(std::string_view method, const std::string& url, const std::string& body);
  // Send, observed in the call's metrics.
  base::Result<Json> Measured(std::string_view method, const std::string& url, const std::string& body);
  static std::string PageURL(const std::string& url, const std::string& query, const std::string& token);
  // Every poll adds a sample to the change's context.
  base::Status WaitForOp(const Json& op, const std::string& scope, const MetricContext& ctx);
  // One request to the alternate token source with the instance's token.
  base::Result<std::pair<std::string, base::clock::Time>> AltToken(const std::string& instance_token);

  std::string api_, container_, metadata_;
  std::string alt_token_url_, alt_token_body_;
  base::clock::Clock* clock_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<client::util::flowcontrol::RateLimiter> poll_limiter_;
  std::shared_ptr<client::util::flowcontrol::RateLimiter> alt_token_throttle_;
  base::http::Client client_;
  base::Mutex token_mu_;
  std::string token_ GUARDED_BY(token_mu_);
  base::clock::Time token_expiry_ GUARDED_BY(token_mu_);
  std::string instance_token_ GUARDED_BY(token_mu_);
  base::clock::Time instance_expiry_ GUARDED_BY(token_mu_);
};

// A name joined into a request path as one segment: "/", "?", "#", "%" and
// the like in a name given from outside name no other resource or query.
inline std::string Seg(std::string_view name) { return base::strings::PathSegmentEscape(name); }
inline std::string Str(const rapidjson::Value& v, const char* key) { return JsonStr(v, key); }
// The text list `key` of an answer's record: absent or null is empty; a
// list of another kind, or an entry that is not text, fails the answer, so
// a garbled record is never taken for one holding fewer entries.
base::Result<std::vector<std::string>> TextList(const rapidjson::Value& v, const char* key, std::string_view what);
inline std::string ToText(const rapidjson::Value& v) { return JsonText(v); }
inline Json Parse(std::string_view text) { return ParseJson(text); }

}  // namespace unicorv::pkg::cloudprovider::gce
