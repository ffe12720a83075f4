/*
 * Builds the HTTP requests for key operations and decodes what comes back. A call copies its
 * arguments into an action, the cluster client carries the action out, and the action writes its
 * request for the endpoint it is handed. The answer then goes through UnmarshalHTTPResponse, which
 * yields a Response or a failure. Watchers share the API object's client pointer and take a copy
 * of its wait function, but each keeps its own position in the event sequence, moved on only by a
 * decoded event.
 */
#include "hoard/client/keys.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <utility>

#include "base/mutex.h"
#include "base/strings/quote.h"
#include "hoard/client/form.h"
#include "hoard/pkg/pathutil/pathutil.h"
#include "hoard/store/clock.h"

namespace unicorv::hoard::client {

namespace bh = base::http::bh;

namespace {

constexpr std::string_view kDefaultPrefix = "/v2/keys";
constexpr std::chrono::milliseconds kRetryBase{100};
constexpr std::chrono::seconds kRetryCap{5};
// Node lists nest one level per key path element; deeper answers are refused
// rather than decoded on an ever deeper stack.
constexpr int kMaxNodeDepth = 1000;

const char* Bool(bool b) { return b ? "true" : "false"; }

base::http::Request NewMessage(bh::verb method) {
  base::http::Request m;
  m.method(method);
  // The version is major times ten plus minor, so 11 is HTTP/1.1.
  m.version(11);
  return m;
}

void SetForm(base::http::Request& m, const Values& form) {
  m.set(bh::field::content_type, "application/x-www-form-urlencoded");
  m.body() = EncodeValues(form);
}

// The endpoint's own query with `add` merged in.
std::string WithQuery(const types::URL& u, const Values& add) {
  Values q = ParseQuery(u.RawQuery);
  // Assignment replaces the endpoint's whole value list for that name: "quorum=true&x=1" merged
  // with quorum "false" gives "quorum=false&x=1". Names the action does not set are kept.
  for (const auto& [k, v] : add) q[k] = v;
  return EncodeValues(q);
}

using JsonValue = rapidjson::Value;

// Fills `n` from one JSON node and calls itself for the children. Absent or null members keep
// their defaults and unknown names are ignored, but a known name with the wrong type fails the
// whole decode. On false `n` may be partly filled, so callers must drop it.
bool DecodeNode(const JsonValue& v, Node* n, int depth) {
  // The top node has depth 0, so depths 0 to 1000 are accepted and 1001 is refused.
  if (depth > kMaxNodeDepth) return false;
  // The callers skip a null top node themselves, so this case serves a null inside "nodes", which
  // becomes a default child.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  for (auto& m : v.GetObject()) {
    std::string_view k(m.name.GetString(), m.name.GetStringLength());
    const JsonValue& x = m.value;
    if (x.IsNull()) continue;
    if (k == "key" || k == "value") {
      if (!x.IsString()) return false;
      (k == "key" ? n->Key : n->Value).assign(x.GetString(), x.GetStringLength());
    } else if (k == "expiration") {
      // A point in time, written as the store writes it: an answer whose
      // expiry reads as no time is no answer of the keys API.
      if (!x.IsString()) return false;
      auto t = store::ParseTime(std::string_view(x.GetString(), x.GetStringLength()));
      if (!t.ok()) return false;
      n->Expiration = *t;
    } else if (k == "dir") {
      if (!x.IsBool()) return false;
      n->Dir = x.GetBool();
    } else if (k == "createdIndex" || k == "modifiedIndex") {
      // Indexes must be unsigned integers: -1 and 12.0 are both refused. The TTL below is signed
      // and may be negative.
      if (!x.IsUint64()) return false;
      (k == "createdIndex" ? n->CreatedIndex : n->ModifiedIndex) = x.GetUint64();
    } else if (k == "ttl") {
      if (!x.IsInt64()) return false;
      n->TTL = x.GetInt64();
    } else if (k == "nodes") {
      if (!x.IsArray()) return false;
      for (const auto& c : x.GetArray()) {
        Node child;
        if (!DecodeNode(c, &child, depth + 1)) return false;
        n->Nodes.push_back(std::move(child));
      }
    }
  }
  return true;
}

// Decodes the body of a 200 or 201 and then adds the two headers. "node" and "prevNode" stay unset
// when absent or null, and HTTPWatcher::Next relies on that to tell an answer without an event.
Outcome<Response> UnmarshalSuccess(const HTTPResponse& res) {
  rapidjson::Document doc;
  // Iterative parsing keeps deeply nested input from using up the call stack in the parser, before
  // DecodeNode can apply its own depth limit.
  doc.Parse<rapidjson::kParseIterativeFlag>(res.body().data(), res.body().size());
  if (doc.HasParseError() || !doc.IsObject()) return ErrInvalidResponseJSON();
  Response out;
  for (auto& m : std::as_const(doc).GetObject()) {
    std::string_view k(m.name.GetString(), m.name.GetStringLength());
    if (m.value.IsNull()) continue;
    if (k == "action") {
      if (!m.value.IsString()) return ErrInvalidResponseJSON();
      out.Action.assign(m.value.GetString(), m.value.GetStringLength());
    } else if (k == "node" || k == "prevNode") {
      Node n;
      if (!DecodeNode(m.value, &n, 0)) return ErrInvalidResponseJSON();
      (k == "node" ? out.Node : out.PrevNode) = std::move(n);
    }
  }
  // A missing or empty index header is no error and leaves Index at 0.
  if (auto idx = res.find("X-Hoard-Index"); idx != res.end() && !idx->value().empty()) {
    std::string_view s(idx->value().data(), idx->value().size());
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer is checked too: "12x" parses as 12 but leaves "x" and is refused.
    if (ec != std::errc() || p != s.data() + s.size()) {
      // The value is quoted with escapes: a header may carry quotes and
      // bytes that do not print.
      return base::InvalidArgument(fmt::format("parsing {}: {}", base::strings::Quote(s),
                                               ec == std::errc::result_out_of_range ? "value out of range"
                                                                                    : "invalid syntax"));
    }
    out.Index = v;
  }
  if (auto cid = res.find("X-Hoard-Cluster-ID"); cid != res.end()) out.ClusterID = std::string(cid->value());
  return out;
}

// Turns any status other than 200 and 201 into an Error taken from the body. A body that is empty,
// not a JSON object or of the wrong member types gives ErrInvalidResponseJSON instead; missing
// members keep their defaults.
Failure UnmarshalFailure(const HTTPResponse& res) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(res.body().data(), res.body().size());
  if (doc.HasParseError() || !doc.IsObject()) return ErrInvalidResponseJSON();
  Error e;
  for (auto& m : std::as_const(doc).GetObject()) {
    std::string_view k(m.name.GetString(), m.name.GetStringLength());
    const JsonValue& x = m.value;
    if (x.IsNull()) continue;
    if (k == "errorCode") {
      if (!x.IsInt()) return ErrInvalidResponseJSON();
      e.Code = x.GetInt();
    } else if (k == "message" || k == "cause") {
      if (!x.IsString()) return ErrInvalidResponseJSON();
      (k == "message" ? e.Message : e.Cause).assign(x.GetString(), x.GetStringLength());
    } else if (k == "index") {
      if (!x.IsUint64()) return ErrInvalidResponseJSON();
      e.Index = x.GetUint64();
    }
  }
  return e;
}

// Capped exponential back-off with jitter: the wait before the n-th retry
// (from 0) is drawn from [d/2, d] with d = min(base * 2^n, cap).
std::chrono::nanoseconds RetryDelay(int attempt, std::mt19937_64& rng) {
  std::chrono::nanoseconds d = kRetryBase;
  // Doubling stops once the cap is reached, so a large attempt count cannot overflow the duration.
  // Attempt 3 gives 800 ms and a wait of 400 to 800 ms; attempt 6 reaches 6400 ms, is cut to 5 s
  // and waits 2.5 to 5 s.
  for (int i = 0; i < attempt && d < kRetryCap; ++i) d *= 2;
  d = std::min<std::chrono::nanoseconds>(d, kRetryCap);
  std::uniform_int_distribution<int64_t> jitter(d.count() / 2, d.count());
  return std::chrono::nanoseconds(jitter(rng));
}

// The default RetryWait. It sleeps for `d`, or less if the context's deadline comes first or its
// stop token fires, and returns true only if the context is still live afterwards.
bool SleepUnlessDone(const Context& ctx, std::chrono::nanoseconds d) {
  auto until = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d);
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  base::Mutex m;
  base::CondVar cv;
  base::MutexLock lk(m);
  std::stop_token tok = ctx.token();
  // Nothing notifies this local condition variable, and the predicate is constantly false, so a
  // spurious wake-up does not shorten the sleep. The verdict comes from the context below, not
  // from the result of the wait.
  cv.WaitUntil(lk, tok, until, [] { return false; });
  return ctx.Err().ok();
}

// Holds the next wait request as its state. Next changes `next_` and `rng_` without a lock, which
// is why one watcher must not be used by two threads at once.
class HTTPWatcher : public Watcher {
 public:
  HTTPWatcher(HTTPClient* client, WaitAction next, RetryWait wait)
      : client_(client), next_(std::move(next)), wait_(std::move(wait)), rng_(std::random_device{}()) {}

  // Repeats the same wait until an event or an error other than an empty body arrives. The attempt
  // count is local, so back-off starts afresh with each call. Any failure leaves `next_` as it
  // was, and a later call asks for the same event again.
  Outcome<Response> Next(const Context& ctx) override {
    for (int attempt = 0;; ++attempt) {
      auto res = client_->Do(ctx, next_);
      if (!res.ok()) return res.failure();
      auto r = UnmarshalHTTPResponse(*res);
      if (!r.ok()) {
        auto* st = r.failure_as<base::Status>();
        if (st && base::Is(*st, kErrEmptyResponseBody)) {
          // The server ended the wait without an event (a proxy's idle
          // cut, a restart): ask again, but never in a tight loop.
          if (!wait_(ctx, RetryDelay(attempt, rng_))) return ctx.Err().ok() ? ContextCanceled() : ctx.Err();
          continue;
        }
        return r;
      }
      // An answer without a node names no event: its header index may lie
      // past events still to come, so the wait stays where it was.
      if (!r->Node) return ErrInvalidResponseJSON();
      // The position follows the event's own index, not the header's: after a node modified at 7
      // the next request waits from 8, so no event in between is passed over.
      next_.WaitIndex = r->Node->ModifiedIndex + 1;
      return r;
    }
  }

 private:
  HTTPClient* client_;
  WaitAction next_;
  RetryWait wait_;
  std::mt19937_64 rng_;
};

class HTTPKeysAPI : public KeysAPI {
 public:
  // An empty wait function is replaced here because calling an empty std::function throws;
  // watchers can then call theirs unchecked.
  HTTPKeysAPI(HTTPClient* client, std::string prefix, RetryWait wait)
      : client_(client), prefix_(std::move(prefix)), wait_(wait ? std::move(wait) : RetryWait(SleepUnlessDone)) {}

  Outcome<Response> Set(const Context& ctx, std::string_view key, std::string_view value,
                        const SetOptions& o) override {
    SetAction a;
    a.Prefix = prefix_;
    a.Key = std::string(key);
    a.Value = std::string(value);
    a.PrevValue = o.PrevValue;
    a.PrevIndex = o.PrevIndex;
    a.PrevExist = o.PrevExist;
    a.TTL = o.TTL;
    a.Refresh = o.Refresh;
    a.Dir = o.Dir;
    a.NoValueOnSuccess = o.NoValueOnSuccess;
    // A create is sent one-shot: if a first try took effect but its answer was lost, a second one
    // would find the key present and report a failure for a key this call had made.
    return Send(o.PrevExist == PrevNoExist ? ctx.OneShot() : ctx, a);
  }

  Outcome<Response> Create(const Context& ctx, std::string_view key, std::string_view value) override {
    SetOptions o;
    o.PrevExist = std::string(PrevNoExist);
    return Set(ctx, key, value, o);
  }

  Outcome<Response> Update(const Context& ctx, std::string_view key, std::string_view value) override {
    SetOptions o;
    o.PrevExist = std::string(PrevExist);
    return Set(ctx, key, value, o);
  }

  Outcome<Response> CreateInOrder(const Context& ctx, std::string_view dir, std::string_view value,
                                  const CreateInOrderOptions& o) override {
    CreateInOrderAction a;
    a.Prefix = prefix_;
    a.Dir = std::string(dir);
    a.Value = std::string(value);
    a.TTL = o.TTL;
    return Send(ctx, a);
  }

  Outcome<Response> Get(const Context& ctx, std::string_view key, const GetOptions& o) override {
    GetAction a;
    a.Prefix = prefix_;
    a.Key = std::string(key);
    a.Recursive = o.Recursive;
    a.Sorted = o.Sort;
    a.Quorum = o.Quorum;
    return Send(ctx, a);
  }

  Outcome<Response> Delete(const Context& ctx, std::string_view key, const DeleteOptions& o) override {
    DeleteAction a;
    a.Prefix = prefix_;
    a.Key = std::string(key);
    a.PrevValue = o.PrevValue;
    a.PrevIndex = o.PrevIndex;
    a.Dir = o.Dir;
    a.Recursive = o.Recursive;
    // One-shot for the same reason as a create: a repeat could find the key already removed by the
    // first try.
    return Send(ctx.OneShot(), a);
  }

  std::unique_ptr<Watcher> MakeWatcher(std::string_view key, const WatcherOptions& o) override {
    WaitAction w;
    w.Prefix = prefix_;
    w.Key = std::string(key);
    w.Recursive = o.Recursive;
    // AfterIndex names the last event seen, so the wait starts one past it: 7 becomes 8. Zero must
    // stay 0, since 1 would ask for a fixed index instead of the next change.
    w.WaitIndex = o.AfterIndex != 0 ? o.AfterIndex + 1 : 0;
    return std::make_unique<HTTPWatcher>(client_, std::move(w), wait_);
  }

 private:
  Outcome<Response> Send(const Context& ctx, const HTTPAction& a) {
    auto res = client_->Do(ctx, a);
    if (!res.ok()) return res.failure();
    return UnmarshalHTTPResponse(*res);
  }

  HTTPClient* client_;
  std::string prefix_;
  RetryWait wait_;
};

}  // namespace

std::string Node::String() const {
  return fmt::format("{{Key: {}, CreatedIndex: {}, ModifiedIndex: {}, TTL: {}}}", Key, CreatedIndex, ModifiedIndex,
                     TTL);
}

// Sorts this one level only; the children inside each node keep their order. Nodes with equal keys
// may end up in either order.
void SortNodes(std::vector<Node>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.Key < b.Key; });
}

Outcome<Response> UnmarshalHTTPResponse(const HTTPResponse& res) {
  const unsigned status = res.result_int();
  if (status == 200 || status == 201) {
    // Tested before parsing, because an empty body would otherwise count as invalid JSON. The
    // watcher retries on this particular error and returns the other ones.
    if (res.body().empty()) return ErrEmptyResponseBody();
    return UnmarshalSuccess(res);
  }
  return UnmarshalFailure(res);
}

// Adds a leading slash to a non-empty prefix or key that lacks one; empty parts add nothing. With
// an empty endpoint path, "/v2/keys" and "foo" join to "/v2/keys/foo". The endpoint's query is
// carried over in the copy.
types::URL V2KeysURL(const types::URL& ep, std::string_view prefix, std::string_view key) {
  types::URL u = ep;
  std::string p(prefix), k(key);
  if (!p.empty() && p.front() != '/') p = "/" + p;
  if (!k.empty() && k.front() != '/') k = "/" + k;
  u.Path = pkg::pathutil::CanonicalURLPath(ep.Path + p + k);
  // The copied RawPath belongs to the endpoint's old path and would no longer match the new one.
  u.RawPath.clear();
  return u;
}

base::Result<ActionRequest> GetAction::HTTPRequest(const types::URL& ep) const {
  types::URL u = V2KeysURL(ep, Prefix, Key);
  // All three flags are written even when false, so a value in the endpoint's own query cannot
  // switch one on.
  u.RawQuery = WithQuery(u, {{"recursive", {Bool(Recursive)}}, {"sorted", {Bool(Sorted)}},
                             {"quorum", {Bool(Quorum)}}});
  return ActionRequest{std::move(u), NewMessage(bh::verb::get)};
}

base::Result<ActionRequest> WaitAction::HTTPRequest(const types::URL& ep) const {
  types::URL u = V2KeysURL(ep, Prefix, Key);
  u.RawQuery = WithQuery(u, {{"wait", {"true"}}, {"waitIndex", {std::to_string(WaitIndex)}},
                             {"recursive", {Bool(Recursive)}}});
  return ActionRequest{std::move(u), NewMessage(bh::verb::get)};
}

// Conditions and flags such as "prevIndex" go into the query, while value, ttl and refresh go into
// the form body.
base::Result<ActionRequest> SetAction::HTTPRequest(const types::URL& ep) const {
  types::URL u = V2KeysURL(ep, Prefix, Key);
  Values q;
  // For a directory both PrevValue and Value are left out, even if the caller filled them in; the
  // other conditions still apply.
  if (Dir) {
    q["dir"] = {"true"};
  } else if (!PrevValue.empty()) {
    q["prevValue"] = {PrevValue};
  }
  if (PrevIndex != 0) q["prevIndex"] = {std::to_string(PrevIndex)};
  if (!PrevExist.empty()) q["prevExist"] = {PrevExist};
  if (NoValueOnSuccess) q["noValueOnSuccess"] = {"true"};
  u.RawQuery = WithQuery(u, q);
  Values form;
  if (!Dir) form["value"] = {Value};
  // The cast drops fractions of a second: 1500 ms is sent as "1". A TTL of zero or less sends no
  // ttl field.
  if (TTL.count() > 0) {
    form["ttl"] = {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(TTL).count())};
  }
  if (Refresh) form["refresh"] = {"true"};
  auto m = NewMessage(bh::verb::put);
  SetForm(m, form);
  return ActionRequest{std::move(u), std::move(m)};
}

base::Result<ActionRequest> DeleteAction::HTTPRequest(const types::URL& ep) const {
  types::URL u = V2KeysURL(ep, Prefix, Key);
  Values q;
  // Empty or zero conditions are omitted, not sent as blanks. Unlike in SetAction, Dir does not
  // suppress PrevValue here.
  if (!PrevValue.empty()) q["prevValue"] = {PrevValue};
  if (PrevIndex != 0) q["prevIndex"] = {std::to_string(PrevIndex)};
  if (Dir) q["dir"] = {"true"};
  if (Recursive) q["recursive"] = {"true"};
  u.RawQuery = WithQuery(u, q);
  auto m = NewMessage(bh::verb::delete_);
  m.set(bh::field::content_type, "application/x-www-form-urlencoded");
  return ActionRequest{std::move(u), std::move(m)};
}

base::Result<ActionRequest> CreateInOrderAction::HTTPRequest(const types::URL& ep) const {
  // The directory takes the place of the key in the path. This action adds no query parameters, so
  // the endpoint's own query goes out unchanged.
  types::URL u = V2KeysURL(ep, Prefix, Dir);
  Values form{{"value", {Value}}};
  if (TTL.count() > 0) {
    form["ttl"] = {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(TTL).count())};
  }
  auto m = NewMessage(bh::verb::post);
  SetForm(m, form);
  return ActionRequest{std::move(u), std::move(m)};
}

// `client` is kept as a plain pointer and is not owned. A null `wait` selects SleepUnlessDone.
std::unique_ptr<KeysAPI> NewKeysAPIWithPrefix(HTTPClient* client, std::string prefix, RetryWait wait) {
  return std::make_unique<HTTPKeysAPI>(client, std::move(prefix), std::move(wait));
}

std::unique_ptr<KeysAPI> NewKeysAPI(HTTPClient* client) {
  return NewKeysAPIWithPrefix(client, std::string(kDefaultPrefix));
}

}  // namespace unicorv::hoard::client
