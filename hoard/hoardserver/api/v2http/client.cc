// The client handler: its routes and the small endpoints (health, version,
// statistics, diagnostic variables, log level, machines, metrics).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/strings/quote.h"
#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/hoardserver/api/v2http/http.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

// The auth store's requests go through the server's request path.
class ServerDoer : public auth::Doer {
 public:
  explicit ServerDoer(std::shared_ptr<Server> s) : s_(std::move(s)) {}
  // The order of the checks matters: a store error goes back with its own type, so FromFailure can
  // keep it apart from a plain status, and only then is the general status looked at. An answer
  // with neither error nor event becomes an internal error, so a successful outcome holds a
  // non-null event.
  auth::Outcome<store::EventPtr> Do(const raft::Context& ctx, ::hoardserverpb::Request req) override {
    V2Response r = s_->Do(ctx, std::move(req));
    if (r.StoreErr) return *r.StoreErr;
    if (!r.Err.ok()) return r.Err;
    if (!r.Event) return base::Internal("hoardserver: v2 answer without an event");
    return r.Event;
  }

 private:
  std::shared_ptr<Server> s_;
};

// Three tests run from cheapest to dearest: a recorded storage fault, a known leader, then one
// quorum read through the server's request path. The first that fails answers 503, and only a
// storage fault adds a reason. The health value is the string "true" or "false", not a JSON
// boolean, in each answer.
void ServeHealth(const Server& cs, Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  (void)cs;
  if (!AllowMethod(r, w, {"GET"})) return;
  auto unhealthy = [&] { Finish(w, http::PlainError(503, R"({"health": "false"})")); };
  // A storage fault says why, so that an operator need not search the log.
  if (base::Status fault = s.StorageFault(); !fault.ok()) {
    // The message is free text that may hold quotes, so the JSON writer escapes it; pasted into a
    // literal it could break the object.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> jw(buf);
    jw.StartObject();
    jw.Key("health");
    jw.String("false");
    jw.Key("reason");
    jw.String(fault.message().c_str(), static_cast<rapidjson::SizeType>(fault.message().size()));
    jw.EndObject();
    return Finish(w, http::PlainError(503, std::string_view(buf.GetString(), buf.GetSize())));
  }
  // Leader id 0 means that no leader is known. Answering here avoids waiting up to a second for a
  // quorum read.
  if (s.Leader() == 0) return unhealthy();
  ::hoardserverpb::Request q;
  // A known leader is not enough: this read has to come back within one second, so a member that
  // has lost its quorum reports itself unhealthy.
  q.set_method("QGET");
  if (!s.Do(raft::Context::WithTimeout(std::chrono::seconds(1)), q).ok()) return unhealthy();
  http::Response res = NewResponse(200);
  res.body() = R"({"health": "true"})";
  Finish(w, std::move(res));
}

// The body goes out unchanged, without EscapeHTML, so the caller must pass finished JSON.
void ServeJSONBytes(http::ResponseWriter& w, std::string body) {
  http::Response res = NewResponse(200);
  res.set(http::bh::field::content_type, "application/json");
  res.body() = std::move(body);
  Finish(w, std::move(res));
}

// "/v2/stats/store", "/v2/stats/self" and "/v2/stats/leader": the JSON the
// server makes, written as it is.
void ServeStore(Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  if (AllowMethod(r, w, {"GET"})) ServeJSONBytes(w, s.StoreStats());
}

void ServeSelf(Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  if (AllowMethod(r, w, {"GET"})) ServeJSONBytes(w, s.SelfStats());
}

// Only the leader has a view of its followers.
void ServeLeader(Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  if (!AllowMethod(r, w, {"GET"})) return;
  auto stats = s.LeaderStats();
  // Empty stats mean that this member does not lead. That is answered with 403 and a JSON message,
  // not with an empty object.
  if (!stats) return WriteError(w, NewResponse(403), &r, HTTPError{"not current leader", 403});
  ServeJSONBytes(w, std::move(*stats));
}

bool IsLoopback(const std::string& remote) {
  std::string host = remote;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host == "::1") return true;
  return host.rfind("127.", 0) == 0 || host.rfind("::ffff:127.", 0) == 0;
}

// The log level and the process's internals answer only to loopback
// callers, or, while v2 authentication is on, only to root.
bool DiagnosticsAllowed(const Env& env, http::ServerRequest& r, http::ResponseWriter& w) {
  // Taken afresh for each request, so switching authentication on or off changes the rule from the
  // next request. While it is on, a loopback address alone no longer helps.
  Access a = env.access();
  bool ok = (a.sec != nullptr && a.sec->AuthEnabled()) ? HasRootAccess(a, r) : IsLoopback(r.conn.remote_addr);
  // On refusal the answer has been written already, so a caller that gets false must return
  // without touching w.
  if (!ok) WriteNoAuth(w, r);
  return ok;
}

// Builds the object by hand because each value is already JSON text and is pasted in as it stands:
// a published variable that yields malformed JSON spoils the whole document. One variable a with
// value 1 gives "{", then "a": 1, then "}", each on its own line.
void ServeVars(const Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  std::string body = "{\n";
  bool first = true;
  for (const auto& [name, json] : s.DebugVars()) {
    if (!first) body += ",\n";
    first = false;
    // The name as a quoted string, escaped, so any name keeps the object valid.
    body += base::strings::Quote(name) + ": " + json;
  }
  body += "\n}\n";
  http::Response res = NewResponse(200);
  res.set(http::bh::field::content_type, "application/json; charset=utf-8");
  res.body() = std::move(body);
  Finish(w, std::move(res));
  (void)r;
}

// texts is only a view of an array tied to the entry it was initialized with. Entries therefore
// belong in a static table, and a copy of one does not carry the strings' array along.
struct LevelName {
  std::initializer_list<std::string_view> texts;
  const char* canonical;
  base::LogLevel level;
};

// Works in two passes: the body is read completely into one level string, then that string is
// looked up. Nothing is changed until both have succeeded, so a refused body leaves the level as
// it was. The caller must have checked the method and DiagnosticsAllowed.
void ServeLogLevel(http::ServerRequest& r, http::ResponseWriter& w) {
  rapidjson::Document d;
  d.Parse(r.msg.body().data(), r.msg.body().size());
  auto invalid = [&](std::string msg) { WriteError(w, NewResponse(400), &r, HTTPError{std::move(msg), 400}); };
  if (d.HasParseError() || !d.IsObject()) return invalid("Invalid json body");
  // Every member whose name is "level" in any case sets the level, so the
  // last one counts; a null leaves it, any other type refuses the body.
  std::string level;
  for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it) {
    std::string name(it->name.GetString(), it->name.GetStringLength());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "level" || it->value.IsNull()) continue;
    if (!it->value.IsString()) return invalid("Invalid json body");
    level.assign(it->value.GetString(), it->value.GetStringLength());
  }
  // A separate upper-case copy is used for the lookup, so that the error message can repeat the
  // caller's own spelling. A body without any level, such as {}, leaves both empty and ends as an
  // invalid level.
  std::string upper = level;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  static const LevelName kLevels[] = {
      {{"CRITICAL", "C"}, "CRITICAL", base::LogLevel::kCritical},
      {{"ERROR", "0", "E"}, "ERROR", base::LogLevel::kError},
      {{"WARNING", "1", "W"}, "WARNING", base::LogLevel::kWarning},
      {{"NOTICE", "2", "N"}, "NOTICE", base::LogLevel::kInfo},
      {{"INFO", "3", "I"}, "INFO", base::LogLevel::kInfo},
      {{"DEBUG", "4", "D"}, "DEBUG", base::LogLevel::kDebug},
      {{"TRACE", "5", "T"}, "TRACE", base::LogLevel::kTrace},
  };
  // The whole text must match one of the names: "w" becomes "W" and selects WARNING, but "warn"
  // matches nothing. NOTICE and INFO set the same level and differ only in the name that is
  // logged.
  for (const auto& l : kLevels) {
    if (std::find(l.texts.begin(), l.texts.end(), upper) == l.texts.end()) continue;
    // Logged before the switch, so the message is filtered by the old level and a change to a
    // quieter one does not swallow its own notice.
    base::LogInfo("globalLogLevel set to \"{}\"", l.canonical);
    base::SetLogLevel(l.level);
    Finish(w, NewResponse(204));
    return;
  }
  invalid("Invalid log level " + level);
}

void ServeMachines(Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  if (!AllowMethod(r, w, {"GET", "HEAD"})) return;
  std::vector<std::string> urls;
  // A member may have several client URLs or none, so the lists are flattened into one. Sorting
  // makes the answer independent of member order; a URL listed by two members appears twice.
  for (const auto& m : s.Members()) urls.insert(urls.end(), m.clienturls().begin(), m.clienturls().end());
  std::sort(urls.begin(), urls.end());
  std::string body;
  for (size_t i = 0; i < urls.size(); ++i) body += (i > 0 ? ", " : "") + urls[i];
  http::Response res = NewResponse(200);
  res.body() = std::move(body);
  Finish(w, std::move(res));
}

// Has no method check, so every method gets the text of the process-wide registry, which covers
// everything registered in the process and not just this handler.
void ServeMetrics(http::ServerRequest&, http::ResponseWriter& w) {
  http::Response res = NewResponse(200);
  res.set(http::bh::field::content_type, std::string(base::metrics::kTextContentType));
  res.body() = base::metrics::DefaultRegistry().TextExposition();
  Finish(w, std::move(res));
}

// Has to be the outermost wrapper: the size limit then applies before any routing, redirect or
// handler work. A body of exactly kMaxRequestBodyBytes passes, one byte more gets 413.
http::Handler RequestLogger(http::Handler h) {
  return [h = std::move(h)](http::ServerRequest& r, http::ResponseWriter& w) {
    base::LogDebug("[{}] {} remote:{}", std::string(r.msg.method_string()), std::string(r.msg.target()),
                  r.conn.remote_addr);
    // No route needs a large body; the keys endpoint answers its own form
    // limit in its error form.
    if (r.msg.body().size() > kMaxRequestBodyBytes && r.path.rfind("/v2/keys", 0) != 0) {
      Finish(w, http::PlainError(413, "http: request body too large"));
      return;
    }
    h(r, w);
  };
}

}  // namespace

// Wires everything once; the lambdas hold copies of s or env, so the returned handler keeps the
// server and the auth store alive. The same timeout serves the environment and the auth store.
base::http::Handler NewClientHandler(std::shared_ptr<Server> s, std::chrono::nanoseconds timeout,
                                     const auth::PasswordStore* passwords) {
  RegisterHTTPMetrics();
  auto doer = std::make_shared<ServerDoer>(s);
  Env env;
  env.server = s;
  env.timeout = timeout;
  // The store keeps a raw pointer to its doer: the deleter keeps the doer
  // alive as long as the store.
  env.sec = std::shared_ptr<auth::Store>(auth::NewStore(doer.get(), timeout, passwords).release(),
                                         [doer](auth::Store* st) { delete st; });
  auto mux = std::make_shared<http::Mux>();
  using R = http::ServerRequest;
  using W = http::ResponseWriter;
  mux->Handle("/health", [s](R& r, W& w) { ServeHealth(*s, *s, r, w); });
  mux->Handle("/version", [s](R& r, W& w) { VersionHandler(*s, r, w); });
  // One handler is registered under two patterns: the bare path matches only itself, while the one
  // ending in a slash also takes the keys below it. The members route does the same.
  auto keys = [env](R& r, W& w) { ServeKeys(env, r, w); };
  mux->Handle("/v2/keys", keys);
  mux->Handle("/v2/keys/", keys);
  mux->Handle("/v2/stats/store", [s](R& r, W& w) { ServeStore(*s, r, w); });
  mux->Handle("/v2/stats/self", [s](R& r, W& w) { ServeSelf(*s, r, w); });
  mux->Handle("/v2/stats/leader", [s](R& r, W& w) { ServeLeader(*s, r, w); });
  // The method is checked first, so a wrong method gets 405 with its Allow header whoever calls;
  // both checks write their own refusal.
  mux->Handle("/debug/vars", [env](R& r, W& w) {
    if (AllowMethod(r, w, {"GET"}) && DiagnosticsAllowed(env, r, w)) ServeVars(*env.server, r, w);
  });
  mux->Handle("/config/local/log", [env](R& r, W& w) {
    if (AllowMethod(r, w, {"PUT"}) && DiagnosticsAllowed(env, r, w)) ServeLogLevel(r, w);
  });
  mux->Handle("/metrics", ServeMetrics);
  auto members = [env](R& r, W& w) { ServeMembers(env, r, w); };
  mux->Handle("/v2/members", members);
  mux->Handle("/v2/members/", members);
  mux->Handle("/v2/machines", [s](R& r, W& w) { ServeMachines(*s, r, w); });
  // The auth routes must be added before the mux is moved into the wrapper below. Logging wraps
  // the redirect, so redirected requests are logged and size-checked too.
  HandleAuth(*mux, env);
  return RequestLogger(CleanPathRedirect(std::move(mux)));
}

// The handler owns the adapter, but s arrives as a plain reference and its life is not extended
// here.
base::http::Handler NewClientHandler(HoardServer& s, std::chrono::nanoseconds timeout) {
  return NewClientHandler(std::shared_ptr<Server>(AdaptServer(s)), timeout);
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
