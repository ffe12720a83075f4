/*
 * Adds a bearer token to outgoing requests, taking it from a process-wide cache, the stored
 * settings, a refresh or a device-code login. NewAzureAuthProvider checks the settings and builds
 * a TokenSource, which Provider hands to the RoundTrippers it makes. A request calls Token, which
 * under the cache lock returns an unexpired token, joins the Flight under way for its key or
 * starts one. The starter runs Acquire with the cache unlocked, updates the cache entry and only
 * then finishes the Flight. Store writes new tokens back; when that fails the request fails, but
 * the token stays cached.
 */
#include "base/mutex.h"
#include "client/plugin/pkg/client/auth/azure/azure.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/text.h"
#include "base/thread_annotations.h"
#include "base/strings/url.h"
#include "machinery/reflect/value.h"

namespace unicorv::client::plugin::pkg::client::auth::azure {
namespace {

namespace rest = ::unicorv::client::rest;
namespace reflect = ::unicorv::machinery::reflect;
using Settings = std::map<std::string, std::string>;
using base::strings::Quote;

// Passed to ReadAll as the bound for one answer: 1 << 20 is 1,048,576 bytes.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// A missing key and an empty value both come out as "", so callers test for the two with one
// empty().
std::string Get(const Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// The Active Directory endpoint of each environment; the public cloud for
// an empty or unknown name.
std::pair<std::string, std::string> Environment(std::string_view name) {
  // The first row is also the fallback returned below, so putting another row on top would send
  // empty and unknown names to that cloud.
  static const std::pair<const char*, const char*> kEnvironments[] = {
      {"AzurePublicCloud", "https://login.microsoftonline.com/"},
      {"AzureChinaCloud", "https://login.chinacloudapi.cn/"},
      {"AzureGermanCloud", "https://login.microsoftonline.de/"},
      {"AzureUSGovernmentCloud", "https://login.microsoftonline.us/"},
  };
  // Both sides are lower-cased, so "azurechinacloud" finds the "AzureChinaCloud" row.
  std::string lower = base::strings::ToLower(name);
  for (const auto& [n, ep] : kEnvironments) {
    if (base::strings::ToLower(n) == lower) return {n, ep};
  }
  return {kEnvironments[0].first, kEnvironments[0].second};
}

// The reason comes from the number alone, not from the server's own words: 400 gives "400 Bad
// Request".
std::string StatusText(int code) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(code)));
  return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

// A service's error code, when it looks like one (never free text).
std::string ErrorCode(const reflect::Value& doc) {
  // The map check comes first because PostForm leaves a non-map value when the body is not a JSON
  // object.
  const reflect::Value* e = doc.is_map() ? doc.Find("error") : nullptr;
  // "invalid_grant" passes, while a sentence fails on its spaces and anything over 64 characters
  // on its length. This keeps text that might quote a token out of error messages.
  if (!e || !e->is_string() || e->as_string().empty() || e->as_string().size() > 64 ||
      e->as_string().find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) {
    return "";
  }
  return e->as_string();
}

// Accepts a field as a JSON string or as a number: "3600", 3600 and 3600.0 all give "3600". A
// missing field, a boolean or a null gives "", so callers treat them alike as absent.
std::string Text(const reflect::Value* v) {
  if (!v) return "";
  switch (v->type()) {
    case reflect::Value::Type::kString:
      return v->as_string();
    case reflect::Value::Type::kInt:
      return std::to_string(v->as_int());
    case reflect::Value::Type::kDouble:
      return fmt::format("{}", static_cast<int64_t>(v->as_double()));
    default:
      return "";
  }
}

// Times stay as the decimal text the service or the settings gave. The three IDs are not part of
// an answer, so Refresh and DeviceCode fill them in after TokenFrom.
struct AzureToken {
  std::string access_token, refresh_token, expires_in, expires_on, not_before, resource, token_type;
  std::string client_id, tenant_id, apiserver_id;
};

// Expired once its moment is not after now; an unreadable moment counts
// as long past.
bool Expired(const AzureToken& t, base::clock::Time now) {
  auto at = base::strings::ParseDecimalInt(t.expires_on);
  if (!at) return true;
  // Now is cut to whole seconds and equality counts as expired: a moment of 1000 is still good at
  // 999.9 and expired at 1000.0.
  return std::chrono::seconds(*at) <= std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
}

// One exchange's answer: status and decoded JSON.
struct Answer {
  int status = 0;
  reflect::Value doc;
};

// Fails only when the exchange or the reading of the body fails. A refusal such as 400 comes back
// as an ordinary Answer, because DeviceCode must read the error code in it to know whether to go
// on polling.
base::Result<Answer> PostForm(rest::HTTPClient& client, const std::string& url, const base::strings::QueryValues& form) {
  rest::HTTPRequest req{.method = "POST", .url = url,
                        .body = std::make_shared<const std::string>(base::strings::EncodeQuery(form))};
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  UNICORV_ASSIGN_OR_RETURN(rest::HTTPResponse res, client.Do(req));
  // The body is closed before the read's outcome is checked, so the error path releases it as
  // well.
  auto body = rest::ReadAll(*res.body, kMaxAnswerBytes);
  (void)res.body->Close();
  if (!body.ok()) return body.status();
  Answer a{.status = res.status};
  // Broken JSON is no error here: doc is reset, so nothing half-parsed is left in it, and the
  // status is still there for the caller to judge.
  if (!reflect::ParseJsonValue(*body, &a.doc).ok() || !a.doc.is_map()) a.doc = reflect::Value();
  return a;
}

// With status 400 and code invalid_grant the message reads: 400 Bad Request, error
// "invalid_grant". When ErrorCode rejects the code, only the status part remains.
base::Status Refused(const Answer& a) {
  std::string code = ErrorCode(a.doc);
  return base::Unauthenticated(
      fmt::format("{}{}", StatusText(a.status), code.empty() ? "" : ", error " + Quote(code)));
}

base::Result<AzureToken> TokenFrom(const Answer& a) {
  if (a.status < 200 || a.status > 299) return Refused(a);
  AzureToken t;
  t.access_token = Text(a.doc.Find("access_token"));
  // This is the one field that must be present. An empty expires_on is let through, and Expired
  // then counts the token as past its time.
  if (t.access_token.empty()) return base::InvalidArgument("the token answer holds no access_token");
  // The token later becomes part of a header line, which a CR or LF would end early.
  if (t.access_token.find_first_of("\r\n") != std::string::npos) {
    return base::InvalidArgument("the access token holds a line break");
  }
  t.refresh_token = Text(a.doc.Find("refresh_token"));
  t.expires_in = Text(a.doc.Find("expires_in"));
  t.expires_on = Text(a.doc.Find("expires_on"));
  t.not_before = Text(a.doc.Find("not_before"));
  t.resource = Text(a.doc.Find("resource"));
  t.token_type = Text(a.doc.Find("token_type"));
  return t;
}

// One login or refresh for a key at a time; the others wait for it here,
// holding no other lock.
class Flight {
 public:
  // Called once, by the request that started the work, after the cache entry has let go of this
  // object. All waiters are woken because each takes the same outcome.
  void Finish(base::Result<AzureToken> r) {
    base::MutexLock l(mu_);
    result_ = std::move(r);
    cv_.NotifyAll();
  }
  base::Result<AzureToken> Wait(std::chrono::nanoseconds limit) {
    base::MutexLock l(mu_);
    // The predicate is tested on the stored result, so a waiter that arrives after Finish returns
    // at once and does not miss the wake-up.
    if (!cv_.WaitFor(l, limit, [&]() REQUIRES(mu_) { return result_.has_value(); })) {
      return base::DeadlineExceeded("timed out waiting for another request's login");
    }
    // Returns a copy, as several waiters may read the same result.
    return *result_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<base::Result<AzureToken>> result_ GUARDED_BY(mu_);
};

// The process-wide tokens, by cluster and identity.
class TokenCache {
 public:
  static TokenCache& Get() {
    // Allocated once and never deleted, so a request still running while static objects are
    // destroyed finds a live cache.
    static TokenCache& c = *new TokenCache;
    return c;
  }
  // The token may be expired; it is kept because its refresh token serves the next refresh. A
  // non-null flight means that some request is running Acquire for this key.
  struct Entry {
    std::optional<AzureToken> token;
    std::shared_ptr<Flight> flight;
  };
  base::Mutex mu;
  std::map<std::string, Entry> entries GUARDED_BY(mu);
};

// The endpoint and the three IDs go into the cache key. The tenant is a path segment of both URLs
// and is therefore escaped: "tenant-1" gives the endpoint followed by
// "tenant-1/oauth2/token?api-version=1.0".
struct Identity {
  std::string environment;  // as configured; "" when not set
  std::string endpoint;     // Active Directory, ends in "/"
  std::string client_id, tenant_id, apiserver_id;
  std::string TokenURL() const { return endpoint + base::strings::PathEscape(tenant_id) + "/oauth2/token?api-version=1.0"; }
  std::string DeviceCodeURL() const {
    return endpoint + base::strings::PathEscape(tenant_id) + "/oauth2/devicecode?api-version=1.0";
  }
};

// Sources built with an equal key share tokens and flights through TokenCache, but each has its
// own settings and persister. The write-back therefore goes through the source that did the
// acquiring.
class TokenSource {
 public:
  // wait_limit_ is longer than the polling period so that a waiter does not give up before the
  // login does: by default 15 minutes plus 4 times 30 seconds, 17 minutes.
  TokenSource(std::string key, Identity id, std::shared_ptr<rest::HTTPClient> client, Settings cfg,
              std::shared_ptr<rest::AuthProviderConfigPersister> persister, const ProviderOptions& o)
      : key_(std::move(key)), id_(std::move(id)), client_(std::move(client)), clock_(o.clock), prompt_(o.prompt),
        device_code_timeout_(o.device_code_timeout), wait_limit_(o.device_code_timeout + 4 * o.exchange_timeout),
        cfg_(std::move(cfg)), persister_(std::move(persister)) {}

  base::Result<AzureToken> Token() {
    TokenCache& cache = TokenCache::Get();
    std::shared_ptr<Flight> flight;
    std::optional<AzureToken> cached;
    {
      base::MutexLock l(cache.mu);
      // The first request for a key creates its empty entry here.
      auto& e = cache.entries[key_];
      if (e.token && !Expired(*e.token, clock_->Now())) return *e.token;
      if (e.flight) {
        flight = e.flight;
      } else {
        // The flight is set under the same lock as the checks above, so only one request becomes
        // the starter. From here the starter has to reach the block that clears the flight, or
        // later requests for the key would wait on a flight that nobody finishes.
        e.flight = std::make_shared<Flight>();
        // Either empty or expired at this point; an expired one is still useful to Acquire for its
        // refresh token and IDs.
        cached = e.token;
      }
    }
    if (flight) return flight->Wait(wait_limit_);

    std::optional<AzureToken> to_cache;
    // Runs without the cache lock, since a login can take minutes and other keys must be served
    // meanwhile.
    auto result = Acquire(std::move(cached), &to_cache);
    {
      base::MutexLock l(cache.mu);
      auto& e = cache.entries[key_];
      // After a failed login or refresh to_cache is empty, so the entry keeps its former token and
      // the next request can try again.
      if (to_cache) e.token = to_cache;
      // Moving the pointer out leaves the entry without a flight, so a later request with no
      // usable token starts a new one. The waiters hold their own shared_ptr to this one.
      flight = std::move(e.flight);
    }
    flight->Finish(result);
    return result;
  }

 private:
  // A token obtained is cached (through `to_cache`) even when its
  // write-back fails.
  base::Result<AzureToken> Acquire(std::optional<AzureToken> tok, std::optional<AzureToken>* to_cache) {
    // An expired cached token skips this block and goes straight to the refresh; the settings are
    // read only when the cache held nothing.
    if (!tok) {
      tok = FromCfg();
      if (!tok) {
        auto fresh = DeviceCode();
        if (!fresh.ok()) return fresh.status().WithContext("acquiring a new fresh token");
        tok = *fresh;
      }
      // Reached with a token from the settings or from a login. One that is already expired is
      // neither cached nor stored here but refreshed below.
      if (!Expired(*tok, clock_->Now())) {
        *to_cache = tok;
        UNICORV_RETURN_IF_ERROR(Store(*tok).WithContext("storing the token in configuration"));
      }
    }
    // The refresh is tried once. If it is refused the request fails; there is no fall-back to a
    // device-code login.
    if (Expired(*tok, clock_->Now())) {
      auto refreshed = Refresh(*tok);
      if (!refreshed.ok()) return refreshed.status().WithContext("refreshing the expired token");
      *to_cache = *refreshed;
      UNICORV_RETURN_IF_ERROR(Store(*refreshed).WithContext("storing the refreshed token in configuration"));
      tok = *refreshed;
    }
    return *tok;
  }

  std::optional<AzureToken> FromCfg() EXCLUDES(cfg_mu_) {
    base::MutexLock l(cfg_mu_);
    // All seven values or nothing: settings that lack only expires-in count as holding no token
    // and lead to a device-code login.
    for (const char* k : {kAccessToken, kRefreshToken, kClientID, kTenantID, kApiserverID, kExpiresIn, kExpiresOn}) {
      if (Get(cfg_, k).empty()) return std::nullopt;
    }
    return AzureToken{.access_token = Get(cfg_, kAccessToken),
                      .refresh_token = Get(cfg_, kRefreshToken),
                      .expires_in = Get(cfg_, kExpiresIn),
                      .expires_on = Get(cfg_, kExpiresOn),
                      .not_before = Get(cfg_, kExpiresOn),
                      .resource = "spn:" + Get(cfg_, kApiserverID),
                      .token_type = "Bearer",
                      .client_id = Get(cfg_, kClientID),
                      .tenant_id = Get(cfg_, kTenantID),
                      .apiserver_id = Get(cfg_, kApiserverID)};
  }

  // The seven token keys, and the environment so that later creations
  // from the file keep using the same cloud.
  base::Status Store(const AzureToken& t) EXCLUDES(cfg_mu_) {
    Settings table{{kAccessToken, t.access_token}, {kRefreshToken, t.refresh_token}, {kClientID, t.client_id},
                   {kTenantID, t.tenant_id},       {kApiserverID, t.apiserver_id},   {kExpiresIn, t.expires_in},
                   {kExpiresOn, t.expires_on}};
    // An unset environment is left out of the table, not written as an empty value.
    if (!id_.environment.empty()) table[kEnvironment] = id_.environment;
    base::MutexLock l(cfg_mu_);
    // Without a persister the new settings live in memory only. When Persist fails, the early
    // return leaves cfg_ as it was.
    if (persister_) {
      if (auto st = persister_->Persist(table); !st.ok()) return st.WithContext("persisting the configuration");
    }
    // The table replaces the old settings as a whole, so keys other than the eight handled here
    // are dropped.
    cfg_ = std::move(table);
    return base::OkStatus();
  }

  // Uses the IDs kept with the old token, which need not be those of this source's settings
  // object, and copies them to the new token so that it can be refreshed in turn.
  base::Result<AzureToken> Refresh(const AzureToken& old) {
    auto answer = PostForm(*client_, id_.TokenURL(),
                           {{"grant_type", {"refresh_token"}},
                            {"client_id", {old.client_id}},
                            {"refresh_token", {old.refresh_token}},
                            {"resource", {old.apiserver_id}}});
    if (!answer.ok()) return answer.status().WithContext("refreshing token");
    auto t = TokenFrom(*answer);
    if (!t.ok()) return t.status().WithContext("refreshing token");
    // An answer may omit the refresh token. Without this line Store would write an empty one, and
    // FromCfg would then reject the whole stored set.
    if (t->refresh_token.empty()) t->refresh_token = old.refresh_token;
    t->client_id = old.client_id;
    t->tenant_id = old.tenant_id;
    t->apiserver_id = old.apiserver_id;
    return t;
  }

  base::Result<AzureToken> DeviceCode() {
    auto start = PostForm(*client_, id_.DeviceCodeURL(),
                          {{"client_id", {id_.client_id}}, {"resource", {id_.apiserver_id}}});
    // Turns a refusal into an error status, so the next line handles transport failures and
    // refusals alike.
    if (start.ok() && (start->status < 200 || start->status > 299)) start = Refused(*start);
    if (!start.ok()) return start.status().WithContext("initialing the device code authentication");
    std::string device_code = Text(start->doc.Find("device_code"));
    std::string message = Text(start->doc.Find("message"));
    // The code is needed for polling and the message for the user; without either the login could
    // never complete.
    if (device_code.empty() || message.empty()) {
      return base::InvalidArgument(
          "initialing the device code authentication: the answer holds no device code or no message to show");
    }
    if (auto st = Prompt(message + "\n"); !st.ok()) return st.WithContext("prompting the device code message");

    auto interval = std::chrono::seconds(5);
    // At most four digits are accepted, so stoi cannot overflow. "0" is raised to 1 second to
    // avoid a busy loop, and "abc" leaves the 5 seconds in place.
    if (std::string i = Text(start->doc.Find("interval")); !i.empty() && i.size() < 5 &&
                                                             i.find_first_not_of("0123456789") == std::string::npos) {
      interval = std::chrono::seconds(std::max(1, std::stoi(i)));
    }
    auto limit = device_code_timeout_;
    // Up to eight digits, at most 99,999,999, fit an int. The service's lifetime can shorten the
    // limit but not lengthen it: "900" against a 12 second time-out leaves 12 seconds.
    if (std::string e = Text(start->doc.Find("expires_in")); !e.empty() && e.size() < 9 &&
                                                             e.find_first_not_of("0123456789") == std::string::npos) {
      limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::seconds(std::stoi(e)));
    }
    auto deadline = clock_->Now() + limit;
    // Polls first and sleeps afterwards. With a limit of 12 seconds and an interval of 5, and
    // instant exchanges, the polls fall at 0, 5, 10 and 12; if the last is still pending the login
    // ends.
    for (;;) {
      auto answer = PostForm(*client_, id_.TokenURL(),
                             {{"grant_type", {"device_code"}},
                              {"client_id", {id_.client_id}},
                              {"code", {device_code}},
                              {"resource", {id_.apiserver_id}}});
      // A failed exchange ends the login at once; only the two pending codes below lead to another
      // poll.
      if (!answer.ok()) return answer.status().WithContext("waiting for device code authentication to complete");
      std::string code = ErrorCode(answer->doc);
      if (answer->status >= 200 && answer->status <= 299) {
        auto t = TokenFrom(*answer);
        if (!t.ok()) return t.status().WithContext("waiting for device code authentication to complete");
        t->client_id = id_.client_id;
        t->tenant_id = id_.tenant_id;
        t->apiserver_id = id_.apiserver_id;
        return t;
      }
      if (code != "authorization_pending" && code != "slow_down") {
        return Refused(*answer).WithContext("waiting for device code authentication to complete");
      }
      // The longer interval holds for the rest of the login: 5 seconds become 10, then 15 on a
      // second request to slow down.
      if (code == "slow_down") interval += std::chrono::seconds(5);
      // The clock is read after the exchange, so the time it took counts against the deadline.
      auto now = clock_->Now();
      if (now >= deadline) {
        return base::DeadlineExceeded(
            fmt::format("waiting for device code authentication to complete: no sign-in within {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      }
      // The sleep is cut at the deadline, which leaves one last poll there. The check above
      // guarantees that the difference is positive.
      clock_->Sleep(std::min<std::chrono::nanoseconds>(interval, deadline - now));
    }
  }

  base::Status Prompt(const std::string& text) {
    if (prompt_) return prompt_(text);
    // A short write or a failed flush counts as an error: a user who never saw the instructions
    // could not sign in, and the login would only run into its time-out.
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
      return base::Unavailable("cannot write to standard error");
    }
    return base::OkStatus();
  }

  const std::string key_;
  const Identity id_;
  std::shared_ptr<rest::HTTPClient> client_;
  // Not owned: a clock passed in the options must outlive this source.
  base::clock::Clock* clock_;
  std::function<base::Status(std::string_view)> prompt_;
  std::chrono::nanoseconds device_code_timeout_, wait_limit_;
  base::Mutex cfg_mu_;  // the settings and their write-back; never held across an exchange
  Settings cfg_ GUARDED_BY(cfg_mu_);
  std::shared_ptr<rest::AuthProviderConfigPersister> persister_;
};

// Wraps the transport that does the real sending. One may exist for each wrapped transport, all
// drawing on the provider's single TokenSource.
class RoundTripper final : public rest::HTTPClient {
 public:
  RoundTripper(std::shared_ptr<TokenSource> source, std::shared_ptr<rest::HTTPClient> base)
      : source_(std::move(source)), base_(std::move(base)) {}
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    // A request that brings its own credentials goes through unchanged, and no login is started
    // for it.
    if (!req.header.Get("Authorization").empty()) return base_->Do(req);
    auto token = source_->Token();
    if (!token.ok()) {
      base::LogError("Failed to acquire a token: {}", token.status().message());
      return token.status().WithContext("acquiring a token for authorization header");
    }
    // A token from the file could break the request's header.
    if (token->access_token.find_first_of("\r\n") != std::string::npos) {
      return base::InvalidArgument("acquiring a token for authorization header: the access token holds a line break");
    }
    // The caller's request is const, so the header is set on a copy.
    rest::HTTPRequest r = req;
    r.header.Set("Authorization", "Bearer " + token->access_token);
    return base_->Do(r);
  }

 private:
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<rest::HTTPClient> base_;
};

// Keeps the source alive for the transports it wraps. Login is not the way in: the device-code
// login happens inside the first request that needs a token.
class Provider final : public rest::AuthProvider {
 public:
  explicit Provider(std::shared_ptr<TokenSource> s) : source_(std::move(s)) {}
  base::Status Login() override { return base::Unimplemented("not yet implemented"); }
  std::shared_ptr<rest::HTTPClient> WrapTransport(std::shared_ptr<rest::HTTPClient> rt) override {
    return std::make_shared<RoundTripper>(source_, std::move(rt));
  }

 private:
  std::shared_ptr<TokenSource> source_;
};

}  // namespace

// Checks the settings and assembles the parts. No token is fetched here; that waits for the first
// request through a wrapped transport.
base::Result<std::shared_ptr<rest::AuthProvider>> NewAzureAuthProvider(
    const std::string& cluster_address, const Settings& settings,
    std::shared_ptr<rest::AuthProviderConfigPersister> persister, const ProviderOptions& options) {
  Identity id;
  id.environment = Get(settings, kEnvironment);
  id.endpoint = options.active_directory_endpoint.empty() ? Environment(id.environment).second
                                                          : options.active_directory_endpoint;
  if (!id.endpoint.ends_with("/")) id.endpoint += "/";
  id.client_id = Get(settings, kClientID);
  id.tenant_id = Get(settings, kTenantID);
  id.apiserver_id = Get(settings, kApiserverID);
  // The IDs are required even when a token is stored, and the first empty one is named in the
  // error.
  for (const auto& [key, value] : {std::pair{kClientID, id.client_id}, std::pair{kTenantID, id.tenant_id},
                                   std::pair{kApiserverID, id.apiserver_id}}) {
    if (value.empty()) {
      return base::InvalidArgument(
          fmt::format("creating a new azure token source for device code authentication: {} is empty", key));
    }
  }
  // The exchanges get a transport of their own with the directory's CA file and time-out, apart
  // from the cluster's transport that RoundTripper sends through.
  rest::Config tc;
  tc.CAFile = options.ca_file;
  tc.Timeout = options.exchange_timeout;
  UNICORV_ASSIGN_OR_RETURN(auto client, rest::TransportFor(tc));

  std::string key = cluster_address;
  for (const std::string* v : {&id.endpoint, &id.client_id, &id.tenant_id, &id.apiserver_id}) {
    // Each part is preceded by a NUL and its length, so parts cannot run into each other: "ab"
    // with "c" gives 2:ab and 1:c, while "a" with "bc" gives 1:a and 2:bc.
    key += '\0' + std::to_string(v->size()) + ':' + *v;
  }
  ProviderOptions o = options;
  // TokenSource uses the clock without a null check, so the default is filled in here, on a copy
  // of the caller's options.
  if (!o.clock) o.clock = &base::clock::RealClock::Get();
  auto source = std::make_shared<TokenSource>(std::move(key), std::move(id), std::move(client), settings,
                                              std::move(persister), o);
  return std::shared_ptr<rest::AuthProvider>(std::make_shared<Provider>(std::move(source)));
}

// The factory passes no options, so providers made by name use the real clock, standard error and
// the endpoint of the configured environment.
base::Status Register() {
  return rest::RegisterAuthProviderPlugin(kPluginName, [](const std::string& cluster, const Settings& s,
                                                           std::shared_ptr<rest::AuthProviderConfigPersister> p) {
    return NewAzureAuthProvider(cluster, s, std::move(p));
  });
}

}  // namespace unicorv::client::plugin::pkg::client::auth::azure
