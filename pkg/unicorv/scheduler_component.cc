/*
 * Builds the scheduler's options once and wraps its Run in a restartable server; the loop shares
 * ownership of them, so each restart reads the same object.
 */
#include "pkg/unicorv/scheduler_component.h"

#include "plugin/cmd/corv-scheduler/app/server.h"

namespace unicorv::pkg::unicorv {

namespace sched = ::unicorv::plugin::cmd::corv_scheduler::app;

std::unique_ptr<Server> NewSchedulerServer(const std::string& corvconfig, const ExtraOptionSlice& extra,
                                           std::ostream& out) {
  auto s = std::make_shared<sched::options::SchedulerServer>(sched::options::NewSchedulerServer());
  s->Corvconfig = corvconfig;
  // Served only while the HTTP server binds loopback (its default).
  s->CorvSchedulerConfiguration.EnableProfiling = true;
  // Applied after the two assignments above, so a user's entry can override either.
  SetExtraConfigForComponent(extra, "scheduler", s.get());
  return std::make_unique<SimpleServer>(
      "scheduler", std::chrono::milliseconds(200), [s](std::stop_token stop) { return sched::Run(*s, stop); },
      Noop(), out);
}

}  // namespace unicorv::pkg::unicorv
