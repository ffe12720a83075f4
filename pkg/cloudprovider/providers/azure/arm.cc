#include "pkg/cloudprovider/providers/azure/arm.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <random>

#include "base/http/deadline.h"
#include "base/log.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/cloudprovider/jsonutil.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

namespace bh = base::http::bh;
using namespace std::chrono_literals;

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// scheme://host[:port] of a URL, lower-cased; empty when it has none.
std::string OriginOf(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string origin(url.substr(0, url.find_first_of("/?#", sep + 3)));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// How long a write's operation is polled before it counts as failed.
constexpr auto kOperationDeadline = std::chrono::minutes(15);

// {"error": {"code", "message"}}.
base::Status ErrorOf(int status, const std::string& body, const std::string& what) {
  ApiError e{status, fmt::format("{}: HTTP {}", what, status), {}};
  auto doc = ParseJson(body);
  if (doc.IsObject() && doc.HasMember("error") && doc["error"].IsObject()) {
    e.reasons.push_back(JsonStr(doc["error"], "code"));
    e.message = fmt::format("{}: {}", JsonStr(doc["error"], "code"), JsonStr(doc["error"], "message"));
  }
  return MakeApiError(e);
}

bool Retriable(const base::Result<ArmResponse>& r) {
  if (r.ok()) return false;
  auto e = AsApiError(r.status());
  if (!e) return true;  // no answer at all
  return e->http_code == 409 || e->http_code == 429 || e->http_code >= 500;
}

}  // namespace

std::string ApiVersion(const std::string& path) {
  if (path.find("Microsoft.Compute/disks") != std::string::npos) return "2017-03-30";
  if (path.find("Microsoft.Compute/") != std::string::npos) return "2017-12-01";
  if (path.find("Microsoft.Storage/") != std::string::npos) return "2017-10-01";
  return "2017-09-01";
}

Cloud::Arm::Arm(const Config& c, const Environment& env, const Settings& s, std::shared_ptr<ServicePrincipalToken> token)
    : cfg_(c), env_(env), clock_(s.clock ? s.clock : &base::clock::RealClock::Get()), settings_(s),
      client_(ClientOptionsFor(c.CAFile)), token_(std::move(token)) {}

base::Status Cloud::Arm::Init() {
  if (cfg_.CloudProviderRateLimit) {
    if (cfg_.CloudProviderRateLimitQPS == 0) cfg_.CloudProviderRateLimitQPS = 1;
    if (cfg_.CloudProviderRateLimitBucket == 0) cfg_.CloudProviderRateLimitBucket = 5;
    UNICORV_ASSIGN_OR_RETURN(limiter_, client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(
                                           cfg_.CloudProviderRateLimitQPS, cfg_.CloudProviderRateLimitBucket, clock_));
    UNICORV_V(2)("Azure cloudprovider using rate limit config: QPS={}, bucket={}", cfg_.CloudProviderRateLimitQPS,
                 cfg_.CloudProviderRateLimitBucket);
  } else {
    limiter_ = std::make_shared<client::util::flowcontrol::FakeAlwaysRateLimiter>();
  }
  if (cfg_.CloudProviderBackoff) {
    if (cfg_.CloudProviderBackoffRetries == 0) cfg_.CloudProviderBackoffRetries = 6;
    if (cfg_.CloudProviderBackoffExponent == 0) cfg_.CloudProviderBackoffExponent = 1.5;
    if (cfg_.CloudProviderBackoffDuration == 0) cfg_.CloudProviderBackoffDuration = 5;
    if (cfg_.CloudProviderBackoffJitter == 0) cfg_.CloudProviderBackoffJitter = 1.0;
    UNICORV_V(2)("Azure cloudprovider using retry backoff: retries={}, exponent={:f}, duration={}, jitter={:f}",
                 cfg_.CloudProviderBackoffRetries, cfg_.CloudProviderBackoffExponent, cfg_.CloudProviderBackoffDuration,
                 cfg_.CloudProviderBackoffJitter);
  }
  return base::OkStatus();
}

std::string Cloud::Arm::GroupPath(const std::string& group) const {
  return fmt::format("/subscriptions/{}/resourceGroups/{}/providers/", cfg_.SubscriptionID, group);
}

base::Result<ArmResponse> Cloud::Arm::Send(std::string_view method, const std::string& path, const std::string& body,
                                           const std::string& if_match, bool throttle) {
  if (throttle) limiter_->Accept();
  UNICORV_ASSIGN_OR_RETURN(auto token, token_->Token());
  std::string base = Trim(cfg_.ResourceManagerEndpoint.empty() ? env_.ResourceManagerEndpoint : cfg_.ResourceManagerEndpoint);
  std::string url = base + path + (path.find('?') == std::string::npos ? "?" : "&") + "api-version=" + ApiVersion(path);
  base::http::Request req{bh::string_to_verb(boost::beast::string_view(method.data(), method.size())), "/", 11};
  req.set(bh::field::authorization, "Bearer " + token);
  req.set(bh::field::user_agent, UserAgent());
  if (!if_match.empty()) req.set(bh::field::if_match, if_match);
  if (!body.empty()) {
    req.set(bh::field::content_type, "application/json");
    req.body() = body;
  }
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, url, std::move(req), settings_.request_timeout));
  std::string what = fmt::format("{} {}", method, path);
  if (res.result_int() < 200 || res.result_int() > 299) return ErrorOf(res.result_int(), res.body(), what);
  ArmResponse out;
  out.status = res.result_int();
  out.etag = std::string(res[bh::field::etag]);
  out.body = ParseJson(res.body());
  // A long-running operation is polled every 5 s until it ends: by its
  // status, or, when it was answered 202 with only a Location (a storage
  // account's creation), by that URL, which answers 202 while it runs and
  // the operation's result once it has ended.
  const std::string op = std::string(res["Azure-AsyncOperation"]);
  const std::string location =
      op.empty() && out.status == 202 ? std::string(res[bh::field::location]) : std::string();
  // The token goes only to the endpoint it is for: an operation's URL on
  // another host is not followed.
  const std::string origin = OriginOf(base);
  const auto give_up = clock_->Now() + kOperationDeadline;
  auto poll = [&](const std::string& at) -> base::Result<base::http::Response> {
    if (OriginOf(at) != origin) {
      return MakeApiError({502, fmt::format("{}: its operation is at {}, not on {}", what, OriginOf(at), origin), {}});
    }
    if (clock_->Now() >= give_up) {
      return MakeApiError({504, fmt::format("{}: its operation did not end within {} minutes", what,
                                            std::chrono::duration_cast<std::chrono::minutes>(kOperationDeadline).count()),
                           {}});
    }
    clock_->Sleep(5s);
    base::http::Request req{bh::verb::get, "/", 11};
    req.set(bh::field::authorization, "Bearer " + token);
    req.set(bh::field::user_agent, UserAgent());
    return base::http::DoWithin(client_, at, std::move(req), settings_.request_timeout);
  };
  while (!location.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto st, poll(location));
    if (st.result_int() == 202) continue;
    if (st.result_int() < 200 || st.result_int() > 299) return ErrorOf(st.result_int(), st.body(), what + " (operation)");
    out.status = st.result_int();
    if (!st.body().empty()) out.body = ParseJson(st.body());
    break;
  }
  while (!op.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto st, poll(op));
    if (st.result_int() != 200) return ErrorOf(st.result_int(), st.body(), what + " (operation)");
    std::string state = JsonStr(ParseJson(st.body()), "status");
    if (state == "Succeeded") break;
    if (state == "Failed" || state == "Canceled") return ErrorOf(500, st.body(), what + " (operation " + state + ")");
  }
  return out;
}

base::Result<ArmResponse> Cloud::Arm::Get(const std::string& path) { return Send("GET", path, "", ""); }

base::Result<ArmResponse> Cloud::Arm::GetUnthrottled(const std::string& path) {
  return Send("GET", path, "", "", false);
}

base::Result<ArmResponse> Cloud::Arm::Post(const std::string& path) { return Send("POST", path, "", ""); }

base::Result<ArmResponse> Cloud::Arm::Write(std::string_view method, const std::string& path, const std::string& body,
                                            const std::string& if_match, const BackoffLines& lines) {
  return Retrying([&] { return Send(method, path, body, if_match); }, lines);
}

base::Result<ArmResponse> Cloud::Arm::GetWithRetry(const std::string& path, const BackoffLines& lines) {
  return Retrying([&] { return Send("GET", path, "", ""); }, lines, true);
}

base::Result<ArmResponse> Cloud::Arm::Retrying(const std::function<base::Result<ArmResponse>()>& once,
                                               const BackoffLines& lines, bool machine_read) {
  auto r = once();
  if (!cfg_.CloudProviderBackoff || !Retriable(r)) return r;
  if (!lines.backing_off.empty()) {
    UNICORV_V(2)("{}{}", lines.backing_off, lines.first_error ? r.status().message() : "");
  }
  static thread_local std::mt19937 rng(std::random_device{}());
  double wait = cfg_.CloudProviderBackoffDuration;
  for (int step = 1; step < cfg_.CloudProviderBackoffRetries && Retriable(r); ++step) {
    if (machine_read) {
      base::LogError("backoff: failure, will retry,err={}", r.status().message());
    } else {
      auto e = AsApiError(r.status());
      base::LogError("backoff: failure, will retry, HTTP response={}, err={}", e ? e->http_code : 0,
                     r.status().message());
    }
    // A jitter of 0 or less lengthens no wait.
    const double jitter = cfg_.CloudProviderBackoffJitter;
    double jittered = jitter > 0 ? wait * (1 + std::uniform_real_distribution<double>(0, jitter)(rng)) : wait;
    clock_->Sleep(std::chrono::duration_cast<base::clock::Duration>(std::chrono::duration<double>(jittered)));
    wait *= cfg_.CloudProviderBackoffExponent;
    r = once();
  }
  if (r.ok() && machine_read) {
    UNICORV_V(2)("backoff: success");
  } else if (r.ok()) {
    UNICORV_V(2)("backoff: success, HTTP response={}", r->status);
  } else if (!lines.abort.empty()) {
    UNICORV_V(2)("{}", lines.abort);
  }
  return r;  // the last try's error, when every try failed
}

base::Result<std::string> Cloud::Arm::Metadata(const std::string& path) {
  std::string url = Trim(cfg_.InstanceMetadataURL.empty() ? kDefaultMetadataURL : cfg_.InstanceMetadataURL) + path;
  base::http::Request req{bh::verb::get, "/", 11};
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, url, std::move(req), settings_.metadata_timeout));
  if (res.result_int() != 200) return base::Unavailable(fmt::format("instance metadata {}: HTTP {}", path, res.result_int()));
  return std::move(res.body());
}

}  // namespace unicorv::pkg::cloudprovider::azure
