/*
 * Sends form-encoded, signed requests to the EC2, ELB and Auto Scaling endpoints and plain GETs to
 * the metadata service. The wrappers for each service pick an endpoint and an API version and meet
 * in Call, which gets credentials, waits out throttling, signs, sends and parses the XML. EC2 and
 * EC2Pages add latency metrics around that path. The throttling delay is shared state: an answer
 * of RequestLimitExceeded from one service can slow the next call to another. SetRegion has to run
 * before a signed call, since the region goes into the signature and the default host names.
 */
#include "pkg/cloudprovider/providers/aws/api.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/aws/metrics.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

namespace bh = base::http::bh;

// <Response><Errors><Error><Code/><Message/></Error></Errors></Response> (EC2)
// or <ErrorResponse><Error>...</Error></ErrorResponse> (ELB).
base::Status ErrorOf(int status, const std::string& body, const std::string& what) {
  // This message stays, with no reason, when the body is not XML or holds no Error element.
  ApiError e{status, fmt::format("{}: HTTP {}", what, status), {}};
  if (auto doc = ParseXml(body); doc.ok()) {
    const XmlElement* err = doc->Child("Error");
    // ELB puts Error directly under the root, EC2 one level deeper under Errors, so the direct
    // child is tried first.
    if (!err && doc->Child("Errors")) err = doc->Child("Errors")->Child("Error");
    if (err) {
      // Call looks for the throttling code among these reasons, so it has to be stored here and
      // not just put in the message.
      e.reasons.push_back(err->Text("Code"));
      e.message = fmt::format("{}: {}", err->Text("Code"), err->Text("Message"));
    }
  }
  return MakeApiError(e);
}

// Whole seconds as "10s", "1m30s", "1h0m0s".
std::string SecondsText(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  // For 3725 seconds: 3725 / 3600 is 1, the remaining 125 / 60 is 2, and 3725 % 60 is 5, giving
  // "1h2m5s".
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

}  // namespace

// Both numbers count from 1 as the query API expects: one filter "tag-key" with values a and b
// becomes Filter.1.Name=tag-key, Filter.1.Value.1=a and Filter.1.Value.2=b. An empty list adds
// nothing.
void AddFilters(Params* p, const std::vector<std::pair<std::string, std::vector<std::string>>>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    p->emplace_back(fmt::format("Filter.{}.Name", i + 1), filters[i].first);
    for (size_t j = 0; j < filters[i].second.size(); ++j) {
      p->emplace_back(fmt::format("Filter.{}.Value.{}", i + 1, j + 1), filters[i].second[j]);
    }
  }
}

void AddList(Params* p, const std::string& prefix, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) p->emplace_back(fmt::format("{}.{}", prefix, i + 1), values[i]);
}

// The delay's start time is read through `clock_`, so `clock_` must stay declared before `delay_`
// in the class. The region is empty until SetRegion; Metadata works without it.
Cloud::Api::Api(const CloudConfig& c, const Settings& s)
    : cfg_(c),
      clock_(s.clock ? s.clock : &base::clock::RealClock::Get()),
      timeout_(s.request_timeout),
      creds_(s.credentials),
      delay_(clock_->Now()),
      client_(ClientOptionsFor(c.CAFile)) {}

base::Result<std::string> Cloud::Api::Metadata(const std::string& path) {
  std::string base = cfg_.MetadataURL.empty() ? kDefaultMetadataURL : cfg_.MetadataURL;
  base::http::Request req{bh::verb::get, "/", 11};
  UNICORV_ASSIGN_OR_RETURN(auto res,
                           base::http::DoWithin(client_, base + "/latest/meta-data/" + path, std::move(req), timeout_));
  // Any status but 200 becomes Unavailable, a path the service does not have (404) included, so
  // callers cannot tell the two apart by the code.
  if (res.result_int() != 200) return base::Unavailable(fmt::format("metadata {}: HTTP {}", path, res.result_int()));
  return std::move(res.body());
}

// Credentials from the settings win. Otherwise they are resolved again for each call and not
// stored here, under the same clock and timeout as the requests.
base::Result<credentialprovider::aws::Credentials> Cloud::Api::Creds() {
  if (creds_) return *creds_;
  credentialprovider::aws::Settings s;
  s.metadata_url = cfg_.MetadataURL;
  s.request_timeout = timeout_;
  s.clock = clock_;
  return credentialprovider::aws::ResolveCredentials(s, client_, /*role_before_file=*/true);
}

base::Result<XmlElement> Cloud::Api::Call(const std::string& service, const std::string& endpoint,
                                          const std::string& action, const std::string& version, Params params) {
  // Resolved first, so that a failure returns before any throttling wait.
  UNICORV_ASSIGN_OR_RETURN(auto creds, Creds());
  std::string body = "Action=" + base::strings::QueryEscape(action) + "&Version=" + version;
  // Keys and values are both escaped: a raw "&" or "=" in a tag value would split the form into
  // other parameters.
  for (const auto& [k, v] : params) body += "&" + base::strings::QueryEscape(k) + "=" + base::strings::QueryEscape(v);
  base::http::Request req{bh::verb::post, "/", 11};
  std::string host = endpoint.substr(endpoint.find("://") + 3);
  host = host.substr(0, host.find('/'));
  req.set(bh::field::host, host);
  req.set(bh::field::content_type, "application/x-www-form-urlencoded; charset=utf-8");
  req.body() = body;
  const std::string what = service + "::" + action;
  // Wait out the region's recent throttling before signing, then sign with
  // the time read before the wait.
  const auto now = clock_->Now();
  if (auto wait = delay_.ComputeDelayForRequest(now); wait > std::chrono::seconds(0)) {
    base::LogWarning("Inserting delay before AWS request ({}) to avoid RequestLimitExceeded: {}", what,
                     SecondsText(wait));
    clock_->Sleep(wait);
  }
  UNICORV_V(4)("AWS request: {} {}", service, action);
  // Signing comes after the host header and the body are set, because the signature covers both;
  // changing either afterwards would make AWS reject the request.
  credentialprovider::aws::SignV4(req, region_, service, creds, now);
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, endpoint + "/", std::move(req), timeout_));
  if (res.result_int() != 200) {
    auto err = ErrorOf(res.result_int(), res.body(), fmt::format("{} {}", service, action));
    if (HasReason(err, kRequestLimitExceeded)) {
      // Only later calls are slowed by this. The failed request itself is not sent again, and its
      // error goes back to the caller.
      delay_.ReportError();
      base::LogWarning("Got RequestLimitExceeded error on AWS request ({})", what);
    }
    return err;
  }
  return ParseXml(res.body());
}

base::Result<XmlElement> Cloud::Api::SendEC2(const std::string& action, Params params) {
  std::string ep = cfg_.EC2Endpoint.empty() ? fmt::format("https://ec2.{}.amazonaws.com", region_) : cfg_.EC2Endpoint;
  return Call("ec2", ep, action, "2016-11-15", std::move(params));
}

base::Result<XmlElement> Cloud::Api::EC2(const std::string& action, Params params) {
  // The single-answer listings say what they were listing; every other
  // error comes back as EC2 gave it, so that callers read its code.
  static const auto* listings = new std::map<std::string, std::string>{
      {"DescribeSecurityGroups", "security groups"}, {"DescribeSubnets", "subnets"},
      {"DescribeRouteTables", "route tables"}};
  // An empty name means the action is not measured. The time recorded for the others includes a
  // throttling wait inside Call.
  const std::string metric = MetricNameOf(action);
  const auto start = clock_->SteadyNow();
  auto r = SendEC2(action, std::move(params));
  if (!metric.empty()) {
    RecordAwsMetric(metric, std::chrono::duration<double>(clock_->SteadyNow() - start).count(),
                    r.status());
  }
  if (auto it = listings->find(action); !r.ok() && it != listings->end()) {
    return base::Status(r.status().code(), fmt::format("error listing AWS {}: {}", it->second, r.status().message()));
  }
  return r;
}

base::Status Cloud::Api::EC2Pages(const std::string& action, const Params& params,
                                  const std::function<void(const XmlElement&)>& page) {
  const std::string metric = MetricNameOf(action);
  const auto start = clock_->SteadyNow();
  base::Status status;
  // An empty token stands for both the first request, which sends none, and the end of the
  // listing.
  std::string token;
  do {
    Params p = params;
    if (!token.empty()) p.emplace_back("NextToken", token);
    // SendEC2 is used and not EC2, which would record a sample for each page.
    auto doc = SendEC2(action, std::move(p));
    if (!doc.ok()) {
      status = doc.status();
      // Pages handed over before the failure are not taken back, so the caller has to drop what it
      // gathered when the status is not OK.
      break;
    }
    page(*doc);
    token = doc->Text("nextToken");
  } while (!token.empty());
  if (!metric.empty()) {
    RecordAwsMetric(metric, std::chrono::duration<double>(clock_->SteadyNow() - start).count(), status);
  }
  return status;
}

base::Result<XmlElement> Cloud::Api::ELB(const std::string& action, Params params) {
  std::string ep = cfg_.ELBEndpoint.empty() ? fmt::format("https://elasticloadbalancing.{}.amazonaws.com", region_)
                                            : cfg_.ELBEndpoint;
  // The service name is also passed to the signer, so it must be the one AWS signs under, not a
  // label.
  return Call("elasticloadbalancing", ep, action, "2012-06-01", std::move(params));
}

base::Result<XmlElement> Cloud::Api::Autoscaling(const std::string& action, Params params) {
  std::string ep = cfg_.AutoscalingEndpoint.empty() ? fmt::format("https://autoscaling.{}.amazonaws.com", region_)
                                                    : cfg_.AutoscalingEndpoint;
  return Call("autoscaling", ep, action, "2011-01-01", std::move(params));
}

}  // namespace unicorv::pkg::cloudprovider::aws
