/*
 * Fans each call out to a fixed list of backends: events pass through them one after another on
 * the caller's thread, while Run starts them in parallel and joins their errors.
 */
#include "server/audit/union.h"

#include <thread>

#include "machinery/util/errors/errors.h"

namespace unicorv::server::audit {

namespace {

class UnionBackend final : public Backend {
 public:
  explicit UnionBackend(std::vector<BackendPtr> b) : backends_(std::move(b)) {}

  void ProcessEvents(std::span<const auditinternal::Event* const> events) override {
    // Backends run in turn, so a slow one delays those behind it and the caller.
    for (const auto& b : backends_) b->ProcessEvents(events);
  }

  base::Status Run(std::stop_token stop) override {
    std::vector<std::function<machinery::util::errors::Error()>> runs;
    for (const auto& b : backends_) {
      // Each task holds its own copy of the pointer and the token; all the tokens share one stop
      // state, so a single stop request reaches every backend.
      runs.push_back([b, stop]() -> machinery::util::errors::Error { return b->Run(stop); });
    }
    return machinery::util::errors::AggregateGoroutines(runs).ToStatus();
  }

 private:
  const std::vector<BackendPtr> backends_;
};

}  // namespace

BackendPtr Union(std::vector<BackendPtr> backends) {
  if (backends.size() == 1) return backends.front();
  return std::make_shared<UnionBackend>(std::move(backends));
}

}  // namespace unicorv::server::audit
