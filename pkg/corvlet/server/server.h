// The node agent's HTTP server: the default routes (health, pods,
// statistics, metrics, machine specification), and on the main listener the
// debugging routes (run, exec, attach, port forwarding, host and container
// logs, configuration, profiler, running pods, the runtime's streaming
// server), every one behind the authentication filter when one is given.
//
// Routing: each web service is mounted at its root path on a path
// multiplexer beside the plain handlers, so the longest registered prefix
// picks it; inside a web service the REST container picks the route (404,
// 405, 406).
//
// Streaming requests (exec, attach, port forwarding, container logs, the
// runtime's one-use URLs) are counted per user and in total (StreamLimits),
// and what the API server relays per the user it names: past a share the
// answer is 429.
//
// Thread safety: routes are fixed at construction; ServeHTTP runs on any
// number of request threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/http.h"
#include "pkg/corvlet/server/auth.h"
#include "pkg/corvlet/server/host.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/stream_limits.h"
#include "pkg/corvlet/server/stats/handler.h"
#include "pkg/util/configz/configz.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/webservice/container.h"

namespace unicorv::pkg::corvlet::server {

namespace ws = ::unicorv::server::server::webservice;

// What a runtime that streams through the agent serves once the URL calls
// gave no URL; unset: such requests get 500 "streaming methods not
// supported by runtime". `hold` is the request's place in the stream
// limits: kept for as long as its session lasts, also past the handler's
// return (a session that only waits holds no handler).
struct DirectStreaming {
  std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&, const std::string& pod_full_name,
                     const std::string& uid, const std::string& container, const std::vector<std::string>& cmd,
                     const StreamOptions& opts, std::shared_ptr<void> hold)>
      Exec, Attach;
  std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&, const std::string& pod_full_name,
                     const std::string& uid, const PortForwardOptions& opts, std::shared_ptr<void> hold)>
      PortForward;
};

struct ServerOptions {
  std::shared_ptr<const CorvletAuth> Auth;  // null: no filter (the read-only listener)
  bool EnableDebuggingHandlers = false;
  bool EnableContentionProfiling = false;
  // "/cri/"; empty: not mounted. `hold` is the request's place in the
  // stream limits: kept for as long as its session lasts, also past the
  // handler's return.
  std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&, std::shared_ptr<void> hold)>
      RuntimeStreaming;
  const pkg::util::configz::Registry* Configz = nullptr;
  DirectStreaming Direct;
  // Streaming requests in flight per user and in total; null: the defaults.
  std::shared_ptr<StreamLimits> Limits;
  // How long a streaming request's ask of the runtime may wait for its turn:
  // the runtime's request time-out, which bounds the ask once it runs.
  // `LookupClock`: the real clock when null.
  std::chrono::milliseconds LookupDeadline{std::chrono::minutes(2)};
  base::clock::Clock* LookupClock = nullptr;
  // Where those asks take their turns; null: remotecommand's lookup pool.
  remotecommand::LookupTurns Turns;
  // Where /run's commands take theirs (with the same deadline); null:
  // remotecommand's command pool.
  remotecommand::LookupTurns RunTurns;
};

// The filtering container: web services and plain handlers behind the
// filters, which are read per request.
class FilteringContainer {
 public:
  using FilterFunc = std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&,
                                    const base::http::Handler& next)>;
  void Add(ws::WebServicePtr s);
  void Filter(FilterFunc f);
  void Handle(const std::string& path, base::http::Handler h);
  const std::vector<std::string>& RegisteredHandlePaths() const { return handle_paths_; }
  std::vector<ws::WebServicePtr> RegisteredWebServices() const { return services_.RegisteredWebServices(); }
  void ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

 private:
  base::http::Mux mux_;
  ws::Container services_;
  std::vector<FilterFunc> filters_;
  std::vector<std::string> handle_paths_;
};

class Server {
 public:
  Server(HostInterface* host, stats::ResourceAnalyzer* analyzer, ServerOptions o);
  // Request logging around the filters and routes.
  void ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const;
  const FilteringContainer& Container() const { return cont_; }

 private:
  void InstallAuthFilter();
  void InstallDefaultHandlers();
  void InstallDebuggingHandlers();
  // The authenticated user's name ("" without authentication).
  std::string UserOf(const base::http::ServerRequest& r) const;
  // Whether the caller is an administrator or one of the cluster's own
  // components (StreamLimits keeps a part for them).
  bool IsAdminOrComponent(const base::http::ServerRequest& r) const;
  // Whom the API server says a request it relays is for
  // (kRelayedForHeader); empty unless the caller was known by its verified
  // client certificate.
  std::string RelayedFor(const base::http::ServerRequest& r) const;
  // Whom the answer to `r` of the authenticated `who` is for in the port's
  // answer budget.
  base::http::AnswerOwner AnswerOwnerOf(const base::http::ServerRequest& r,
                                        const ::unicorv::server::authentication::user::InfoPtr& who) const;
  // `h` given a stream slot of the request's user (`hold`), which it keeps
  // while its answer is being made, also after it returned; 429 when the
  // user's share or the total is used up.
  using HeldRoute = std::function<void(base::http::ServerRequest& r, base::http::ResponseWriter& w,
                                       const ws::PathParams& p, std::shared_ptr<void> hold)>;
  ws::RouteHandler Limited(HeldRoute h) const;

  HostInterface* host_;
  stats::ResourceAnalyzer* analyzer_;
  ServerOptions o_;
  FilteringContainer cont_;
  std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> contexts_;
  base::http::Handler serve_;  // cont_ inside each request's context
};

// The health check of the sync loop: it fails once the loop has not
// started an iteration for twice the resync interval (at least 5 minutes).
base::Status SyncLoopHealthCheck(HostInterface& host, std::chrono::system_clock::time_point now);

}  // namespace unicorv::pkg::corvlet::server
