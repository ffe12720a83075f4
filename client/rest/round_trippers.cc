/*
 * Decorates an HTTPClient with request headers and tracing. Each wrapper holds the next sender,
 * and its Do either forwards the request as it is or edits the headers of a copy and forwards
 * that, handing back the inner result unchanged. Since an outer wrapper acts first, an inner one
 * sees the headers added outside it, which is how the tracing wrapper comes to log credentials and
 * why it masks them. The public functions build the wrappers, and the header and masking helpers
 * also work on their own.
 */
#include "client/rest/round_trippers.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"

namespace unicorv::client::rest {
namespace {

namespace bh = boost::beast::http;

// Shared base that owns the next sender. The Do methods call rt_ without testing it, so it must
// not be null.
class Wrapper : public RoundTripperWrapper {
 public:
  explicit Wrapper(std::shared_ptr<HTTPClient> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<HTTPClient> WrappedRoundTripper() const override { return rt_; }

 protected:
  std::shared_ptr<HTTPClient> rt_;
};

class BearerAuth final : public Wrapper {
 public:
  BearerAuth(std::string bearer, std::shared_ptr<HTTPClient> rt) : Wrapper(std::move(rt)), bearer_(std::move(bearer)) {}
  // An Authorization already on the request wins, so a caller can override the configured token
  // for one call. The test is for an empty value, and the copy keeps the caller's header map
  // untouched.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    if (!req.header.Get("Authorization").empty()) return rt_->Do(req);
    HTTPRequest copy = req;
    copy.header.Set("Authorization", "Bearer " + bearer_);
    return rt_->Do(copy);
  }

 private:
  std::string bearer_;
};

class BasicAuth final : public Wrapper {
 public:
  // The header value is built once here, not per request: user "u" with password "p" encodes "u:p"
  // and gives "Basic dTpw".
  BasicAuth(std::string user, std::string password, std::shared_ptr<HTTPClient> rt)
      : Wrapper(std::move(rt)), value_("Basic " + machinery::reflect::Base64Encode(user + ":" + password)) {}
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    if (!req.header.Get("Authorization").empty()) return rt_->Do(req);
    HTTPRequest copy = req;
    copy.header.Set("Authorization", value_);
    return rt_->Do(copy);
  }

 private:
  std::string value_;
};

class UserAgent final : public Wrapper {
 public:
  UserAgent(std::string agent, std::shared_ptr<HTTPClient> rt) : Wrapper(std::move(rt)), agent_(std::move(agent)) {}
  // The configured agent is only a default: a request with its own non-empty User-Agent goes on
  // uncopied.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    if (!req.header.Get("User-Agent").empty()) return rt_->Do(req);
    HTTPRequest copy = req;
    copy.header.Set("User-Agent", agent_);
    return rt_->Do(copy);
  }

 private:
  std::string agent_;
};

class Impersonating final : public Wrapper {
 public:
  Impersonating(ImpersonationConfig imp, std::shared_ptr<HTTPClient> rt)
      : Wrapper(std::move(rt)), imp_(std::move(imp)) {}
  // Impersonate-User alone decides: when the request names a user, the configured groups and
  // extras are left out too, so two identities are not mixed.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    if (!req.header.Get("Impersonate-User").empty()) return rt_->Do(req);
    HTTPRequest copy = req;
    copy.header.Set("Impersonate-User", imp_.UserName);
    // Groups and extras use Add because the header repeats for each value; Set would keep just the
    // last one. Extra {"scopes": ["a", "b"]} gives two Impersonate-Extra-scopes headers, and a key
    // with an empty list gives none.
    for (const auto& g : imp_.Groups) copy.header.Add("Impersonate-Group", g);
    for (const auto& [k, vs] : imp_.Extra) {
      for (const auto& v : vs) copy.header.Add("Impersonate-Extra-" + k, v);
    }
    return rt_->Do(copy);
  }

 private:
  ImpersonationConfig imp_;
};

class AuthProxy final : public Wrapper {
 public:
  AuthProxy(std::string user, std::vector<std::string> groups, std::map<std::string, std::vector<std::string>> extra,
            std::shared_ptr<HTTPClient> rt)
      : Wrapper(std::move(rt)), user_(std::move(user)), groups_(std::move(groups)), extra_(std::move(extra)) {}
  // Unlike the other header wrappers this one has no early return: identity headers already on the
  // request are replaced, not respected.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    HTTPRequest copy = req;
    SetAuthProxyHeaders(copy.header, user_, groups_, extra_);
    return rt_->Do(copy);
  }

 private:
  std::string user_;
  std::vector<std::string> groups_;
  std::map<std::string, std::vector<std::string>> extra_;
};

// Header names are case-insensitive, so the name is lowered before the comparison. Authorization
// is the one name masked here; other values are logged as they stand.
std::string HeaderValueForLog(const std::string& name, const std::string& value) {
  if (base::strings::ToLower(name) == "authorization") return MaskAuthorization(value);
  return value;
}

// Each header value becomes its own -H argument, quoted as one "name: value" string after masking.
// The request body is not part of the line.
std::string CurlCommand(const HTTPRequest& req) {
  std::string headers;
  for (const auto& [k, vs] : req.header.fields()) {
    for (const auto& v : vs) headers += " -H " + base::strings::Quote(k + ": " + HeaderValueForLog(k, v));
  }
  return fmt::format("curl -k -v -X{} {} {}", req.method, headers, RedactedURL(req.url));
}

class Debugging final : public Wrapper {
 public:
  Debugging(std::shared_ptr<HTTPClient> rt, std::set<DebugLevel> levels, DebugSink sink)
      : Wrapper(std::move(rt)), levels_(std::move(levels)), sink_(std::move(sink)) {
    // Calling an empty std::function throws, so the fallback is installed here and Do can use
    // sink_ untested. The line is passed as an argument, not as the format, because a URL or
    // header may hold braces.
    if (!sink_) sink_ = [](const std::string& line) { base::LogInfo("{}", line); };
  }

  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    const std::string url = RedactedURL(req.url);
    // Request lines are written before the call, so a request that hangs or fails still leaves a
    // trace.
    if (On(DebugLevel::kURL)) sink_(fmt::format("{} {}", req.method, url));
    if (On(DebugLevel::kCurlCommand)) sink_(CurlCommand(req));
    if (On(DebugLevel::kRequestHeaders)) Headers("Request Headers:", req.header);
    // A steady clock keeps the elapsed time right when the wall clock is adjusted during the call.
    // The cast to milliseconds truncates: 3.9 ms is logged as 3.
    auto start = base::clock::RealClock::Get().SteadyNow();
    auto res = rt_->Do(req);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::clock::RealClock::Get().SteadyNow() - start).count();
    // Stays empty when the call failed without a response. The timing and status lines are still
    // written then, with nothing where "200 OK" would be.
    std::string status;
    if (res.ok()) {
      auto reason = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(res->status)));
      status = fmt::format("{} {}", res->status, std::string_view(reason.data(), reason.size()));
    }
    if (On(DebugLevel::kURLTiming)) sink_(fmt::format("{} {} {} in {} milliseconds", req.method, url, status, ms));
    if (On(DebugLevel::kResponseStatus)) sink_(fmt::format("Response Status: {} in {} milliseconds", status, ms));
    // A failed call has no response to read headers from, hence the ok() test.
    if (On(DebugLevel::kResponseHeaders) && res.ok()) Headers("Response Headers:", res->header);
    return res;
  }

 private:
  bool On(DebugLevel l) const { return levels_.contains(l); }
  void Headers(const char* title, const Header& h) const {
    sink_(title);
    for (const auto& [k, vs] : h.fields()) {
      for (const auto& v : vs) sink_(fmt::format("    {}: {}", k, HeaderValueForLog(k, v)));
    }
  }

  std::set<DebugLevel> levels_;
  DebugSink sink_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewBearerAuthRoundTripper(std::string bearer, std::shared_ptr<HTTPClient> rt) {
  return std::make_shared<BearerAuth>(std::move(bearer), std::move(rt));
}
std::shared_ptr<HTTPClient> NewBasicAuthRoundTripper(std::string username, std::string password,
                                                     std::shared_ptr<HTTPClient> rt) {
  return std::make_shared<BasicAuth>(std::move(username), std::move(password), std::move(rt));
}
std::shared_ptr<HTTPClient> NewUserAgentRoundTripper(std::string agent, std::shared_ptr<HTTPClient> rt) {
  return std::make_shared<UserAgent>(std::move(agent), std::move(rt));
}
std::shared_ptr<HTTPClient> NewImpersonatingRoundTripper(const ImpersonationConfig& impersonate,
                                                         std::shared_ptr<HTTPClient> rt) {
  return std::make_shared<Impersonating>(impersonate, std::move(rt));
}
std::shared_ptr<HTTPClient> NewAuthProxyRoundTripper(std::string username, std::vector<std::string> groups,
                                                     std::map<std::string, std::vector<std::string>> extra,
                                                     std::shared_ptr<HTTPClient> rt) {
  return std::make_shared<AuthProxy>(std::move(username), std::move(groups), std::move(extra), std::move(rt));
}

void SetAuthProxyHeaders(Header& header, const std::string& username, const std::vector<std::string>& groups,
                         const std::map<std::string, std::vector<std::string>>& extra) {
  // The old values must go first: groups and extras are appended below, and with an empty group
  // list a stale X-Remote-Group would otherwise survive.
  header.Del("X-Remote-User");
  header.Del("X-Remote-Group");
  // Matching names are collected first and deleted after the loop, because deleting while walking
  // fields() would change the map under the iteration.
  std::vector<std::string> drop;
  for (const auto& [k, vs] : header.fields()) {
    if (base::strings::ToLower(k).starts_with("x-remote-extra-")) drop.push_back(k);
  }
  for (const auto& k : drop) header.Del(k);
  header.Set("X-Remote-User", username);
  for (const auto& g : groups) header.Add("X-Remote-Group", g);
  for (const auto& [k, vs] : extra) {
    for (const auto& v : vs) header.Add("X-Remote-Extra-" + k, v);
  }
}

// Keeps the text before the first space. A value without a space has no scheme to show and could
// be all credential, so it is replaced whole.
std::string MaskAuthorization(const std::string& value) {
  auto space = value.find(' ');
  if (space == std::string::npos) return "<masked>";
  return value.substr(0, space) + " <masked>";
}

std::string RedactedURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' in a path or query is not taken for
  // user information. Without such a character find_first_of gives npos, which min turns into the
  // URL's length.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user information, so a password that itself holds a raw '@' is covered
  // completely.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Only the part before '@' is searched, so the port in "u@h:443" is not mistaken for a password.
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

std::shared_ptr<HTTPClient> NewDebuggingRoundTripper(std::shared_ptr<HTTPClient> rt, std::set<DebugLevel> levels,
                                                     DebugSink sink) {
  return std::make_shared<Debugging>(std::move(rt), std::move(levels), std::move(sink));
}

std::shared_ptr<HTTPClient> DebugWrappers(std::shared_ptr<HTTPClient> rt) {
  // The verbosity is read once, when the chain is built; a later change does not affect wrappers
  // that already exist.
  return DebugWrappers(std::move(rt), base::Verbosity());
}

std::shared_ptr<HTTPClient> DebugWrappers(std::shared_ptr<HTTPClient> rt, int verbosity, DebugSink sink) {
  using L = DebugLevel;
  std::set<L> levels;
  // The tests run from high to low and the first match wins. At 9 the command line already carries
  // method, URL and request headers, so those levels are not in its set.
  if (verbosity >= 9) {
    levels = {L::kCurlCommand, L::kURLTiming, L::kResponseHeaders};
  } else if (verbosity >= 8) {
    levels = {L::kURL, L::kRequestHeaders, L::kResponseStatus, L::kResponseHeaders};
  } else if (verbosity >= 7) {
    levels = {L::kURL, L::kRequestHeaders, L::kResponseStatus};
  } else if (verbosity >= 6) {
    levels = {L::kURLTiming};
  } else {
    return rt;
  }
  return NewDebuggingRoundTripper(std::move(rt), std::move(levels), std::move(sink));
}

}  // namespace unicorv::client::rest
