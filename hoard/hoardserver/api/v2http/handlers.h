// The pieces of the version-2 handlers, shared by their files and their
// tests. Not for use outside this folder.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http/http.h"
#include "hoard/error/error.h"
#include "hoard/hoardserver/api/v2http/httptypes/member.h"
#include "hoard/hoardserver/api/v2http/server.h"
#include "hoard/hoardserver/auth/auth.h"
#include "hoard/pkg/logutil/merge_logger.h"
#include "hoard/store/clock.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace http = base::http;
using httptypes::HTTPError;

// ---- Answers ---------------------------------------------------------------

// An empty HTTP/1.1 answer with `status`.
http::Response NewResponse(int status);
// Sends `res` after setting its Content-Length; a failure means the peer is
// gone and is only logged at debug level.
void Finish(http::ResponseWriter& w, http::Response res);
// JSON text with "<", ">", "&", U+2028 and U+2029 written as \u escapes.
// These bytes occur in JSON only inside strings, so the text stays valid.
std::string EscapeHTML(std::string json);

// Whether the method is allowed; otherwise answers 405 "Method Not Allowed"
// with "Allow" listing the methods joined by ",".
bool AllowMethod(const http::ServerRequest& r, http::ResponseWriter& w,
                 std::initializer_list<std::string_view> methods);

// Every failure a handler answers: the auth store's, an HTTP error, the key
// tree's numbered error, or anything else (answered 500).
using HandlerError = std::variant<auth::Error, HTTPError, error::Error, base::Status>;
HandlerError FromFailure(const auth::Failure& f);

// Writes `e` into `res` (which keeps the headers already set) and sends it.
// `r` is used for its remote address in log lines and may be null.
void WriteError(http::ResponseWriter& w, http::Response res, const http::ServerRequest* r, const HandlerError& e);
// The repeated-line-merging log of this package.
pkg::logutil::MergeLogger& MergeLog();

// The cluster ID header every keys, members and auth answer carries.
void SetClusterID(http::Response& res, uint64_t cluster_id);

// ---- Paths and forms -------------------------------------------------------

// Lexical cleaning of a slash path: repeated slashes become one, "." is
// dropped, ".." removes the element before it, a trailing slash goes; the
// result is rooted when the input was, "." for an empty relative one.
std::string CleanPath(std::string_view p);

using Form = std::map<std::string, std::vector<std::string>>;
// Decodes "a=1&b=2" ('+' is a space); a bad escape is an error whose text
// names it. Values are appended to `form` in order.
base::Status ParseQuery(std::string_view query, Form& form);
// The request's form: for PUT and POST with a form-encoded body, the body's
// values first, then the query's.
base::Result<Form> ParseForm(const http::ServerRequest& r);
// The first value of `key`, or empty.
std::string FormValue(const Form& f, const std::string& key);

// ---- Access rules ----------------------------------------------------------

struct Access {
  auth::Store* sec = nullptr;  // null: no store, everything passes
  bool client_cert_auth = false;
};
std::optional<auth::User> UserFromBasicAuth(auth::Store& sec, const http::ServerRequest& r);
std::optional<auth::User> UserFromClientCertificate(auth::Store& sec, const http::ServerRequest& r);
bool HasRootAccess(const Access& a, const http::ServerRequest& r);
bool HasWriteRootAccess(const Access& a, const http::ServerRequest& r);
bool HasKeyPrefixAccess(const Access& a, const http::ServerRequest& r, const std::string& key, bool recursive);
bool HasGuestAccess(auth::Store& sec, const http::ServerRequest& r, const std::string& key, bool recursive);
// 401 {"message":"Insufficient credentials"}.
void WriteNoAuth(http::ResponseWriter& w, const http::ServerRequest& r);

// ---- Handlers --------------------------------------------------------------

// What the handlers share: the server, its user store and the time-out of
// each request's wait for the server.
struct Env {
  std::shared_ptr<Server> server;
  std::shared_ptr<auth::Store> sec;
  std::chrono::nanoseconds timeout{0};
  const store::Clock* clock = store::WallClock();  // request expiry times, new member IDs
  Access access() const { return Access{sec.get(), server->ClientCertAuthEnabled()}; }
};

// Parsing of a keys request: the record and the noValueOnSuccess flag, or
// the store error to answer (index 0).
struct KeyRequest {
  ::hoardserverpb::Request req;
  bool no_value_on_success = false;
};
error::ErrorOr<KeyRequest> ParseKeyRequest(const http::ServerRequest& r, const store::Clock& clock);

void ServeKeys(const Env& env, http::ServerRequest& r, http::ResponseWriter& w);
void ServeMembers(const Env& env, http::ServerRequest& r, http::ResponseWriter& w);
// Mounts the five "/v2/auth" routes behind the "auth" capability gate.
void HandleAuth(http::Mux& mux, const Env& env);

// The capability gate: serves with `h` while `s` has the capability enabled,
// else 500 "Not capable of accessing %s feature during rolling upgrades.".
http::Handler CapabilityHandler(std::shared_ptr<Server> s, std::string capability, http::Handler h);

// "/version" of the client and the peer handler: the cluster version's text,
// "not_decided" while there is none, served by ServeVersion.
void VersionHandler(const Server& s, http::ServerRequest& r, http::ResponseWriter& w);
// GET only: {"hoardserver":..,"hoardcluster":..} without a newline.
void ServeVersion(http::ServerRequest& r, http::ResponseWriter& w, const std::string& cluster_version);

// ---- Request metrics of the keys endpoint ----------------------------------

void ReportRequestReceived(const ::hoardserverpb::Request& r);
void ReportRequestCompleted(const ::hoardserverpb::Request& r, std::chrono::steady_clock::time_point start);
void ReportRequestFailed(const ::hoardserverpb::Request& r, const HandlerError& e);
int CodeFromError(const HandlerError& e);
void RegisterHTTPMetrics();

// ---- Routing ---------------------------------------------------------------

// A handler that answers a path not in clean form with 301 to the cleaned
// path (query kept) and passes every other request to `mux`.
http::Handler CleanPathRedirect(std::shared_ptr<http::Mux> mux);

}  // namespace unicorv::hoard::hoardserver::api::v2http
