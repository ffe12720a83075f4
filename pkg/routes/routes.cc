/*
 * Serves the log directory to administrators and redirects the dashboard shortcut. Each install
 * function registers one handler twice on the server's non-REST mux, for the bare path and for
 * everything below it.
 */
#include "pkg/routes/routes.h"

#include <algorithm>

#include "pkg/util/logfiles/logfiles.h"

namespace unicorv::pkg::routes {
namespace {

namespace bh = boost::beast::http;

void Answer(base::http::ResponseWriter& w, int status, std::string body, std::string type = "text/plain; charset=utf-8") {
  // 11 is Beast's way of writing HTTP/1.1.
  base::http::Response res{static_cast<bh::status>(status), 11};
  res.set(bh::field::content_type, type);
  res.body() = std::move(body);
  (void)w.Send(std::move(res));
}

// Refuses by default: a missing mapper, context or user counts as not an administrator.
bool IsAdmin(const std::shared_ptr<server::endpoints::request::RequestContextMapper>& mapper,
             const base::http::ServerRequest& req) {
  if (!mapper) return false;
  auto ctx = mapper->Get(req);
  if (!ctx || !ctx->User()) return false;
  const auto& groups = ctx->User()->GetGroups();
  return std::find(groups.begin(), groups.end(), "system:masters") != groups.end();
}

}  // namespace

base::http::Handler LogsHandler(std::string directory,
                                std::shared_ptr<server::endpoints::request::RequestContextMapper> mapper) {
  return [directory = std::move(directory), mapper](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    // Checked before the method, so a non-administrator sending POST gets 403 and not 405.
    if (!IsAdmin(mapper, req)) return Answer(w, 403, "forbidden: the log files are for cluster administrators\n");
    if (req.msg.method() != bh::verb::get && req.msg.method() != bh::verb::head) {
      return Answer(w, 405, "method not allowed\n");
    }
    std::string_view rest = req.path;
    // "/logs/a.log" becomes "/a.log" and "/logs" becomes empty. The min matters because removing
    // more than the view holds is undefined.
    rest.remove_prefix(std::min<size_t>(rest.size(), 5));  // "/logs"
    util::logfiles::ServeBeneath(directory, rest, req, w);
  };
}

void InstallLogs(server::server::GenericAPIServer& s, const std::string& directory) {
  auto h = LogsHandler(directory, s.RequestContextMapper());
  s.Handler().NonRESTMux().Handle("/logs", h);
  // The trailing slash keeps a path such as "/logsfoo" from matching.
  s.Handler().NonRESTMux().HandlePrefix("/logs/", h);
}

base::http::Handler UIRedirectHandler() {
  return [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    // A 307 makes the client repeat the same method at the new location.
    base::http::Response res{bh::status::temporary_redirect, 11};
    res.set(bh::field::location, kDashboardPath);
    (void)w.Send(std::move(res));
  };
}

void InstallUIRedirect(server::server::GenericAPIServer& s) {
  base::http::Handler h = UIRedirectHandler();
  s.Handler().NonRESTMux().Handle("/ui", h);
  s.Handler().NonRESTMux().HandlePrefix("/ui/", h);
}

}  // namespace unicorv::pkg::routes
