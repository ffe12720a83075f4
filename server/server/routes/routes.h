// The standard service routes of an API server: the index of its root
// paths, the build version, the metrics exposition (with a reset), and the
// profiling paths.
//
// Thread safety: installation happens while the server is assembled; the
// handlers run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "machinery/version/version.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/mux/pathrecorder.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::server::routes {

// Whatever lists root paths for the index.
class ListedPathProvider {
 public:
  virtual ~ListedPathProvider() = default;
  virtual std::vector<std::string> ListedPaths() const = 0;
};

// The union of several providers, sorted, without duplicates.
class ListedPathProviders final : public ListedPathProvider {
 public:
  explicit ListedPathProviders(std::vector<std::shared_ptr<const ListedPathProvider>> providers)
      : providers_(std::move(providers)) {}
  std::vector<std::string> ListedPaths() const override;

 private:
  std::vector<std::shared_ptr<const ListedPathProvider>> providers_;
};

// {"paths": [...]} as indented JSON with `status`.
base::http::Handler IndexLister(int status, std::shared_ptr<const ListedPathProvider> provider);

// "/" and "/index.html", unlisted.
void InstallIndex(std::shared_ptr<const ListedPathProvider> provider, mux::PathRecorderMux& m);

// "/metrics", listed: the process registry's exposition.
void InstallDefaultMetrics(mux::PathRecorderMux& m);
// As InstallDefaultMetrics; DELETE calls `reset` and answers "metrics
// reset\n". The server resets only its request and storage metrics: the
// registry is the whole process's, and the other components' counters are
// not the API server's to clear.
void InstallMetricsWithReset(mux::PathRecorderMux& m, std::function<void()> reset);

// "/debug/pprof", "/debug/pprof/" and its profile paths, unlisted. With
// `contexts`, a profile also ends when the request's context does (the
// time-out filter cancels it), so a timed-out request frees the profiler.
void InstallProfiling(mux::PathRecorderMux& m,
                      std::shared_ptr<endpoints::request::RequestContextMapper> contexts = nullptr);

// The web service "/version" answering the version record; nothing when absent.
void InstallVersion(const std::optional<machinery::version::Info>& version, webservice::Container& c);

// An answer of raw JSON (two-space indentation, application/json).
base::http::Response RawJSON(int status, std::string compact_json);

}  // namespace unicorv::server::server::routes
