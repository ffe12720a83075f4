/*
 * Sends an HTTP action to a cluster, trying its endpoints in turn until one gives an answer other
 * than a 5xx. New builds an HTTPClusterClient; its Do copies the endpoint list, adds credentials
 * through AuthedAction if set, and for each endpoint runs a RedirectFollowingHTTPClient over a
 * SimpleHTTPClient, which calls the Transport under an AttemptGuard. The endpoint that answered
 * stays pinned and is tried first next time. Sync fetches the members through that same Do, then
 * swaps list and pin together under mu_, so mu_ is not held while a request runs.
 */
#include "hoard/client/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/client/form.h"
#include "hoard/client/members.h"
#include "base/strings/quote.h"

namespace unicorv::hoard::client {

namespace bh = base::http::bh;

// ---------------------------------------------------------------------------
// Context and errors

base::Status Context::Err() const {
  // Cancellation is tested first, so a context that is both stopped and past its deadline reports
  // cancelled. The deadline instant itself already counts as expired.
  if (token_.stop_requested()) return ContextCanceled();
  if (deadline_ && Clock::now() >= *deadline_) return ContextDeadlineExceeded();
  return base::OkStatus();
}

// Each entry brings its own separator and newline: errors "a" and "b" give the
// kErrClusterUnreachable text, then "; error #0: a", a newline, "; error #1: b" and a newline.
// Detail() numbers them alike but leaves out the lead text and the "; ".
std::string ClusterError::Error() const {
  std::string out(kErrClusterUnreachable);
  for (size_t i = 0; i < Errors.size(); ++i) out += fmt::format("; error #{}: {}\n", i, Errors[i].message());
  return out;
}

std::string ClusterError::Detail() const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) out += fmt::format("error #{}: {}\n", i, Errors[i].message());
  return out;
}

std::string Error::Text() const { return fmt::format("{}: {} ({}) [{}]", Code, Message, Cause, Index); }

// The last alternative is fetched with std::get, which throws if the variant holds something else,
// so a new kind of Failure needs its own branch here.
std::string FailureText(const Failure& f) {
  if (auto* s = std::get_if<base::Status>(&f)) return s->message();
  if (auto* c = std::get_if<ClusterError>(&f)) return c->Error();
  if (auto* e = std::get_if<Error>(&f)) return e->Text();
  return std::get<MembersError>(f).Message;
}

// RedirectFollowingHTTPClient passes 1 before the first redirected request. Values 1 to 10 pass
// and 11 fails, so ten redirects are followed, which makes eleven requests in all.
base::Status DefaultRedirectPolicy(int via) {
  if (via > 10) return ErrRedirectLimit();
  return base::OkStatus();
}

namespace {

// Process-wide, so it affects every client. Relaxed access is enough because no other data is
// published through the flag.
std::atomic<bool> curl_trace_enabled{false};

// ---------------------------------------------------------------------------
// Transport over the shared HTTP client

// The shared client's streaming reads refuse every answer that has a
// Content-Length (its unlimited body setting compares wrongly in Boost
// 1.74), so answers are read whole and handed out as one piece. The header
// time-out of a request that does not wait then covers its whole answer;
// v2 answers are small, and waiting requests have no such time-out.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(base::http::ClientOptions opts) : client_(std::move(opts)) {}
  base::Result<std::unique_ptr<base::http::BodyStream>> Open(std::string_view url, base::http::Request req,
                                                              std::stop_token cancel) override {
    UNICORV_ASSIGN_OR_RETURN(auto res, client_.Do(url, std::move(req), std::move(cancel)));
    return std::unique_ptr<base::http::BodyStream>(std::make_unique<WholeAnswer>(std::move(res)));
  }
  void CloseIdleConnections() override { client_.CloseIdleConnections(); }

 private:
  class WholeAnswer : public base::http::BodyStream {
   public:
    // body_ is declared before head_ and so takes the body before the rest of r is moved. With the
    // two members swapped, the body would be read from a response already moved from.
    explicit WholeAnswer(base::http::Response r) : body_(std::move(r.body())), head_(std::move(r)) {
      head_.body().clear();
    }
    const base::http::Response& Head() const override { return head_; }
    // The first call hands out the whole body and leaves an empty string, which the second call
    // returns; SimpleHTTPClient::Do reads an empty piece as the end. An empty body therefore ends
    // at the first call.
    base::Result<std::string> Next() override { return std::exchange(body_, std::string()); }

   private:
    std::string body_;
    base::http::Response head_;
  };

  base::http::Client client_;
};

// ---------------------------------------------------------------------------
// Credentials

std::string Base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes become four 6-bit digits. The casts to uint8_t keep bytes from 0x80 up from
  // sign-extending over their neighbours. Adding to i, rather than subtracting from size(), avoids
  // an unsigned wrap on inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One or two bytes may be left; the absent low bits are zero and "=" fills the group to four
  // characters. "M" (0x4D) gives v = 0x4D0000, digits 19 and 16, hence "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Judges the text of the host alone and looks no name up: other than "localhost", spelled exactly
// so, only IP literals can match. A host name that happens to resolve to this machine yields
// false.
bool IsLoopbackHost(const types::URL& u) {
  std::string host, port;
  // A host without a port fails to split and is then taken whole. The brackets of an IPv6 literal
  // must go before inet_pton, which does not accept them.
  if (!types::SplitHostPort(u.Host, &host, &port).ok()) host = u.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Whether basic credentials may travel to `u`: only encrypted, or where they
// never leave the machine.
bool CredentialsAllowed(const types::URL& u) { return u.Scheme == "https" || IsLoopbackHost(u); }

struct Credentials {
  std::string username, password;
};

// Decorates another action with basic authentication. It keeps only a reference to that action,
// which must outlive it; HTTPClusterClient::Do holds both for the length of its endpoint loop.
class AuthedAction : public HTTPAction {
 public:
  AuthedAction(const HTTPAction& act, Credentials c) : act_(act), creds_(std::move(c)) {}
  base::Result<ActionRequest> HTTPRequest(const types::URL& endpoint) const override {
    UNICORV_ASSIGN_OR_RETURN(ActionRequest r, act_.HTTPRequest(endpoint));
    // The check uses the URL the inner action built, since that is where the request goes. A
    // refusal surfaces as a failed attempt, so the cluster client records it and may go on to an
    // endpoint where credentials are allowed.
    if (!CredentialsAllowed(r.URL)) {
      return base::FailedPrecondition(
          fmt::format("client: refusing to send credentials over plain HTTP to {}", r.URL.Host));
    }
    r.Msg.set(bh::field::authorization, "Basic " + Base64(creds_.username + ":" + creds_.password));
    return r;
  }

 private:
  const HTTPAction& act_;
  Credentials creds_;
};

// The chain's first request, sent to a redirect's location. Credentials go
// along only to the host they were meant for, and never in clear.
class RedirectedHTTPAction : public HTTPAction {
 public:
  RedirectedHTTPAction(const HTTPAction& act, types::URL location) : act_(act), location_(std::move(location)) {}
  base::Result<ActionRequest> HTTPRequest(const types::URL& endpoint) const override {
    UNICORV_ASSIGN_OR_RETURN(ActionRequest r, act_.HTTPRequest(endpoint));
    // This must run before r.URL is overwritten below, as it compares the original target with the
    // new one. The comparison is textual: the same host with and without an explicit port counts
    // as two origins, and the header is dropped.
    const bool same_origin = r.URL.Scheme == location_.Scheme && r.URL.Host == location_.Host;
    if (!same_origin || !CredentialsAllowed(location_)) r.Msg.erase(bh::field::authorization);
    // The location replaces the whole URL, query included, while method, body and remaining
    // headers stay those of the first request.
    r.URL = location_;
    return r;
  }

 private:
  const HTTPAction& act_;
  types::URL location_;
};

// ---------------------------------------------------------------------------
// One request to one endpoint

// Cancels one attempt when the caller's context ends or, until the answer's
// header has come, when the header time-out passes.
class AttemptGuard {
 public:
  AttemptGuard(const Context& ctx, std::optional<Context::Clock::time_point> header_deadline)
      : header_deadline_(header_deadline), ctx_deadline_(ctx.deadline()) {
    // If the token is already stopped, the callback runs at once inside emplace and the attempt
    // starts out cancelled. Caller cancellation needs no thread; one is started only when there is
    // a deadline to watch.
    if (ctx.token().stop_possible()) {
      on_cancel_.emplace(ctx.token(), [this] { src_.request_stop(); });
    }
    if (header_deadline_ || ctx_deadline_) thread_ = std::jthread([this] { Run(); });
  }
  ~AttemptGuard() {
    {
      // Setting the flag under mu_ keeps Run from missing it between its test and its wait.
      // Afterwards the members go in reverse order: thread_ is joined, then on_cancel_ is
      // unregistered, and only then does src_, which both use, go away.
      base::MutexLock lk(mu_);
      finished_ = true;
    }
    cv_.NotifyAll();
  }

  std::stop_token token() const { return src_.get_token(); }
  // Lifts the header time-out and wakes Run so that it computes its next wake-up anew. From here
  // on only the caller's context can stop the attempt.
  void HeaderArrived() {
    {
      base::MutexLock lk(mu_);
      header_deadline_.reset();
    }
    cv_.NotifyAll();
  }
  bool header_timed_out() const { return header_timed_out_.load(); }

 private:
  // Sleeps until the nearer of the two deadlines, with mu_ released while waiting. A header limit
  // of 5 s and a context limit of 30 s wake it at 5 s; if the header came at 2 s, the notification
  // makes it wait for 30 s instead. Early or spurious wake-ups just go round the loop, as both
  // deadlines are tested against the clock again.
  void Run() {
    base::MutexLock lk(mu_);
    while (!finished_) {
      std::optional<Context::Clock::time_point> next = ctx_deadline_;
      if (header_deadline_ && (!next || *header_deadline_ < *next)) next = header_deadline_;
      if (!next) {
        cv_.Wait(lk);
        continue;
      }
      cv_.WaitUntil(lk, *next);
      if (finished_) return;
      auto now = Context::Clock::now();
      if (header_deadline_ && now >= *header_deadline_) {
        // The flag is set before the stop is requested, so when Open fails because of that stop,
        // Do already sees the header time-out as the cause.
        header_timed_out_ = true;
        src_.request_stop();
        return;
      }
      if (ctx_deadline_ && now >= *ctx_deadline_) {
        src_.request_stop();
        return;
      }
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<Context::Clock::time_point> header_deadline_ GUARDED_BY(mu_);
  const std::optional<Context::Clock::time_point> ctx_deadline_;
  bool finished_ GUARDED_BY(mu_) = false;
  std::atomic<bool> header_timed_out_{false};
  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
  std::jthread thread_;  // last: joined before the members it uses go
};

std::string MethodOf(const base::http::Request& m) {
  auto sv = m.method_string();
  return std::string(sv.data(), sv.size());
}

// Only these exact spellings count; a mix such as "tRUE" gives nullopt, which SimpleHTTPClient::Do
// turns into an InvalidArgument error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Prints method, URL and body but no headers, so the Authorization value set by AuthedAction is
// not part of the trace.
void PrintCurl(const ActionRequest& r) {
  if (!curl_trace_enabled.load(std::memory_order_relaxed)) return;
  std::string cmd = fmt::format("curl -X {} {}", MethodOf(r.Msg), r.URL.String());
  // Quotes, backslashes and what does not print are escaped; printable
  // UTF-8 stays as it is.
  if (!r.Msg.body().empty()) cmd += " -d " + base::strings::Quote(r.Msg.body());
  std::fprintf(stderr, "cURL Command: %s\n", cmd.c_str());
}

class SimpleHTTPClient : public HTTPClient {
 public:
  SimpleHTTPClient(Transport* transport, types::URL endpoint, std::chrono::nanoseconds header_timeout)
      : transport_(transport), endpoint_(std::move(endpoint)), header_timeout_(header_timeout) {}

  Outcome<HTTPResponse> Do(const Context& ctx, const HTTPAction& act) override {
    auto built = act.HTTPRequest(endpoint_);
    if (!built.ok()) return built.status();
    ActionRequest req = std::move(*built);
    PrintCurl(req);

    bool wait = false;
    // The wait flag is read back from the finished URL, so it works for any action and for
    // redirect locations too. A missing or empty value means no waiting; only the first of several
    // values counts.
    Values query = ParseQuery(req.URL.RawQuery);
    if (auto it = query.find("wait"); it != query.end() && !it->second.empty() && !it->second[0].empty()) {
      auto b = ParseBool(it->second[0]);
      if (!b) {
        return base::InvalidArgument(fmt::format(
            "wrong wait value {} (parsing {}: invalid syntax for {{Method:{} URL:{}}})",
            it->second[0], base::strings::Quote(it->second[0]), MethodOf(req.Msg),
            req.URL.String()));
      }
      wait = *b;
    }
    // Checked before the guard and the transport come into play, so a context that has already
    // ended sends nothing.
    if (auto e = ctx.Err(); !e.ok()) return e;

    std::optional<Context::Clock::time_point> header_deadline;
    // A waiting request may rightly stay unanswered for long, so only the context limits it. A
    // header time-out of zero or less turns the limit off for the others as well.
    if (!wait && header_timeout_.count() > 0) {
      header_deadline = Context::Clock::now() +
                        std::chrono::duration_cast<Context::Clock::duration>(header_timeout_);
    }
    AttemptGuard guard(ctx, header_deadline);
    const std::string url = req.URL.String();
    auto stream = transport_->Open(url, std::move(req.Msg), guard.token());
    if (!stream.ok()) {
      // The transport reports a stop in its own terms, so the cause is worked out here: the
      // caller's context comes first, then the header time-out, and only then the transport's own
      // error.
      if (!ctx.Err().ok()) return ctx.Err();
      if (guard.header_timed_out()) {
        return base::Unavailable(fmt::format("client: endpoint {} exceeded header timeout", endpoint_.String()));
      }
      return stream.status();
    }
    guard.HeaderArrived();
    HTTPResponse res = (*stream)->Head();
    std::string body;
    for (;;) {
      auto chunk = (*stream)->Next();
      if (!chunk.ok()) {
        if (!ctx.Err().ok()) return ctx.Err();
        return chunk.status();
      }
      if (chunk->empty()) break;
      body += *chunk;
    }
    res.body() = std::move(body);
    return res;
  }

 private:
  Transport* transport_;
  types::URL endpoint_;
  std::chrono::nanoseconds header_timeout_;
};

class RedirectFollowingHTTPClient : public HTTPClient {
 public:
  RedirectFollowingHTTPClient(std::unique_ptr<HTTPClient> client, CheckRedirectFunc check)
      : client_(std::move(client)), check_(std::move(check)) {}

  // Follows redirects by sending the first action again to each new location. An answer outside
  // 3xx is returned as it is, error statuses included.
  Outcome<HTTPResponse> Do(const Context& ctx, const HTTPAction& first) override {
    std::optional<RedirectedHTTPAction> redirected;
    const HTTPAction* act = &first;
    // A hard stop for a custom check that never refuses: at most 100 requests are sent, whatever
    // check_ says.
    for (int i = 0; i < 100; ++i) {
      if (i > 0) {
        if (auto e = check_(i); !e.ok()) return e;
      }
      auto res = client_->Do(ctx, *act);
      if (!res.ok()) return res;
      if (res->result_int() / 100 != 3) return res;
      std::string loc((*res)[bh::field::location]);
      if (loc.empty()) return base::InvalidArgument("Location header not set");
      auto u = types::ParseURL(loc);
      if (!u.ok()) return base::InvalidArgument(fmt::format("Location header not valid URL: {}", loc));
      // Each hop wraps the first action, not the previous hop, so credentials are judged against
      // the original host: going from A to B drops them, and a further redirect back to A sends
      // them again. act points into the optional, whose storage stays in place when emplace
      // replaces the value.
      redirected.emplace(first, std::move(*u));
      act = &*redirected;
    }
    return ErrRedirectCheckLimit();
  }

 private:
  std::unique_ptr<HTTPClient> client_;
  CheckRedirectFunc check_;
};

// ---------------------------------------------------------------------------
// The cluster client

struct Shared {
  // What the cluster client shares with the temporary client that LeaderEndpoint creates. Apart
  // from rand, which needs rand_mu, the fields are set in New before any request runs and are only
  // read afterwards.
  std::shared_ptr<Transport> transport;
  CheckRedirectFunc check_redirect;
  std::chrono::nanoseconds header_timeout{0};
  std::optional<Credentials> credentials;
  base::Mutex rand_mu;
  std::mt19937_64 rand GUARDED_BY(rand_mu);

  // The result holds a bare pointer to the transport, so it must not outlive this Shared. It is
  // made anew for each endpoint tried; connections belong to the transport and are not lost with
  // it.
  std::unique_ptr<HTTPClient> ClientFor(const types::URL& endpoint) {
    return std::make_unique<RedirectFollowingHTTPClient>(
        std::make_unique<SimpleHTTPClient>(transport.get(), endpoint, header_timeout), check_redirect);
  }
};

// All or nothing: one bad URL or an empty list fails the call, so callers can parse first and
// replace their list only on success.
base::Result<std::vector<types::URL>> ParseEndpoints(const std::vector<std::string>& eps) {
  if (eps.empty()) return ErrEndpointListEmpty();
  std::vector<types::URL> out;
  for (const auto& e : eps) {
    UNICORV_ASSIGN_OR_RETURN(auto u, types::ParseURL(e));
    out.push_back(std::move(u));
  }
  return out;
}

// Order does not matter but repeats do: {a, a, b} and {b, a, a} are equal, {a, a, b} and {a, b, b}
// are not.
bool EndpointsEqual(const std::vector<types::URL>& a, const std::vector<types::URL>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> sa, sb;
  for (const auto& u : a) sa.push_back(u.String());
  for (const auto& u : b) sb.push_back(u.String());
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  return sa == sb;
}

bool IsContextError(const base::Status& s) { return base::Is(s, kContextCanceled) || base::Is(s, kContextDeadlineExceeded); }

class HTTPClusterClient : public Client {
 public:
  HTTPClusterClient(std::shared_ptr<Shared> shared, int mode) : shared_(std::move(shared)), mode_(mode) {}

  Outcome<HTTPResponse> Do(const Context& ctx, const HTTPAction& act) override {
    std::vector<types::URL> eps;
    size_t pinned;
    {
      // Works on a copy so that slow requests do not block SetEndpoints or Sync, and a list
      // swapped in meanwhile takes effect with the next call.
      base::ReaderLock lk(mu_);
      eps = endpoints_;
      pinned = pinned_;
    }
    std::optional<AuthedAction> authed;
    const HTTPAction* action = &act;
    if (shared_->credentials) {
      authed.emplace(act, *shared_->credentials);
      action = &*authed;
    }
    const size_t n = eps.size();
    if (n == 0) return ErrEndpointListEmpty();
    ClusterError cerr;
    // Tries each endpoint at most once, beginning with the pinned one: with three endpoints and
    // pin 2 the order is 2, 0, 1.
    for (size_t i = pinned; i < pinned + n; ++i) {
      const size_t k = i % n;
      auto hc = shared_->ClientFor(eps[k]);
      auto res = hc->Do(ctx, *action);
      if (!res.ok()) {
        base::Status st = std::holds_alternative<base::Status>(res.failure())
                              ? std::get<base::Status>(res.failure())
                              : base::UnknownError(FailureText(res.failure()));
        cerr.Errors.push_back(st);
        // Once the caller's context has ended, further endpoints would fail the same way, so its
        // error is returned alone instead of the collected list. A one-shot context likewise gets
        // the first failure and no second attempt.
        if (!ctx.Err().ok()) return ctx.Err();
        if (IsContextError(st)) return st;
        if (ctx.one_shot()) return res.failure();
        continue;
      }
      const unsigned status = res->result_int();
      // Only 5xx moves on to the next endpoint. A 4xx is an answer from a working member and goes
      // back to the caller, which also pins that endpoint.
      if (status / 100 == 5) {
        if (status == 500 || status == 503) {
          cerr.Errors.push_back(
              base::Unavailable(fmt::format("client: hoard member {} has no leader", eps[k].String())));
        } else {
          cerr.Errors.push_back(
              base::Unavailable(fmt::format("client: hoard member {} returns server error [{}]", eps[k].String(),
                                            base::http::ReasonPhrase(static_cast<int>(status)))));
        }
        if (ctx.one_shot()) return cerr.Errors.front();
        continue;
      }
      if (k != pinned) {
        base::WriterLock lk(mu_);
        pinned_ = k;
      }
      return res;
    }
    return cerr;
  }

  // Syncs at once and then after each interval, counted from the end of the previous sync. It
  // returns only with an error: a failed sync ends the loop, as does the end of the context.
  Done AutoSync(const Context& ctx, std::chrono::nanoseconds interval) override {
    // A zero interval would sync in a tight loop.
    if (interval.count() <= 0) return base::InvalidArgument("client: auto-sync interval must be above 0");
    for (;;) {
      if (auto r = Sync(ctx); !r.ok()) return r;
      auto next = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(interval);
      base::Mutex m;
      base::CondVar cv;
      base::MutexLock lk(m);
      std::stop_token tok = ctx.token();
      auto until = ctx.deadline() && *ctx.deadline() < next ? *ctx.deadline() : next;
      // Nothing notifies cv and the predicate is constantly false, so only the stop token or the
      // time limit ends the wait. The limit is the earlier of the next sync and the context's
      // deadline, and Err() below tells the two apart.
      cv.WaitUntil(lk, tok, until, [] { return false; });
      if (auto e = ctx.Err(); !e.ok()) return e;
    }
  }

  std::vector<std::string> Endpoints() override {
    base::ReaderLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& u : endpoints_) out.push_back(u.String());
    return out;
  }

  base::Status SetEndpoints(const std::vector<std::string>& eps) override {
    // Parsing comes before the lock and the assignment, so a bad list leaves the current endpoints
    // in use.
    UNICORV_ASSIGN_OR_RETURN(auto parsed, ParseEndpoints(eps));
    auto shuffled = Shuffle(std::move(parsed));
    base::WriterLock lk(mu_);
    endpoints_ = std::move(shuffled);
    pinned_ = 0;
    return base::OkStatus();
  }

  Done Sync(const Context& ctx) override {
    // The list request goes through this client's own Do, which takes mu_, so the lock must not be
    // held here. Any failure up to the final assignment leaves the old endpoints and pin in place.
    auto members = NewMembersAPI(this)->List(ctx);
    if (!members.ok()) return members.failure();
    std::vector<std::string> urls;
    for (const auto& m : *members) urls.insert(urls.end(), m.ClientURLs.begin(), m.ClientURLs.end());
    auto eps = ParseEndpoints(urls);
    if (!eps.ok()) return eps.status();

    size_t pinned = 0;
    switch (mode_) {
      case EndpointSelectionShuffled: {
        {
          base::ReaderLock lk(mu_);
          // An unchanged set keeps its order and its pin, so regular syncs do not move the client
          // away from an endpoint that works.
          if (EndpointsEqual(endpoints_, *eps)) return {};
        }
        eps = Shuffle(std::move(*eps));
        break;
      }
      case EndpointSelectionLeaderFirst: {
        auto leader = LeaderEndpoint(ctx, *eps);
        if (!leader.ok()) return ErrLeaderEndpointMissing();
        // The leader keeps its place in the list and is merely pinned. If its URL matches no
        // entry, the pin stays at 0 and the first endpoint is tried first.
        for (size_t i = 0; i < eps->size(); ++i) {
          if ((*eps)[i].String() == *leader) {
            pinned = i;
            break;
          }
        }
        break;
      }
      // The mode is a plain int that New does not check, so an unknown value shows up here, at the
      // first sync.
      default:
        return base::InvalidArgument(fmt::format("invalid endpoint selection mode: {}", mode_));
    }
    base::WriterLock lk(mu_);
    endpoints_ = std::move(*eps);
    pinned_ = pinned;
    return {};
  }

 private:
  std::vector<types::URL> Shuffle(std::vector<types::URL> in) {
    std::vector<size_t> p(in.size());
    std::iota(p.begin(), p.end(), 0);
    {
      // The generator is shared and changes with every draw, hence the lock. Shuffling indices
      // keeps the locked part short; the URLs are copied after it is released.
      base::MutexLock lk(shared_->rand_mu);
      std::shuffle(p.begin(), p.end(), shared_->rand);
    }
    std::vector<types::URL> out;
    out.reserve(in.size());
    for (size_t i : p) out.push_back(in[i]);
    return out;
  }

  Outcome<std::string> LeaderEndpoint(const Context& ctx, const std::vector<types::URL>& eps) {
    // Asks through a temporary client that holds the new list, which is not installed yet. Its
    // failovers move its own pin and leave pinned_ of this client alone.
    HTTPClusterClient lc(shared_, mode_);
    {
      base::WriterLock lock(lc.mu_);
      lc.endpoints_ = eps;
    }
    auto leader = NewMembersAPI(&lc)->Leader(ctx);
    if (!leader.ok()) return leader.failure();
    if (leader->ClientURLs.empty()) return ErrLeaderEndpointMissing();
    return leader->ClientURLs.front();
  }

  std::shared_ptr<Shared> shared_;
  const int mode_;
  base::SharedMutex mu_;
  std::vector<types::URL> endpoints_ GUARDED_BY(mu_);
  // Index into endpoints_ of the endpoint to try first. A new list needs a new pin, so both are
  // replaced under one writer lock.
  size_t pinned_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(base::http::ClientOptions opts) {
  return std::make_shared<HttpTransport>(std::move(opts));
}

std::shared_ptr<Transport> DefaultClientTransport() {
  base::http::ClientOptions o;
  o.dial_timeout = std::chrono::seconds(30);
  return NewTransport(std::move(o));
}

void SetCurlTraceEnabled(bool on) { curl_trace_enabled.store(on, std::memory_order_relaxed); }

// Fails if the endpoint list is empty or holds a URL that does not parse. Without a configured
// transport each client gets one of its own.
base::Result<std::unique_ptr<Client>> New(Config cfg) {
  auto shared = std::make_shared<Shared>();
  shared->transport = cfg.Transport ? cfg.Transport : DefaultClientTransport();
  shared->check_redirect = cfg.CheckRedirect ? cfg.CheckRedirect : CheckRedirectFunc(DefaultRedirectPolicy);
  shared->header_timeout = cfg.HeaderTimeoutPerRequest;
  {
    base::MutexLock lock(shared->rand_mu);
    // The seed is the nanosecond part of the current time, which varies the endpoint order from
    // client to client. It must be set before SetEndpoints below, which already shuffles.
    shared->rand.seed(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock::RealClock::Get().Now().time_since_epoch())
            .count() %
        1000000000));
  }
  // The user name decides: with an empty one no Authorization header is added, even if a password
  // is given.
  if (!cfg.Username.empty()) shared->credentials = Credentials{cfg.Username, cfg.Password};
  auto c = std::make_unique<HTTPClusterClient>(std::move(shared), cfg.SelectionMode);
  UNICORV_RETURN_IF_ERROR(c->SetEndpoints(cfg.Endpoints));
  return std::unique_ptr<Client>(std::move(c));
}

}  // namespace unicorv::hoard::client
