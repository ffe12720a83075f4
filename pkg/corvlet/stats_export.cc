// The statistics collector's own HTTP endpoints on the statistics port:
// its health check, the containers' metrics labelled by container and pod,
// and the machine and version records. Loopback only and without
// authentication, so any local process may reach it: it is served as the
// other ports of short requests are (base/http/side_port.h), so that clients
// that stall hold no handler and are ended at the port's deadline. Port 0
// serves nothing. A port that cannot be served is tried again every minute
// until the agent stops.
#include <fmt/format.h>
#include <unistd.h>

#include "base/http/side_port.h"
#include "base/log.h"
#include "base/stop.h"
#include "machinery/reflect/json.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/server/container_metrics.h"
#include "pkg/corvlet/server_host.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace http = ::unicorv::base::http;

void Reply(http::ResponseWriter& w, http::bh::status code, std::string type, std::string body) {
  http::Response r{code, 11};
  r.set(http::bh::field::content_type, std::move(type));
  r.body() = std::move(body);
  (void)w.Send(std::move(r));
}

template <typename T>
void ReplyJson(http::ResponseWriter& w, const base::Result<T>& v) {
  if (!v.ok()) return Reply(w, http::bh::status::internal_server_error, "text/plain", v.status().message());
  auto json = machinery::reflect::ToJson(*v);
  if (!json.ok()) return Reply(w, http::bh::status::internal_server_error, "text/plain", json.status().message());
  Reply(w, http::bh::status::ok, "application/json", std::move(*json));
}

}  // namespace

void CorvletHost::ExportStats(int port, std::stop_token stop) {
  if (port <= 0) return;
  http::Handler metrics = server::ContainerMetricsHandler(this);
  http::Handler router = [this, metrics](http::ServerRequest& r, http::ResponseWriter& w) {
    const std::string& path = r.path;
    if (path == "/healthz") return Reply(w, http::bh::status::ok, "text/plain", "ok");
    if (path == "/metrics") return metrics(r, w);
    if (path == "/api/v2.0/machine") return ReplyJson(w, stats_->MachineInfo());
    if (path == "/api/v2.0/version") return ReplyJson(w, stats_->VersionInfo());
    Reply(w, http::bh::status::not_found, "text/plain", "404 page not found");
  };
  export_ = std::jthread([port, router, stop](std::stop_token own) {
    // The agent's stop or the host's end, whichever comes first.
    std::stop_source any;
    std::stop_callback on_stop(stop, [&] { any.request_stop(); });
    std::stop_callback on_own(own, [&] { any.request_stop(); });
    std::stop_token done = any.get_token();
    while (!done.stop_requested()) {
      base::Status st = [&]() -> base::Status {
        UNICORV_ASSIGN_OR_RETURN(int fd, http::Listen(fmt::format("127.0.0.1:{}", port)));
        struct Closer {
          int fd;
          ~Closer() { ::close(fd); }
        } closer{fd};
        UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> srv,
                                 http::Server::New(http::WithSidePortBodies(router), http::SidePortOptions()));
        std::stop_callback end(done, [&] { srv->RequestStop(); });
        return srv->Serve(fd);
      }();
      if (done.stop_requested()) return;
      base::LogError("Failed to serve the statistics collector on port {}: {}", port,
                     st.ok() ? "the server ended" : st.message());
      if (!base::SleepFor(done, std::chrono::seconds(60))) return;
    }
  });
}

}  // namespace unicorv::pkg::corvlet
