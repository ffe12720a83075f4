/*
 * Sends authorized JSON requests to the compute and container APIs and turns their answers into
 * documents or errors. A request first takes a bearer token, cached under one mutex and fetched
 * from the metadata service or from an alternate source that is paid with the instance's token.
 * Reads return the parsed object straight away. Changes return an operation, which is then polled
 * through a rate limiter until it is done, fails or an hour has passed. Time is taken from one
 * clock given at construction, which also drives the limiters.
 */
#include "pkg/cloudprovider/providers/gce/api.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

namespace bh = base::http::bh;
using namespace std::chrono_literals;

std::string Or(const std::string& v, const char* d) { return v.empty() ? d : v; }

// The compute API's error record: {"error": {"code", "message", "errors": [{"reason"}]}}.
base::Status ErrorOf(int status, const std::string& body, const std::string& what) {
  // The status line is the fallback message: it stands when the body is no JSON object or has no
  // message of its own, as with a proxy's HTML page.
  ApiError e{status, fmt::format("{}: HTTP {}", what, status), {}};
  Json doc = Parse(body);
  if (doc.IsObject() && doc.HasMember("error") && doc["error"].IsObject()) {
    const auto& err = doc["error"];
    if (err.HasMember("message") && err["message"].IsString()) e.message = err["message"].GetString();
    if (err.HasMember("errors") && err["errors"].IsArray()) {
      for (const auto& item : err["errors"].GetArray()) e.reasons.push_back(Str(item, "reason"));
    }
  }
  return MakeApiError(e);
}

// Converts a timestamp to a point in time, dropping fractions of a second.
// "2024-01-02T03:04:05.5+01:00" has offset 3600 and becomes 02:04:05 UTC.
base::Result<base::clock::Time> ParseRFC3339(const std::string& s) {
  std::tm tm{};
  int frac_end = 0;
  // %n stores how many characters were read and does not count as a conversion, so six means all
  // date and time fields were found, and frac_end marks where the fraction or zone begins.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &frac_end) != 6) {
    return base::InvalidArgument(fmt::format("parsing time {} as RFC 3339", base::strings::Quote(s)));
  }
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string rest = s.substr(frac_end);
  if (!rest.empty() && rest[0] == '.') rest = rest.substr(rest.find_first_not_of("0123456789", 1));
  long offset = 0;
  // Nothing to do for UTC: the offset stays 0. The branch keeps "Z" from reaching the error below.
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             rest.find_first_not_of("0123456789", 1) == 3 && rest.find_first_not_of("0123456789", 4) == std::string::npos) {
    int hours = 0, minutes = 0;
    std::from_chars(rest.data() + 1, rest.data() + 3, hours);
    std::from_chars(rest.data() + 4, rest.data() + 6, minutes);
    // "-05:30" gives (5*60+30)*60*-1 = -19800. Subtracting that below adds five and a half hours,
    // as UTC is ahead of that zone.
    offset = (hours * 60 + minutes) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return base::InvalidArgument(fmt::format("parsing time {} as RFC 3339", base::strings::Quote(s)));
  }
  // timegm reads the fields as UTC; mktime would apply the machine's local zone.
  return base::clock::Time(std::chrono::seconds(::timegm(&tm) - offset));
}

std::string DurationText(base::clock::Duration d) { return machinery::apis::meta::v1::Duration{d.count()}.String(); }

}  // namespace

// Empty endpoints fall back to the defaults, and without a clock in the settings the real one is
// used. A supplied clock is kept as a pointer and must outlive this object.
GCECloud::Api::Api(const Config& c, const Settings& s)
    : api_(Or(c.api_endpoint, kDefaultApiEndpoint)),
      container_(Or(c.container_api_endpoint, kDefaultContainerEndpoint)),
      metadata_(Or(c.metadata_url, kDefaultMetadataURL)),
      clock_(s.clock ? s.clock : &base::clock::RealClock::Get()),
      timeout_(s.request_timeout),
      client_(ClientOptionsFor(c.ca_file)) {
  poll_limiter_ = *client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(10, 100, clock_);
  // Much slower than the polling limiter: 0.05 per second is one request every 20 seconds, after a
  // burst of up to 3.
  alt_token_throttle_ = *client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(0.05f, 3, clock_);
}

base::Result<std::string> GCECloud::Api::Metadata(const std::string& key) {
  base::http::Request req{bh::verb::get, "/", 11};
  // The metadata service refuses requests without this header.
  req.set("Metadata-Flavor", "Google");
  std::string url = metadata_ + "/computeMetadata/v1/" + key;
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, url, std::move(req), timeout_));
  if (res.result_int() != 200) {
    return base::Unavailable(fmt::format("metadata {}: HTTP {}", key, res.result_int()));
  }
  return std::move(res.body());
}

base::Result<std::pair<std::string, base::clock::Time>> GCECloud::Api::InstanceToken() {
  // A cached token is used only while more than 10 seconds remain, so that it does not run out on
  // the way. With expiry at 12:00:00, a call at 11:59:50 already fetches a new one. The cache has
  // no lock of its own; Token calls this with token_mu_ held.
  if (!instance_token_.empty() && clock_->Now() + 10s < instance_expiry_) return std::make_pair(instance_token_, instance_expiry_);
  // The instance's default service account, from the metadata service.
  UNICORV_ASSIGN_OR_RETURN(auto text, Metadata("instance/service-accounts/default/token"));
  Json doc = Parse(text);
  std::string token = Str(doc, "access_token");
  if (token.empty()) return base::Unavailable("metadata token answer holds no access_token");
  // Without a whole-number expires_in the token is taken to last 60 seconds, which the margin
  // above cuts to just under 50 seconds of use.
  auto expiry = clock_->Now() + 60s;
  if (doc.HasMember("expires_in") && doc["expires_in"].IsInt64()) {
    expiry = clock_->Now() + std::chrono::seconds(doc["expires_in"].GetInt64());
  }
  instance_token_ = token;
  instance_expiry_ = expiry;
  return std::make_pair(token, expiry);
}

// The mutex is held during the fetch, so callers arriving together wait for one request and then
// find its token in the cache. A failure is not cached: the next call tries again.
base::Result<std::string> GCECloud::Api::Token() {
  base::MutexLock l(token_mu_);
  if (!token_.empty() && clock_->Now() + 10s < token_expiry_) return token_;
  std::pair<std::string, base::clock::Time> got;
  if (alt_token_url_.empty()) {
    UNICORV_ASSIGN_OR_RETURN(got, InstanceToken());
  } else {
    // The alternate source: the instance token goes only to an https URL.
    if (!alt_token_url_.starts_with("https://")) {
      return base::InvalidArgument("token-url must be an https URL; the instance token is not sent elsewhere");
    }
    // Throttled and counted before anything is asked, so a refused
    // instance token is a failed request of the source too.
    alt_token_throttle_->Accept();
    Metrics().token_requests->Inc();
    auto instance = InstanceToken();
    // A failed instance token is carried on as the alternate source's own failure, so both cases
    // are counted by the single branch below.
    auto alt = instance.ok() ? AltToken(instance->first)
                             : base::Result<std::pair<std::string, base::clock::Time>>(instance.status());
    if (!alt.ok()) {
      Metrics().token_failures->Inc();
      return alt.status();
    }
    got = std::move(*alt);
  }
  token_ = got.first;
  token_expiry_ = got.second;
  return token_;
}

base::Result<std::pair<std::string, base::clock::Time>> GCECloud::Api::AltToken(const std::string& instance_token) {
  base::http::Request req{bh::verb::post, "/", 11};
  req.set(bh::field::authorization, "Bearer " + instance_token);
  req.body() = alt_token_body_;
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, alt_token_url_, std::move(req), timeout_));
  // Any 2xx is accepted here, whereas Metadata insists on 200.
  if (res.result_int() < 200 || res.result_int() > 299) {
    return ErrorOf(res.result_int(), res.body(), "alternate token source");
  }
  // One JSON object whose two members, where given, are strings: a member
  // of another type is a decoding error, never an empty token.
  Json alt = Parse(res.body());
  if (!alt.IsObject()) return base::InvalidArgument("alternate token source: answer is not a JSON object");
  for (const char* key : {"accessToken", "expireTime"}) {
    // Null passes this test and is treated as a member that was not given.
    if (alt.HasMember(key) && !alt[key].IsString() && !alt[key].IsNull()) {
      return base::InvalidArgument(fmt::format("alternate token source: {} is not a string", key));
    }
  }
  // A token without an expiry is refused rather than kept for ever.
  UNICORV_ASSIGN_OR_RETURN(auto expiry, ParseRFC3339(Str(alt, "expireTime")));
  return std::make_pair(Str(alt, "accessToken"), expiry);
}

std::string GCECloud::Api::DescribeTokenSource() const {
  if (alt_token_url_.empty()) return fmt::format("&InstanceServiceAccount{{Metadata:{}}}", metadata_);
  // The body may hold credentials, so only its size is printed.
  return fmt::format("&AltTokenSource{{TokenURL:{} TokenBody:<{} bytes, not shown>}}", alt_token_url_,
                     alt_token_body_.size());
}

// Tries every 5 seconds for 30 seconds. If the fetches themselves take no time, the tries fall at
// 0, 5, 10 and so on up to 30, because at 25 the sum equals the deadline and one more sleep is
// allowed.
base::Status GCECloud::Api::WaitForToken() {
  auto deadline = clock_->Now() + 30s;
  for (;;) {
    auto t = Token();
    if (t.ok()) return base::OkStatus();
    base::LogError("error fetching initial token: {}", t.status().message());
    if (clock_->Now() + 5s > deadline) return base::DeadlineExceeded("timed out waiting for the condition");
    clock_->Sleep(5s);
  }
}

// The common path of the API calls: token, request, status check, parse. A failed token ends it
// before anything is sent to the API.
base::Result<Json> GCECloud::Api::Send(std::string_view method, const std::string& url, const std::string& body) {
  UNICORV_ASSIGN_OR_RETURN(auto token, Token());
  base::http::Request req{bh::string_to_verb(boost::beast::string_view(method.data(), method.size())), "/", 11};
  req.set(bh::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    req.set(bh::field::content_type, "application/json");
    req.body() = body;
  }
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, url, std::move(req), timeout_));
  std::string what = fmt::format("{} {}", method, url);
  if (res.result_int() < 200 || res.result_int() > 299) return ErrorOf(res.result_int(), res.body(), what);
  Json doc = Parse(res.body());
  // Callers may look up members without testing the kind again. A 2xx answer with an empty or
  // non-object body is therefore an error.
  if (!doc.IsObject()) return base::Internal(what + ": answer is not a JSON object");
  return doc;
}

// For calls that are complete with their answer. The observed status is dropped because `r`
// already holds it. Change does not use this, as its outcome is known only after the operation
// ends.
base::Result<Json> GCECloud::Api::Measured(std::string_view method, const std::string& url, const std::string& body) {
  const MetricContext ctx = ContextFor(method, url);
  auto r = Send(method, url, body);
  (void)ctx.Observe(r.status());
  return r;
}

base::Result<Json> GCECloud::Api::Get(const std::string& url) { return Measured("GET", url, ""); }

// Query "filter=x" with token "t2" gives "?filter=x&pageToken=t2"; with both empty the URL is
// returned bare. Only the token is escaped here, so the query must arrive already escaped.
std::string GCECloud::Api::PageURL(const std::string& url, const std::string& query, const std::string& token) {
  std::string q = query;
  if (!token.empty()) q += (q.empty() ? "" : "&") + std::string("pageToken=") + base::strings::QueryEscape(token);
  return q.empty() ? url : url + "?" + q;
}

base::Result<Json> GCECloud::Api::ListPage(const std::string& url, const std::string& query,
                                           const std::string& token) {
  return Measured("GET", PageURL(url, query, token), "");
}

// Success means the operation finished, not merely that the API accepted it. One metric context
// spans the request and the wait.
base::Status GCECloud::Api::Change(std::string_view method, const std::string& url, const std::string& body,
                                   const std::string& scope) {
  const MetricContext ctx = ContextFor(method, url);
  auto op = Send(method, url, body);
  if (!op.ok()) return ctx.Observe(op.status());
  return WaitForOp(*op, scope, ctx);
}

// The first error entry of an operation, as an API error.
base::Status OpError(const rapidjson::Value& op) {
  // A missing level, here or at the list below, means no error. A level of the wrong type would
  // look the same, so CheckOperation must run first.
  if (!op.HasMember("error") || !op["error"].IsObject()) return base::OkStatus();
  const auto& err = op["error"];
  if (!err.HasMember("errors") || !err["errors"].IsArray() || err["errors"].Empty()) return base::OkStatus();
  const auto& first = err["errors"][0];
  // The code is 0 when the operation gives no HTTP status.
  int code = op.HasMember("httpErrorStatusCode") && op["httpErrorStatusCode"].IsInt()
                 ? op["httpErrorStatusCode"].GetInt()
                 : 0;
  std::vector<std::string> reasons;
  // The message comes from the first entry alone, but the reasons gather the codes of all entries,
  // so a later cause can still be recognised.
  for (const auto& e : err["errors"].GetArray()) reasons.push_back(Str(e, "code"));
  auto s = MakeApiError({code, Str(first, "message"), reasons});
  base::LogError("GCE operation failed: {}", s.message());
  return s;
}

// An operation record read member by member: one of another type than the
// API's fails the call, so a garbled error list never passes for a change
// that was made.
base::Status CheckOperation(const rapidjson::Value& op) {
  UNICORV_RETURN_IF_ERROR(CheckTextMembers(op, {"name", "status"}, "operation"));
  // Null counts as absent here, as it does for the error and its list below.
  if (auto c = op.FindMember("httpErrorStatusCode"); c != op.MemberEnd() && !c->value.IsNull() && !c->value.IsInt()) {
    return base::DataLoss("operation: httpErrorStatusCode is not a number");
  }
  auto err = op.FindMember("error");
  if (err == op.MemberEnd() || err->value.IsNull()) return base::OkStatus();
  if (!err->value.IsObject()) return base::DataLoss("operation: error is not an object");
  auto list = err->value.FindMember("errors");
  if (list == err->value.MemberEnd() || list->value.IsNull()) return base::OkStatus();
  if (!list->value.IsArray()) return base::DataLoss("operation: error.errors is not a list");
  for (const auto& e : list->value.GetArray()) {
    if (!e.IsObject()) return base::DataLoss("operation: an error entry is not an object");
    UNICORV_RETURN_IF_ERROR(CheckTextMembers(e, {"code", "message"}, "operation error entry"));
  }
  return base::OkStatus();
}

base::Status GCECloud::Api::WaitForOp(const Json& op, const std::string& scope, const MetricContext& ctx) {
  if (auto st = CheckOperation(op); !st.ok()) return ctx.Observe(st);
  // An operation that is finished in the first answer needs no polling.
  if (Str(op, "status") == "DONE") return OpError(op);
  std::string name = Str(op, "name");
  auto start = clock_->Now();
  // Bounds the wait at an hour, tested before each round; a round under way is completed.
  while (clock_->Since(start) < std::chrono::hours(1)) {
    clock_->Sleep(3s);
    // Taken after the fixed sleep, so the measured time is the limiter's delay alone, and only a
    // delay above 5 seconds is logged.
    const auto asked = clock_->SteadyNow();
    poll_limiter_->Accept();
    if (auto waited = clock_->SteadyNow() - asked; waited > 5s) {
      UNICORV_V(2)("pollOperation: throttled {} for {}", DurationText(waited), name);
    }
    // Uses Send, not Measured, so that polls are not recorded as calls of their own; their outcome
    // goes to the context of the change being waited for.
    auto got = Send("GET", scope + "/operations/" + Seg(name), "");
    if (!got.ok()) {
      // A failed read has no answer, so neither it nor its operation error.
      base::LogWarning("GCE poll operation {} failed: pollOp: [<nil>] err: [{}] getErrorFromOp: [<nil>]", name,
                       got.status().message());
      (void)ctx.Observe(base::OkStatus());  // a failed read is not the call's error
      // A failed read says nothing about the operation itself, so polling goes on until the hour
      // is over.
      continue;
    }
    if (auto st = CheckOperation(*got); !st.ok()) return ctx.Observe(st);
    if (Str(*got, "status") == "DONE" && clock_->Since(start) > std::chrono::minutes(1)) {
      UNICORV_V(2)("waitForOperation: long operation ({}): {}", DurationText(clock_->Since(start)), JsonText(*got));
    }
    // Tested before the status, so an operation that reports an error ends the wait even if it is
    // not marked DONE.
    if (auto err = OpError(*got); !err.ok()) return ctx.Observe(err);
    if (Str(*got, "status") == "DONE") return ctx.Observe(base::OkStatus());
    (void)ctx.Observe(base::OkStatus());
  }
  // Only the waiting has ended: the operation may still complete in the cloud, so a caller must
  // not take this as proof that nothing changed.
  return base::DeadlineExceeded("timed out waiting for the condition");
}

// The path is appended as it is, with no separator added.
base::Result<Json> GCECloud::Api::ContainerGet(const std::string& path) { return Measured("GET", container_ + path, ""); }

}  // namespace unicorv::pkg::cloudprovider::gce
