#include "pkg/unicorv/scheduler_component.h"

#include <fmt/format.h>

#include "base/http/http.h"
#include "plugin/cmd/corv-scheduler/app/server.h"

namespace unicorv::pkg::unicorv {

namespace sched = ::unicorv::plugin::cmd::corv_scheduler::app;

std::unique_ptr<Server> NewSchedulerServer(const std::string& corvconfig, const ExtraOptionSlice& extra,
                                           std::ostream& out) {
  auto s = std::make_shared<sched::options::SchedulerServer>(sched::options::NewSchedulerServer());
  s->Corvconfig = corvconfig;
  // Served only while the HTTP server binds loopback (its default).
  s->CorvSchedulerConfiguration.EnableProfiling = true;
  SetExtraConfigForComponent(extra, "scheduler", s.get());
  const auto& c = s->CorvSchedulerConfiguration;

  auto client = std::make_shared<base::http::Client>();
  std::string url = fmt::format("http://{}:{}/healthz", c.Address == "0.0.0.0" ? "127.0.0.1" : c.Address, c.Port);
  HealthCheck ready = [client, url] {
    base::http::Request req{base::http::bh::verb::get, "/healthz", 11};
    auto res = client->Do(url, std::move(req));
    return res.ok() && res->result_int() == 200 && res->body() == "ok";
  };
  return std::make_unique<SimpleServer>(
      "scheduler", std::chrono::milliseconds(200), [s](std::stop_token stop) { return sched::Run(*s, stop); },
      std::move(ready), out);
}

}  // namespace unicorv::pkg::unicorv
