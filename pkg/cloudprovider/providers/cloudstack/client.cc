#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "base/http/deadline.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/cloudstack/cloudstack.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::cloudstack {
namespace {

namespace bh = base::http::bh;

base::http::ClientOptions Options(const Config& c) {
  base::http::ClientOptions o = ProxiedClientOptionsFor(c.CAFile);  // loopback is never proxied
  if (c.SSLNoVerify) {
    base::http::TlsFiles tls = o.tls.value_or(base::http::TlsFiles{});
    tls.insecure_skip_verify = true;
    o.tls = tls;
  }
  return o;
}

// {"<command>response": {"errorcode": 431, "cserrorcode": 9999, "errortext": "..."}}
base::Status ErrorOf(int status, const rapidjson::Value& inner, const std::string& command) {
  ApiError e{status, fmt::format("CloudStack API error {} ({}): HTTP {}", command, status, status), {}};
  if (inner.IsObject()) {
    std::string text = JsonStr(inner, "errortext");
    if (inner.HasMember("errorcode") && inner["errorcode"].IsInt()) {
      e.reasons.push_back(std::to_string(inner["errorcode"].GetInt()));
      e.message = fmt::format("CloudStack API error {} (errorcode {}): {}", command, inner["errorcode"].GetInt(), text);
    } else if (!text.empty()) {
      e.message = fmt::format("CloudStack API error {}: {}", command, text);
    }
  }
  return MakeApiError(e);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string SignedQuery(const Params& params, const std::string& secret) {
  Params sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return base::strings::ToLower(a.first) < base::strings::ToLower(b.first); });
  std::string q;
  for (const auto& [k, v] : sorted) {
    if (!q.empty()) q += '&';
    q += k + "=" + QueryEscape(v);
  }
  std::string lowered = base::strings::ToLower(q);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(lowered.data()),
       lowered.size(), md, &n);
  std::string sig = machinery::reflect::Base64Encode(std::string_view(reinterpret_cast<char*>(md), n));
  return q + "&signature=" + QueryEscape(sig);
}

Client::Client(const Config& c, ClientSettings s)
    : c_(c), s_(s), clock_(s.clock ? s.clock : &base::clock::RealClock::Get()), http_(Options(c)) {}

base::Result<rapidjson::Document> Client::Call(const std::string& command, Params params) {
  params.insert(params.begin(), {{"command", command}, {"response", "json"}, {"apiKey", c_.APIKey}});
  std::string url = c_.APIURL + (c_.APIURL.find('?') == std::string::npos ? "?" : "&") + SignedQuery(params, c_.SecretKey);
  base::http::Request req{bh::verb::get, "/", 11};
  req.set(bh::field::accept, "application/json");
  auto res = base::http::DoWithin(http_, url, std::move(req), s_.request_timeout);
  if (!res.ok()) {
    // The client's error names the URL, which carries the API key and the
    // signature: show the endpoint alone.
    std::string m(res.status().message());
    for (auto at = m.find(url); at != std::string::npos; at = m.find(url)) m.replace(at, url.size(), c_.APIURL);
    return base::Status(res.status().code(), fmt::format("CloudStack API {}: {}", command, m));
  }
  rapidjson::Document doc = ParseJson(res->body());
  std::string key = base::strings::ToLower(command) + "response";
  rapidjson::Document inner;
  if (doc.IsObject() && doc.HasMember(key.c_str())) {
    inner.CopyFrom(doc[key.c_str()], inner.GetAllocator());
  } else if (doc.IsObject() && doc.MemberCount() == 1) {
    inner.CopyFrom(doc.MemberBegin()->value, inner.GetAllocator());
  }
  int status = res->result_int();
  if (status < 200 || status > 299) return ErrorOf(status, inner, command);
  if (!inner.IsObject()) {
    return base::Unavailable(fmt::format("CloudStack API {}: the answer holds no {}", command, base::strings::Quote(key)));
  }
  return inner;
}

base::Result<rapidjson::Document> Client::CallJob(const std::string& command, Params params) {
  UNICORV_ASSIGN_OR_RETURN(auto started, Call(command, std::move(params)));
  std::string job = JsonStr(started, "jobid");
  if (job.empty()) return base::Unavailable(fmt::format("CloudStack API {}: no job ID in the answer", command));
  auto deadline = clock_->Now() + s_.job_timeout;
  for (;;) {
    UNICORV_ASSIGN_OR_RETURN(auto r, Call("queryAsyncJobResult", {{"jobid", job}}));
    // A status that is missing or no whole number is no pending job: waiting
    // on it would end in a time-out that hides the garbled answer.
    if (!r.HasMember("jobstatus") || !r["jobstatus"].IsInt()) {
      return base::Unavailable(fmt::format(
          "CloudStack API queryAsyncJobResult: malformed answer: the job {} of {} has no whole-number \"jobstatus\"",
          job, command));
    }
    const int status = r["jobstatus"].GetInt();
    rapidjson::Document result;
    if (r.HasMember("jobresult")) result.CopyFrom(r["jobresult"], result.GetAllocator());
    if (status == 1) {
      if (!result.IsObject()) result.SetObject();
      return result;
    }
    if (status == 2) {
      std::string text = result.IsObject() ? JsonStr(result, "errortext") : "";
      return base::Aborted(fmt::format("CloudStack job {} of {} failed: {}", job, command, text));
    }
    if (clock_->Now() >= deadline) {
      return base::DeadlineExceeded(fmt::format("timed out waiting for CloudStack job {} of {}", job, command));
    }
    clock_->Sleep(s_.poll_interval);
  }
}

}  // namespace unicorv::pkg::cloudprovider::cloudstack
