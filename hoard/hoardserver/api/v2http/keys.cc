// "/v2/keys": one HTTP request becomes one v2 request record for the
// server; the answer is one event, a stream of watch events or an error.

#include <atomic>
#include <charconv>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "base/log.h"
#include "base/clock/clock.h"
#include "base/http/detach.h"
#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/store/event.h"
#include "hoard/store/path.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

using ::hoardserverpb::Request;
constexpr std::string_view kKeysPrefix = "/v2/keys";
constexpr std::string_view kStoreKeysPrefix = "/1";

error::Error FormError(int code, std::string cause) { return error::NewError(code, std::move(cause), 0); }

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool Has(const Form& f, const std::string& key) { return f.count(key) > 0; }

// 0 when absent; the parser's refusal otherwise.
std::optional<uint64_t> GetUint64(const Form& f, const std::string& key) {
  if (!Has(f, key)) return 0;
  return ParseUint64(FormValue(f, key));
}

// false when absent.
std::optional<bool> GetBool(const Form& f, const std::string& key) {
  if (!Has(f, key)) return false;
  return ParseBool(FormValue(f, key));
}

void TrimNodePrefix(store::NodeExtern& n, std::string_view prefix) {
  if (n.Key.compare(0, prefix.size(), prefix) == 0) n.Key.erase(0, prefix.size());
  for (auto& c : n.Nodes) TrimNodePrefix(c, prefix);
}

store::Event TrimEventPrefix(const store::Event& e, std::string_view prefix) {
  store::Event c = e.Clone();
  if (c.Node) TrimNodePrefix(*c.Node, prefix);
  if (c.PrevNode) TrimNodePrefix(*c.PrevNode, prefix);
  return c;
}

void SetRaftHeaders(http::bh::fields& h, uint64_t hoard_index, const Server& s) {
  h.set(http::bh::field::content_type, "application/json");
  h.set("X-Hoard-Index", std::to_string(hoard_index));
  h.set("X-Raft-Index", std::to_string(s.Index()));
  h.set("X-Raft-Term", std::to_string(s.Term()));
}

void WriteKeyError(http::ResponseWriter& w, http::Response res, const HandlerError& e) {
  if (std::holds_alternative<error::Error>(e)) {
    WriteError(w, std::move(res), nullptr, e);
    return;
  }
  std::string text;
  if (const auto* st = std::get_if<base::Status>(&e)) {
    text = st->message();
    if (base::Is(*st, kErrTimedOutLeaderFailure) || base::Is(*st, kErrTimedOutConnectionLost)) {
      MergeLog().MergeErrorf("{}", text);
    } else {
      MergeLog().MergeErrorf("got unexpected response error ({})", text);
    }
  } else if (const auto* he = std::get_if<HTTPError>(&e)) {
    text = he->Message;
  } else {
    text = std::get<auth::Error>(e).Errmsg;
  }
  WriteError(w, std::move(res), nullptr, error::NewError(error::EcodeRaftInternal, text, 0));
}

void WriteKeyNoAuth(http::ResponseWriter& w, http::Response res) {
  WriteError(w, std::move(res), nullptr, error::NewError(error::EcodeUnauthorized, "Insufficient credentials", 0));
}

base::Status WriteKeyEvent(http::ResponseWriter& w, http::Response res, const store::Event& ev,
                           bool no_value_on_success, const Server& s) {
  SetRaftHeaders(res.base(), ev.HoardIndex, s);
  res.result(ev.IsCreated() ? 201 : 200);
  store::Event out = TrimEventPrefix(ev, kStoreKeysPrefix);
  if (no_value_on_success && (out.Action == store::kSet || out.Action == store::kCompareAndSwap ||
                              out.Action == store::kCreate || out.Action == store::kUpdate)) {
    out.Node.reset();
    out.PrevNode.reset();
  }
  res.body() = EscapeHTML(store::EventToJson(out)) + "\n";
  res.prepare_payload();
  return w.Send(std::move(res));
}

std::string WatchLine(const store::Event& ev) {
  return EscapeHTML(store::EventToJson(TrimEventPrefix(ev, kStoreKeysPrefix))) + "\n";
}

// A watch whose answer is detached: it holds no thread while it waits. The
// watcher's queue wakes the connection's loop, which writes what came; the
// queue holds the watch until its answer ends.
class DetachedKeyWatch final : public std::enable_shared_from_this<DetachedKeyWatch> {
 public:
  DetachedKeyWatch(std::shared_ptr<store::Watcher> watcher, std::shared_ptr<http::DetachedStream> out, bool stream)
      : watcher_(std::move(watcher)), out_(std::move(out)), stream_(stream) {}

  // `gone`: the client's leaving, as the request knows it.
  void Start(std::stop_token gone) {
    std::weak_ptr<DetachedKeyWatch> weak = weak_from_this();
    out_->OnRoom([weak] {
      if (auto self = weak.lock()) self->Kick();
    });
    // The client went (or the answer ended): the watcher goes at once.
    auto end = [weak] {
      if (auto self = weak.lock()) self->End();
    };
    out_->OnEnd(end);
    on_gone_.emplace(std::move(gone), end);
    watcher_->EventChan().OnReady([self = shared_from_this()] { self->Kick(); });
    Kick();  // what the queue held before OnReady was set
  }

 private:
  void Kick() {
    out_->Post([self = shared_from_this()] { self->Drain(); });
  }

  // On the connection's loop, one pass at a time. A full answer queue
  // pauses the pass (OnRoom resumes it); the watcher's own queue then
  // fills, and the store drops a watcher that falls that far behind.
  void Drain() {
    auto& events = watcher_->EventChan();
    while (!ended_.load() && out_->Write({})) {
      // Closed is read first: a queue closed then gets nothing more, so
      // finding it empty after means drained, and an event sent between
      // the two reads is not lost to the close.
      const bool closed = events.Closed();
      auto ev = events.TryReceive();
      if (!ev) {
        if (closed) End();
        return;
      }
      out_->Write(WatchLine(**ev));
      if (!stream_) return End();
    }
  }

  // Any thread; once.
  void End() {
    if (ended_.exchange(true)) return;
    watcher_->EventChan().OnReady(nullptr);
    watcher_->Remove();
    out_->Finish();
  }

  const std::shared_ptr<store::Watcher> watcher_;
  const std::shared_ptr<http::DetachedStream> out_;
  const bool stream_;
  std::atomic<bool> ended_{false};
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
};

void HandleKeyWatch(http::ServerRequest& r, http::ResponseWriter& w, http::Response head,
                    const std::shared_ptr<store::Watcher>& watcher, bool stream, const Server& s) {
  struct Remove {
    const std::shared_ptr<store::Watcher>& w;
    bool kept = false;
    ~Remove() {
      if (!kept) w->Remove();
    }
  } remove{watcher};
  http::bh::fields h = head.base();
  SetRaftHeaders(h, watcher->StartIndex(), s);
  // The headers go out at once, before any event.
  if (!w.StartStream(200, std::move(h)).ok()) return;
  if (auto out = http::DetachStream(w)) {
    remove.kept = true;
    std::make_shared<DetachedKeyWatch>(watcher, std::move(out), stream)->Start(r.gone);
    return;
  }
  // A writer that cannot detach: the watch waits on this thread.
  auto& events = watcher->EventChan();
  while (true) {
    // Ends when the client goes or the queue closes (also when the hub
    // dropped a watcher whose queue was full).
    auto ev = events.Receive(r.gone);
    if (!ev) return;
    base::Status st = w.WriteChunk(WatchLine(**ev));
    if (!st.ok()) {
      base::LogWarning("error writing event ({})", st.message());
      return;
    }
    if (!stream) return;
  }
}

}  // namespace

error::ErrorOr<KeyRequest> ParseKeyRequest(const http::ServerRequest& r, const store::Clock& clock) {
  auto form_or = ParseForm(r);
  if (!form_or.ok()) return FormError(error::EcodeInvalidForm, form_or.status().message());
  const Form& f = *form_or;
  if (r.path.compare(0, kKeysPrefix.size(), kKeysPrefix) != 0) {
    return FormError(error::EcodeInvalidForm, "incorrect key prefix");
  }
  std::string key = r.path.substr(kKeysPrefix.size());
  std::string path = CleanPath(std::string(kStoreKeysPrefix) + "/" + key);
  // Client keys live below "/1"; "/0" holds the server's own records.
  if (path != kStoreKeysPrefix && path.compare(0, 3, "/1/") != 0) {
    return FormError(error::EcodeInvalidForm, "incorrect key prefix");
  }

  auto prev_index = GetUint64(f, "prevIndex");
  if (!prev_index) return FormError(error::EcodeIndexNaN, "invalid value for \"prevIndex\"");
  auto wait_index = GetUint64(f, "waitIndex");
  if (!wait_index) return FormError(error::EcodeIndexNaN, "invalid value for \"waitIndex\"");
  bool flags[6];
  const char* names[6] = {"recursive", "sorted", "wait", "dir", "quorum", "stream"};
  for (int i = 0; i < 6; ++i) {
    auto b = GetBool(f, names[i]);
    if (!b) return FormError(error::EcodeInvalidField, std::string("invalid value for \"") + names[i] + "\"");
    flags[i] = *b;
  }
  const bool recursive = flags[0], sorted = flags[1], wait = flags[2], dir = flags[3], quorum = flags[4],
             stream = flags[5];
  std::string method(r.msg.method_string().data(), r.msg.method_string().size());
  if (wait && method != "GET") {
    return FormError(error::EcodeInvalidField, "\"wait\" can only be used with GET requests");
  }
  // Refused here as the tree would refuse it, before it reaches the log; a
  // POST adds one level of its own.
  if (method == "PUT" || method == "POST") {
    const size_t depth = store::KeyDepth(path) + (method == "POST" ? 1 : 0);
    if (depth > store::kMaxKeyDepth) {
      return FormError(error::EcodeInvalidField, fmt::format("key is {} levels deep, more than the {} the store keeps",
                                                             depth, store::kMaxKeyDepth));
    }
  }
  std::string prev_value = FormValue(f, "prevValue");
  if (Has(f, "prevValue") && prev_value.empty()) {
    return FormError(error::EcodePrevValueRequired, "\"prevValue\" cannot be empty");
  }
  auto no_value = GetBool(f, "noValueOnSuccess");
  if (!no_value) return FormError(error::EcodeInvalidField, "invalid value for \"noValueOnSuccess\"");

  std::optional<uint64_t> ttl;
  if (std::string t = FormValue(f, "ttl"); !t.empty()) {
    ttl = ParseUint64(t);
    if (!ttl) return FormError(error::EcodeTTLNaN, "invalid value for \"ttl\"");
  }
  std::optional<bool> prev_exist;
  if (Has(f, "prevExist")) {
    prev_exist = ParseBool(FormValue(f, "prevExist"));
    if (!prev_exist) return FormError(error::EcodeInvalidField, "invalid value for prevExist");
  }
  std::optional<bool> refresh;
  if (Has(f, "refresh")) {
    refresh = ParseBool(FormValue(f, "refresh"));
    if (!refresh) return FormError(error::EcodeInvalidField, "invalid value for refresh");
    if (*refresh) {
      if (Has(f, "value") && !FormValue(f, "value").empty()) {
        return FormError(error::EcodeRefreshValue, "A value was provided on a refresh");
      }
      if (!ttl) return FormError(error::EcodeRefreshTTLRequired, "No TTL value set");
    }
  }

  KeyRequest out;
  out.no_value_on_success = *no_value;
  Request& q = out.req;
  q.set_method(method);
  q.set_path(path);
  q.set_val(FormValue(f, "value"));
  q.set_dir(dir);
  q.set_prevvalue(prev_value);
  q.set_previndex(*prev_index);
  if (prev_exist) q.set_prevexist(*prev_exist);
  q.set_wait(wait);
  q.set_since(*wait_index);
  q.set_recursive(recursive);
  q.set_sorted(sorted);
  q.set_quorum(quorum);
  q.set_stream(stream);
  if (refresh) q.set_refresh(*refresh);
  if (ttl) {
    // An expiry beyond what the record can hold is no expiry anyone can
    // mean: refuse it rather than wrap around into the past.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t now = clock.Now().time_since_epoch().count();
    if (*ttl > static_cast<uint64_t>((kMax - now) / 1'000'000'000)) {
      return FormError(error::EcodeTTLNaN, "invalid value for \"ttl\"");
    }
    q.set_expiration(now + static_cast<int64_t>(*ttl) * 1'000'000'000);
  }
  return out;
}

void ServeKeys(const Env& env, http::ServerRequest& r, http::ResponseWriter& w) {
  if (!AllowMethod(r, w, {"HEAD", "GET", "PUT", "POST", "DELETE"})) return;
  http::Response res = NewResponse(200);
  SetClusterID(res, env.server->ClusterID());
  auto ctx = raft::Context::WithTimeout(std::chrono::duration_cast<raft::Context::Clock::duration>(env.timeout));
  const auto start = base::clock::RealClock::Get().SteadyNow();
  auto parsed = ParseKeyRequest(r, *env.clock);
  if (!parsed.ok()) {
    WriteKeyError(w, std::move(res), parsed.error());
    return;
  }
  KeyRequest& kr = *parsed;
  // The cleaned key: the one the tree will touch.
  std::string key = kr.req.path().substr(kStoreKeysPrefix.size());
  if (key.empty()) key = "/";
  if (!HasKeyPrefixAccess(env.access(), r, key, kr.req.recursive())) {
    WriteKeyNoAuth(w, std::move(res));
    return;
  }
  if (!kr.req.wait()) ReportRequestReceived(kr.req);
  V2Response resp = env.server->Do(ctx, kr.req);
  if (!resp.ok()) {
    HandlerError err = resp.StoreErr ? HandlerError(*resp.StoreErr) : HandlerError(resp.Err);
    if (auto* te = std::get_if<error::Error>(&err); te && te->Cause.compare(0, 2, kStoreKeysPrefix) == 0) {
      te->Cause.erase(0, 2);
    }
    WriteKeyError(w, std::move(res), err);
    ReportRequestFailed(kr.req, err);
    return;
  }
  if (resp.Event) {
    base::Status st = WriteKeyEvent(w, std::move(res), *resp.Event, kr.no_value_on_success, *env.server);
    if (!st.ok()) base::LogError("error writing event ({})", st.message());
    ReportRequestCompleted(kr.req, start);
    return;
  }
  if (resp.Watcher) {
    HandleKeyWatch(r, w, std::move(res), resp.Watcher, kr.req.stream(), *env.server);
    return;
  }
  WriteKeyError(w, std::move(res), error::NewError(error::EcodeRaftInternal, "received response with no Event/Watcher!", 0));
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
