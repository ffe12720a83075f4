/*
 * Builds the handlers for a server's index, metrics, profiling and version paths and registers
 * them with a path mux or, for the version, a web service container. The index asks its provider
 * and the metrics ask the registry on each request, whereas the version's JSON is made once at
 * installation. Profiling handlers can be wrapped so that the end of the request's context stops
 * them as well as r.gone does.
 */
#include "server/server/routes/routes.h"

#include <algorithm>
#include <set>

#include "base/metrics/metrics.h"
#include "base/profiler/handlers.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/serializer/json/json.h"

namespace unicorv::server::server::routes {
namespace {

namespace http = base::http;

// Does not look at the method, so a DELETE on the plain metrics path reads like a GET.
void Metrics(http::ServerRequest&, http::ResponseWriter& w) {
  http::Response res{http::bh::status::ok, 11};
  res.set(http::bh::field::content_type, std::string(base::metrics::kTextContentType));
  res.body() = base::metrics::DefaultRegistry().TextExposition();
  (void)w.Send(std::move(res));
}

http::Response Text(int status, std::string body) {
  http::Response res{static_cast<http::bh::status>(status), 11};
  res.set(http::bh::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

}  // namespace

std::vector<std::string> ListedPathProviders::ListedPaths() const {
  // The set does both the sorting and the removal of duplicates.
  std::set<std::string> all;
  for (const auto& p : providers_) {
    for (auto& path : p->ListedPaths()) all.insert(std::move(path));
  }
  return {all.begin(), all.end()};
}

http::Response RawJSON(int status, std::string compact_json) {
  http::Response res{static_cast<http::bh::status>(status), 11};
  res.set(http::bh::field::content_type, "application/json");
  res.body() = machinery::runtime::serializer::json::IndentJSON(compact_json);
  return res;
}

http::Handler IndexLister(int status, std::shared_ptr<const ListedPathProvider> provider) {
  return [status, provider = std::move(provider)](http::ServerRequest&, http::ResponseWriter& w) {
    machinery::apis::meta::v1::RootPaths paths;
    // Asked on each request, so a path the provider gains after installation shows up.
    paths.Paths = provider->ListedPaths();
    auto json = machinery::reflect::ToJson(paths);
    // A conversion failure answers 500 whatever status the lister was built with.
    if (!json.ok()) {
      (void)w.Send(http::PlainError(500, json.status().message()));
      return;
    }
    (void)w.Send(RawJSON(status, *json));
  };
}

void InstallIndex(std::shared_ptr<const ListedPathProvider> provider, mux::PathRecorderMux& m) {
  auto h = IndexLister(200, std::move(provider));
  m.UnlistedHandle("/", h);
  m.UnlistedHandle("/index.html", h);
}

void InstallDefaultMetrics(mux::PathRecorderMux& m) { m.Handle("/metrics", Metrics); }

void InstallMetricsWithReset(mux::PathRecorderMux& m, std::function<void()> reset) {
  m.Handle("/metrics", [reset = std::move(reset)](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.msg.method_string() == "DELETE") {
      // An empty reset is allowed; calling it unchecked would throw.
      if (reset) reset();
      (void)w.Send(Text(200, "metrics reset\n"));
      return;
    }
    Metrics(r, w);
  });
}

void InstallProfiling(mux::PathRecorderMux& m, std::shared_ptr<endpoints::request::RequestContextMapper> contexts) {
  base::profiler::Handlers h = base::profiler::MakeHandlers();
  if (contexts) {
    // The handlers watch r.gone: make it fire for the context's end too.
    auto watch = [contexts](http::Handler next) -> http::Handler {
      return [contexts, next = std::move(next)](http::ServerRequest& r, http::ResponseWriter& w) {
        auto ctx = contexts->Get(r);
        // No context is known for this request, so r.gone alone can end the profile.
        if (!ctx) return next(r, w);
        // Declared before the callbacks, which refer to it, so it is destroyed after them. A
        // callback built on a token that has already stopped runs at once, so a context that is
        // already over stops the profile from the start.
        std::stop_source either;
        std::stop_callback on_gone(r.gone, [&] { either.request_stop(); });
        std::stop_callback on_done(ctx->Done(), [&] { either.request_stop(); });
        std::stop_token saved = std::exchange(r.gone, either.get_token());
        next(r, w);
        // Later code gets the request's own token back, not one tied to this handler's local
        // source.
        r.gone = std::move(saved);
      };
    };
    h.index = watch(std::move(h.index));
    h.profile = watch(std::move(h.profile));
    h.trace = watch(std::move(h.trace));
  }
  // The exact paths have their own handlers; other names below the prefix, such as
  // "/debug/pprof/threads", go to the index handler.
  m.UnlistedHandle("/debug/pprof", h.index);
  m.UnlistedHandlePrefix("/debug/pprof/", h.index);
  m.UnlistedHandle("/debug/pprof/profile", h.profile);
  m.UnlistedHandle("/debug/pprof/symbol", h.symbol);
  m.UnlistedHandle("/debug/pprof/trace", h.trace);
}

void InstallVersion(const std::optional<machinery::version::Info>& version, webservice::Container& c) {
  if (!version) return;
  auto ws = std::make_shared<webservice::WebService>("/version", "git code version from which this is built");
  auto json = machinery::reflect::ToJson(*version);
  // A record that cannot be converted is served as an empty object and does not stop the
  // installation.
  std::string body = json.ok() ? *json : "{}";
  ws->Add({.method = "GET",
           .path = "",
           .handler = [body](http::ServerRequest&, http::ResponseWriter& w,
                             const webservice::PathParams&) { (void)w.Send(RawJSON(200, body)); },
           .operation = "getCodeVersion",
           .doc = "get the code version",
           .consumes = {"application/json"},
           .produces = {"application/json"},
           // Documented as the version record, so the documents describe it.
           .writes = machinery::reflect::TypeOf<machinery::version::Info>()});
  c.Add(std::move(ws));
}

}  // namespace unicorv::server::server::routes
