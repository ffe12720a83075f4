/*
 * Turns each audit event into a line of text and hands it to the writer on the caller's thread,
 * reporting failures event by event.
 */
#include "server/plugin/pkg/audit/log/backend.h"

#include "server/audit/format.h"
#include "server/audit/metrics.h"

namespace unicorv::server::plugin::pkg::audit::log {

namespace {

class LogBackend final : public server::audit::Backend {
 public:
  explicit LogBackend(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  void ProcessEvents(std::span<const apis::audit::Event* const> events) override {
    for (const auto* e : events) {
      std::string line = server::audit::EventString(*e);
      line += '\n';
      if (auto st = out_->Write(line); !st.ok()) {
        // The error report takes a span, so the failed event is wrapped alone; passing the whole
        // batch would also report events that were written.
        const apis::audit::Event* one[] = {e};
        server::audit::HandlePluginError("log", st, one);
      }
    }
  }

  // There is no background work to start.
  base::Status Run(std::stop_token) override { return base::OkStatus(); }

 private:
  std::shared_ptr<Writer> out_;
};

}  // namespace

server::audit::BackendPtr NewBackend(std::shared_ptr<Writer> out) {
  return std::make_shared<LogBackend>(std::move(out));
}

}  // namespace unicorv::server::plugin::pkg::audit::log
