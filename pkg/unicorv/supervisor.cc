#include "pkg/unicorv/supervisor.h"

#include <algorithm>
#include <mutex>

#include "base/mutex.h"
#include "base/stop.h"
#include "base/worker_pool.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::unicorv {
namespace {
// Exit lines of several components share one stream.
base::Mutex output_mu;
}  // namespace

HealthCheck Noop() {
  return [] { return true; };
}

void WriteLine(std::ostream& out, std::string_view line) {
  base::MutexLock lock(output_mu);
  out << line << "\n";
  out.flush();
}

std::string Pad(std::string_view text) { return "\n" + std::string(text) + "\n"; }

base::clock::Duration RestartBackoff::Next(base::clock::Duration ran) {
  if (ran >= kStayedUp) quick_exits_ = 0;
  if (++quick_exits_ <= kQuickExitsAtTheInterval) return interval_;
  base::clock::Duration pause = std::max<base::clock::Duration>(interval_, std::chrono::milliseconds(1));
  for (int i = kQuickExitsAtTheInterval; i < quick_exits_ && pause < kCap; ++i) pause *= 2;
  return std::min(pause, kCap);
}

namespace {

void WriteExit(std::ostream& out, const std::string& name, const base::Status& s) {
  base::MutexLock lock(output_mu);
  if (!s.ok()) {
    out << Pad(name + ": Exit with error: " + s.message());
  } else {
    out << Pad(name + ": Exited with no errors.\n");
  }
  out.flush();
}

}  // namespace

void Until(const RunFunc& run, std::ostream& out, const std::string& name,
           std::chrono::milliseconds interval, std::stop_token stop, base::clock::Clock& clock) {
  RestartBackoff backoff(interval);
  while (!stop.stop_requested()) {
    const base::clock::SteadyTime started = clock.SteadyNow();
    base::Status s = run(stop);
    WriteExit(out, name, s);
    clock.Sleep(backoff.Next(clock.Since(started)), stop);
  }
}

SimpleServer::SimpleServer(std::string name, std::chrono::milliseconds interval, RunFunc run,
                           HealthCheck ready, std::ostream& out, base::clock::Clock& clock)
    : name_(std::move(name)),
      interval_(interval),
      run_(std::move(run)),
      ready_(std::move(ready)),
      out_(out),
      clock_(clock),
      backoff_(interval) {}

// Joins the loop; the launcher itself exits without destroying its
// components, so a run that never returns cannot hold up the process.
SimpleServer::~SimpleServer() { StopAndJoin(); }

base::Status SimpleServer::OnStart() {
  // Until's loop, a run at a time on the shared loop pool (out of its
  // budget: a run lasts as long as the component) and each pause a timer
  // of the clock, so a component that keeps exiting holds no thread while
  // it waits for its restart.
  loop_ = std::make_unique<hoard::pkg::wait::Periodic>(
      [this, stop = StopToken()](std::stop_token) {
        if (stop.stop_requested()) return false;
        base::WorkerPool::LeaveBudget();
        const base::clock::SteadyTime started = clock_.SteadyNow();
        base::Status s = run_(stop);
        WriteExit(out_, name_, s);
        pause_ = std::max(backoff_.Next(clock_.Since(started)), base::clock::Duration(1));
        return !stop.stop_requested();
      },
      hoard::pkg::wait::Periodic::Options{.period = interval_ + std::chrono::milliseconds(1),
                                          .pause = [this] { return pause_; },
                                          .clock = &clock_,
                                          .pool = &machinery::util::wait::PeriodicPool()});
  return base::OkStatus();
}

base::Status SimpleServer::OnStop() {
  // The stop was requested: a pause ends now, a run under way is waited for.
  if (loop_) loop_->Stop();
  return base::OkStatus();
}

base::Result<Server*> Servers::Get(const std::string& name) const {
  for (const auto& s : servers_) {
    if (s->Name() == name) return s.get();
  }
  return base::NotFound("server '" + name + "' does not exist");
}

base::Status Servers::Start(const std::string& name) const {
  UNICORV_ASSIGN_OR_RETURN(Server * s, Get(name));
  return s->Start();
}

base::Status Servers::Stop(const std::string& name, base::Service::Clock::time_point deadline) const {
  UNICORV_ASSIGN_OR_RETURN(Server * s, Get(name));
  return s->Stop(deadline);
}

bool Servers::StartAll(std::ostream& out, std::stop_token abort, std::chrono::milliseconds poll) const {
  for (const auto& s : servers_) {
    {
      base::MutexLock lock(output_mu);
      out << "Starting " << s->Name() << "...\n";
      out.flush();
    }
    if (base::Status st = s->Start(); !st.ok()) {
      base::MutexLock lock(output_mu);
      out << s->Name() << " failed to start: " << st.message() << "\n";
      out.flush();
      return false;
    }
    {
      base::MutexLock lock(output_mu);
      out << "Waiting for " << s->Name() << " to be healthy...\n";
      out.flush();
    }
    do {
      if (!base::SleepFor(abort, poll)) return false;
    } while (!s->Ready());
    base::MutexLock lock(output_mu);
    out << s->Name() << " is ready!\n";
    out.flush();
  }
  return true;
}

base::Status Servers::StopAll(std::ostream& out, base::Service::Clock::time_point deadline) const {
  // Every stop signal first, then the waits: the components stop side by
  // side within the one deadline, and one slow to stop (a loaded API server
  // answering its clients late) holds up no other's start of its stop.
  for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) {
    {
      base::MutexLock lock(output_mu);
      out << "Stopping " << (*it)->Name() << "...\n";
      out.flush();
    }
    (*it)->RequestStop();
  }
  base::Status first;
  for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) {
    base::Status st = (*it)->Wait(deadline);
    if (st.ok()) continue;
    st = st.WithContext((*it)->Name());
    {
      base::MutexLock lock(output_mu);
      out << st.message() << "\n";
      out.flush();
    }
    if (first.ok()) first = st;
  }
  return first;
}

}  // namespace unicorv::pkg::unicorv
