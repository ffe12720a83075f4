// The store's version-2 HTTP client: a cluster client over a list of
// endpoint URLs that sends each request to one endpoint after the other,
// starting with the one that answered last, until one answers with a status
// below 500. Per endpoint it follows redirects, bounds the wait for the
// answer's header, stops at the caller's cancellation or deadline and reads
// the whole body. The keys (keys.h) and members (members.h) clients describe
// each request as an HTTPAction and run it through Do.
//
// Thread safety: a Client may be used from any number of threads at once.
// Context, Failure and the records are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "hoard/pkg/types/outcome.h"
#include "hoard/pkg/types/url.h"

namespace unicorv::hoard::client {

// ---------------------------------------------------------------------------
// Context: cancellation, deadline and the one-shot mark of one call.

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // never done
  explicit Context(std::stop_token token) : token_(std::move(token)) {}
  static Context WithTimeout(Clock::duration d, std::stop_token token = {}) {
    return WithDeadline(Clock::now() + d, std::move(token));
  }
  static Context WithDeadline(Clock::time_point deadline, std::stop_token token = {}) {
    Context c(std::move(token));
    c.deadline_ = deadline;
    return c;
  }
  // A copy whose request is tried on one endpoint only: a failure there is
  // not repeated elsewhere.
  Context OneShot() const {
    Context c = *this;
    c.one_shot_ = true;
    return c;
  }

  bool Done() const { return !Err().ok(); }
  // ContextCanceled() or ContextDeadlineExceeded(); OK while not done.
  base::Status Err() const;

  const std::stop_token& token() const { return token_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool one_shot() const { return one_shot_; }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
  bool one_shot_ = false;
};

// "context canceled" (Cancelled) and "context deadline exceeded"
// (DeadlineExceeded).
inline constexpr base::ErrorKind kContextCanceled{base::Code::kCancelled, "context canceled"};
inline const base::Status& ContextCanceled() { return base::Sentinel<kContextCanceled>(); }
inline constexpr base::ErrorKind kContextDeadlineExceeded{base::Code::kDeadlineExceeded, "context deadline exceeded"};
inline const base::Status& ContextDeadlineExceeded() { return base::Sentinel<kContextDeadlineExceeded>(); }

// ---------------------------------------------------------------------------
// Errors

inline constexpr base::ErrorKind kErrEndpointListEmpty{base::Code::kFailedPrecondition,
    "client: no endpoints available"};
inline const base::Status& ErrEndpointListEmpty() { return base::Sentinel<kErrEndpointListEmpty>(); }
inline constexpr base::ErrorKind kErrRedirectLimit{base::Code::kAborted, "client: too many redirects"};
inline const base::Status& ErrRedirectLimit() { return base::Sentinel<kErrRedirectLimit>(); }
inline constexpr base::ErrorKind kErrLeaderEndpointMissing{base::Code::kUnavailable,
    "client: no leader endpoint available"};
inline const base::Status& ErrLeaderEndpointMissing() { return base::Sentinel<kErrLeaderEndpointMissing>(); }
inline constexpr base::ErrorKind kErrRedirectCheckLimit{base::Code::kAborted, "client: too many redirect checks"};
inline const base::Status& ErrRedirectCheckLimit() { return base::Sentinel<kErrRedirectCheckLimit>(); }
// "client: response is invalid json. The endpoint is probably not valid hoard
// cluster endpoint."
inline constexpr base::ErrorKind kErrInvalidResponseJSON{base::Code::kInvalidArgument,
    "client: response is invalid json. The endpoint is probably not valid hoard cluster endpoint."};
inline const base::Status& ErrInvalidResponseJSON() { return base::Sentinel<kErrInvalidResponseJSON>(); }
inline constexpr base::ErrorKind kErrEmptyResponseBody{base::Code::kInvalidArgument, "client: response body is empty"};
inline const base::Status& ErrEmptyResponseBody() { return base::Sentinel<kErrEmptyResponseBody>(); }
// The head of every ClusterError's text; never returned by itself.
inline constexpr std::string_view kErrClusterUnreachable =
    "client: hoard cluster is unavailable or misconfigured";

// Every endpoint failed; one error per attempt, in attempt order.
struct ClusterError {
  std::vector<base::Status> Errors;

  // kErrClusterUnreachable, then "; error #%d: %s\n" per error.
  std::string Error() const;
  // "error #%d: %s\n" per error.
  std::string Detail() const;
};

// A store error answered by the keys API: {"errorCode", "message", "cause",
// "index"}.
struct Error {
  int Code = 0;
  std::string Message;
  std::string Cause;
  uint64_t Index = 0;

  // "%v: %v (%v) [%v]": code, message, cause, index.
  std::string Text() const;
  bool operator==(const Error&) const = default;
};

// An error answered by the members API: its text is the server's "message".
struct MembersError {
  std::string Message;
  int Code = 0;  // never read from the answer
  bool operator==(const MembersError&) const = default;
};

using Failure = std::variant<base::Status, ClusterError, Error, MembersError>;

// The failure's text.
std::string FailureText(const Failure& f);

template <typename T>
using Outcome = types::Outcome<T, Failure>;

using Done = Outcome<std::monostate>;

// ---------------------------------------------------------------------------
// Requests and transport

// One request ready to send: its full URL and the message (method, headers,
// body; the target is taken from the URL).
struct ActionRequest {
  types::URL URL;
  base::http::Request Msg;
};

// A request of the keys or members client. HTTPRequest is called once per
// attempt and per redirect hop, so it builds a fresh request every time. A
// URL query parameter "wait" that reads as true marks a request whose answer
// may be long in coming (a watch): no header time-out applies to it.
class HTTPAction {
 public:
  virtual ~HTTPAction() = default;
  virtual base::Result<ActionRequest> HTTPRequest(const types::URL& endpoint) const = 0;
};

// What the client sends requests through.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` to `url` and returns once the answer's header is read.
  // `cancel` aborts the call and every later body read.
  virtual base::Result<std::unique_ptr<base::http::BodyStream>> Open(std::string_view url,
                                                                      base::http::Request req,
                                                                      std::stop_token cancel) = 0;
  // Closes the connections kept for later requests; requests in flight keep
  // theirs. A transport that keeps none does nothing.
  virtual void CloseIdleConnections() {}
};

// A transport over the shared HTTP client with the given options.
std::shared_ptr<Transport> NewTransport(base::http::ClientOptions opts);
// NewTransport with a 30 s dial limit, which covers the TLS handshake (that
// one bound to 10 s by the HTTP client), and the client's 30 s TCP keep-alive.
std::shared_ptr<Transport> DefaultClientTransport();

// Gets the number of requests already made in one redirect chain; an error
// ends the chain.
using CheckRedirectFunc = std::function<base::Status(int via)>;
// ErrRedirectLimit() once more than 10 requests were made.
base::Status DefaultRedirectPolicy(int via);

enum EndpointSelectionMode : int {
  EndpointSelectionShuffled = 0,
  EndpointSelectionLeaderFirst = 1,
};

struct Config {
  std::vector<std::string> Endpoints;    // at least one
  std::shared_ptr<client::Transport> Transport;  // null: DefaultClientTransport()
  CheckRedirectFunc CheckRedirect;       // null: DefaultRedirectPolicy
  // When non-empty, every request carries HTTP basic credentials; they are
  // sent only over TLS or to a loopback endpoint, and never after a redirect
  // to another host.
  std::string Username;
  std::string Password;
  // Bound on the wait for one answer's header (0: none); never applied to a
  // request whose query asks to wait.
  std::chrono::nanoseconds HeaderTimeoutPerRequest{0};
  int SelectionMode = EndpointSelectionShuffled;
};

// An answer: status, headers and the whole body.
using HTTPResponse = base::http::Response;

// One-endpoint or cluster request interface, what the keys and members
// clients hold.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Every status below 500 (4xx included) is a success for the caller to
  // read.
  virtual Outcome<HTTPResponse> Do(const Context& ctx, const HTTPAction& act) = 0;
};

class Client : public HTTPClient {
 public:
  // Runs Sync now and after every interval (> 0) until Sync fails (its
  // error) or the context ends (its error).
  virtual Done AutoSync(const Context& ctx, std::chrono::nanoseconds interval) = 0;
  // The current endpoints in list order.
  virtual std::vector<std::string> Endpoints() = 0;
  // Replaces the endpoints by the parsed texts in a random order and pins the
  // first. An empty list or a text that does not parse changes nothing.
  virtual base::Status SetEndpoints(const std::vector<std::string>& eps) = 0;
  // Replaces the endpoints by the members' client URLs.
  virtual Done Sync(const Context& ctx) = 0;
};

base::Result<std::unique_ptr<Client>> New(Config cfg);

// Process-wide switch of the curl trace of every request sent (standard
// error); off at start.
void SetCurlTraceEnabled(bool on);

}  // namespace unicorv::hoard::client
