/*
 * Runs the scheduler until it is stopped or loses its lease. Run builds an API client, an event
 * recorder, a configuration factory and the scheduler, then opens the HTTP port, starts the
 * informers, waits for their caches and schedules, either directly or from the leader elector's
 * callback. The scheduler's configuration comes from a policy if GetSchedulerPolicyConfig finds
 * one, otherwise from the named provider. An inner stop source links the parts: the caller's stop
 * and a lost lease both reach it, and it stops the factory and the informers. The locals of Run
 * are declared in an order that their destructors rely on.
 */
#include "plugin/cmd/corv-scheduler/app/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/http/http.h"
#include "base/http/side_port.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "client/informers/factory.h"
#include "client/tools/clientcmd/merged_client_builder.h"
#include "client/tools/leaderelection/leaderelection.h"
#include "client/tools/leaderelection/resourcelock/interface.h"
#include "machinery/util/wait/periodic.h"
#include "client/corvane/events/event_sink.h"
#include "base/profiler/handlers.h"
#include "pkg/util/configz/configz.h"
#include "plugin/pkg/scheduler/algorithmprovider/defaults/defaults.h"
#include "plugin/pkg/scheduler/api/latest/latest.h"
#include "plugin/pkg/scheduler/factory/factory.h"
#include "server/server/healthz/healthz.h"

namespace unicorv::plugin::cmd::corv_scheduler::app {

namespace {

namespace http = ::unicorv::base::http;
namespace leaderelection = ::unicorv::client::tools::leaderelection;
namespace sched = ::unicorv::plugin::pkg::scheduler;
using base::clock::Duration;

// Unwraps the option's nanosecond count into the clock's duration, which the elector's three time
// settings take.
Duration Of(const options::componentconfig::Duration& d) { return Duration(d.Duration.nanos); }

// Health, metrics and the configuration; stopped (and the port released)
// when this goes.
class HTTPServing {
 public:
  static base::Result<std::unique_ptr<HTTPServing>> Start(const options::SchedulerServer& s) {
    const auto& c = s.CorvSchedulerConfiguration;
    // The constructor is private, which std::make_unique cannot call. The object stays at one heap
    // address while the handlers are installed on its mux.
    auto self = std::unique_ptr<HTTPServing>(new HTTPServing());
    // A failed registration is only logged: health and metrics are still served, and the
    // configuration is then not set.
    auto entry = self->configz_.New("componentconfig");
    if (!entry.ok()) {
      base::LogError("unable to register configz: {}", entry.status().message());
    } else {
      (*entry)->Set(c);
    }
    server::server::healthz::InstallHandler(self->mux_, {});
    self->configz_.InstallHandler(self->mux_);
    self->mux_.Handle("/metrics", [](http::ServerRequest&, http::ResponseWriter& w) {
      http::Response res{http::bh::status::ok, 11};
      res.set(http::bh::field::content_type, std::string(base::metrics::kTextContentType));
      res.body() = base::metrics::DefaultRegistry().TextExposition();
      (void)w.Send(std::move(res));
    });
    // The profiling handlers are installed only when the option asks for them; the configured
    // address goes along with the request.
    if (c.EnableProfiling) base::profiler::InstallOnLoopback(self->mux_, c.Address, c.EnableContentionProfiling);
    std::string host = c.Address.find(':') != std::string::npos ? "[" + c.Address + "]" : c.Address;
    // A port another program holds ends the process: restarted, the run
    // would find it held again, and the component would pass for ready
    // while it serves nothing.
    auto fd = http::Listen(fmt::format("{}:{}", host, c.Port));
    if (!fd.ok()) base::LogFatal("{}", fd.status().message());
    // Stored before the steps that can still return an error, so that the destructor closes the
    // descriptor on those paths too.
    self->fd_ = *fd;
    UNICORV_ASSIGN_OR_RETURN(self->server_, http::Server::New(http::WithSidePortBodies(self->mux_.AsHandler()), http::SidePortOptions()));
    // Accepted on the server's event loops; the destructor's stop waits
    // (and ends it with OK). An accept that fails for good ends the process
    // as a port that cannot be opened does: running on, the component would
    // pass for ready while nobody can reach its health or metrics.
    UNICORV_RETURN_IF_ERROR(self->server_->StartServing(self->fd_, [](base::Status st) {
      if (!st.ok()) base::LogFatal("{}", st.message());
    }));
    return self;
  }
  // The server is stopped before its listening descriptor is closed; in the other order it could
  // still be accepting on a number the system has already given to another file.
  ~HTTPServing() {
    if (server_) (void)server_->Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  // Read from the listening socket and not from the options: with port 0 the system picks the
  // number, which the options do not hold.
  std::string Address() const { return http::LocalAddress(fd_); }

 private:
  HTTPServing() = default;
  ::unicorv::pkg::util::configz::Registry configz_;
  http::Mux mux_;
  // -1 means that no port is open, and the destructor then closes nothing.
  int fd_ = -1;
  // Declared last, so it is destroyed before the mux and the registry that its handler is built
  // from.
  std::unique_ptr<http::Server> server_;
};

// The factory, wrapped so that Create reads the policy first.
class SchedulerConfigurator final : public sched::Configurator {
 public:
  SchedulerConfigurator(std::shared_ptr<sched::factory::ConfigFactory> f, const options::SchedulerServer& s)
      : factory_(std::move(f)), s_(s) {}
  base::Result<sched::Config> Create() override {
    // An unreadable or invalid policy fails the creation here; it does not lead to the provider.
    // The provider is used only when the result holds no policy.
    UNICORV_ASSIGN_OR_RETURN(auto policy, GetSchedulerPolicyConfig(s_, factory_->GetClient().get()));
    if (!policy) return factory_->CreateFromProvider(s_.CorvSchedulerConfiguration.AlgorithmProvider);
    return factory_->CreateFromConfig(*policy);
  }

 private:
  std::shared_ptr<sched::factory::ConfigFactory> factory_;
  // A reference, so the options must outlive the configurator. CreateScheduler keeps it as a local
  // for the length of one call.
  const options::SchedulerServer& s_;
};

// Puts context before a status message and keeps its code. `what` must hold one "{}": "error
// creating lock: {}" around the message "x" gives "error creating lock: x". It is a runtime format
// because the text arrives as a parameter.
base::Status Wrap(const char* what, const base::Status& st) {
  return base::Status(st.code(), fmt::format(fmt::runtime(what), st.message()));
}

// The API client of the options: the client configuration file or master,
// with the options' content type, rate and burst.
base::Result<std::shared_ptr<client::corvane::Clientset>> CreateClient(const options::SchedulerServer& s) {
  const auto& c = s.CorvSchedulerConfiguration;
  auto config = client::tools::clientcmd::BuildConfigFromFlags(s.Master, s.Corvconfig);
  if (!config.ok()) return Wrap("unable to build config from flags: {}", config.status());
  config->ContentType = c.ContentType;
  config->QPS = c.CorvAPIQPS;
  config->Burst = c.CorvAPIBurst;
  client::rest::AddUserAgent(*config, "leader-election");
  auto cs = client::corvane::Clientset::NewForConfig(*config);
  if (!cs.ok()) return Wrap("invalid API configuration: {}", cs.status());
  return *cs;
}

// Events of the scheduler, from the component named as the scheduler, each
// written to its object's namespace (and to the log).
::unicorv::client::corvane::events::EventRecording CreateRecorder(std::shared_ptr<client::corvane::Clientset> client,
                                                                 const options::SchedulerServer& s) {
  return ::unicorv::client::corvane::events::NewEventRecording(std::move(client),
                                                              s.CorvSchedulerConfiguration.SchedulerName);
}

// The scheduler from its options, over a configuration factory of its own
// (left in `factory`, which the caller stops), with `recorder` for its events.
base::Result<std::unique_ptr<sched::Scheduler>> CreateScheduler(
    const options::SchedulerServer& s, std::shared_ptr<client::corvane::Clientset> client,
    std::shared_ptr<client::tools::cache::SharedIndexInformer> pod_informer,
    client::informers::SharedInformerFactory* informers,
    std::shared_ptr<client::tools::record::EventRecorder> recorder,
    std::shared_ptr<sched::factory::ConfigFactory>* factory) {
  const auto& c = s.CorvSchedulerConfiguration;
  *factory = sched::factory::ConfigFactory::New({.SchedulerName = c.SchedulerName,
                                                 .Client = std::move(client),
                                                 .PodInformer = std::move(pod_informer),
                                                 .Informers = informers,
                                                 .HardPodAffinitySymmetricWeight = c.HardPodAffinitySymmetricWeight});
  // Needed only during the call below, which builds the scheduler through it; the factory itself
  // lives on in the caller's pointer.
  SchedulerConfigurator configurator(*factory, s);
  return sched::Scheduler::NewFromConfigurator(
      configurator, {[recorder = std::move(recorder)](sched::Config* config) { config->Recorder = recorder; }});
}

}  // namespace

// Has three outcomes: a policy, an empty optional when no source is configured or the file is
// absent, and an error when a source is there but cannot be used. The client is touched only when
// a config map is named and the legacy switch is off, so otherwise it may be null.
base::Result<std::optional<sched::api::Policy>> GetSchedulerPolicyConfig(const options::SchedulerServer& s,
                                                                          client::corvane::Clientset* client) {
  const auto& c = s.CorvSchedulerConfiguration;
  std::optional<std::string> data;
  if (!c.UseLegacyPolicyConfig && !c.PolicyConfigMapName.empty()) {
    auto [cm, err] = client->CoreV1()->ConfigMaps(c.PolicyConfigMapNamespace).Get(c.PolicyConfigMapName, {});
    if (err) return base::Status(err.ToStatus().code(), fmt::format("Error getting scheduler policy ConfigMap: {}.", err.Text()));
    auto it = cm.Data.find(options::kSchedulerPolicyConfigMapKey);
    if (it == cm.Data.end()) {
      return base::NotFound(fmt::format("No element with key = '{}' is found in the ConfigMap 'Data'.",
                                        options::kSchedulerPolicyConfigMapKey));
    }
    UNICORV_V(5)("Scheduler policy ConfigMap: {}", it->second);
    data = it->second;
  }
  // Tests whether text was found, not whether it is non-empty: an empty "policy.cfg" value still
  // goes to the decoder and is not replaced by the file.
  if (!data) {
    std::error_code ec;
    // The error_code overload does not throw and returns false on failure, so a path that cannot
    // be examined counts as absent and leads to the provider.
    if (c.PolicyConfigFile.empty() || !std::filesystem::exists(c.PolicyConfigFile, ec)) {
      return std::optional<sched::api::Policy>();
    }
    auto bytes = base::ReadFile(c.PolicyConfigFile);
    if (!bytes.ok()) return Wrap("unable to read policy config: {}", bytes.status());
    data = std::move(*bytes);
  }
  auto policy = sched::api::latest::DecodePolicy(*data);
  if (!policy.ok()) return Wrap("invalid configuration: {}", policy.status());
  return std::optional<sched::api::Policy>(std::move(*policy));
}

base::Status Run(const options::SchedulerServer& s, std::stop_token stop) {
  const auto& c = s.CorvSchedulerConfiguration;
  // Comes before the scheduler is created, since CreateFromProvider is given no more than a
  // provider's name.
  sched::algorithmprovider::defaults::Register();

  // Everything that can fail comes before the port opens, so a failed run
  // never keeps it.
  auto cs = CreateClient(s);
  if (!cs.ok()) return Wrap("unable to create corv client: {}", cs.status());
  std::shared_ptr<client::corvane::Clientset> client = *cs;

  auto events = CreateRecorder(client, s);
  client::informers::SharedInformerFactory informers(client, Duration(0));
  auto pod_informer = sched::factory::NewPodInformer(client, Duration(0));
  std::shared_ptr<sched::factory::ConfigFactory> factory;
  auto scheduler = CreateScheduler(s, client, pod_informer, &informers, events.recorder, &factory);
  if (!scheduler.ok()) {
    // CreateScheduler sets the factory before anything in it can fail, so the pointer is valid
    // here even though there is no scheduler.
    factory->Stop();
    return Wrap("error creating scheduler: {}", scheduler.status());
  }

  std::unique_ptr<leaderelection::LeaderElector> elector;
  // Set when leading ends without a stop request; it decides between the error and OK at the end.
  std::atomic<bool> lost{false};
  // The caller's token can only be observed, not triggered, so a lost lease needs a source of its
  // own to end the informers.
  std::stop_source inner;
  std::stop_callback forward(stop, [&] { inner.request_stop(); });
  // If the stop has already been requested, the callback runs at once in this constructor. Being
  // declared after the factory, it is unregistered before the pointer it captures goes away.
  std::stop_callback stop_factory(inner.get_token(), [&] { factory->Stop(); });
  if (c.LeaderElection.LeaderElect) {
    // Zero-filled and passed with one byte less than its size, so the name ends in a null byte
    // even if it had to be cut to 255 characters.
    char host[256] = {0};
    if (::gethostname(host, sizeof(host) - 1) != 0) {
      factory->Stop();
      return base::ErrnoStatus(errno, "unable to get hostname");
    }
    auto lock = leaderelection::resourcelock::New(c.LeaderElection.ResourceLock, c.LockObjectNamespace,
                                                  c.LockObjectName, client, {host, events.recorder});
    if (!lock.ok()) {
      factory->Stop();
      return Wrap("error creating lock: {}", lock.status());
    }
    leaderelection::LeaderElectionConfig lc;
    lc.Lock = std::move(*lock);
    lc.LeaseDuration = Of(c.LeaderElection.LeaseDuration);
    lc.RenewDeadline = Of(c.LeaderElection.RenewDeadline);
    lc.RetryPeriod = Of(c.LeaderElection.RetryPeriod);
    // Blocks for as long as scheduling lasts. The captured locals are declared before the elector
    // and so outlive it.
    lc.Callbacks.OnStartedLeading = [&](std::stop_token leading) {
      // Scheduling stops with the lease.
      std::stop_callback end(leading, [&] { factory->Stop(); });
      if ((*scheduler)->Run()) (*scheduler)->Join();
    };
    lc.Callbacks.OnStoppedLeading = [&] {
      // After a requested stop, the end of leading is expected. In a lost lease the inner stop is
      // still unrequested, because Run requests it only after the elector has returned.
      if (!inner.stop_requested()) lost = true;
      factory->Stop();
    };
    auto e = leaderelection::LeaderElector::New(std::move(lc));
    if (!e.ok()) {
      factory->Stop();
      return e.status();
    }
    elector = std::move(*e);
  }

  auto serving = HTTPServing::Start(s);
  if (!serving.ok()) {
    factory->Stop();
    return serving.status();
  }
  base::LogInfo("scheduler serving on {}", (*serving)->Address());

  // Runs on its reflector and the shared delivery threads; as the thread
  // that ran it was joined, the return waits for the stop and its end.
  struct PodInformerRun {
    std::shared_ptr<client::tools::cache::SharedIndexInformer> informer;
    std::stop_token stop;
    bool started;
    // Destroyed before the HTTP server, which was declared earlier, so the port stays open until
    // the informer has ended. The wait needs a stop request on the token; without one it does not
    // return.
    ~PodInformerRun() {
      if (!started) return;
      machinery::util::wait::AwaitStop(stop);
      informer->Wait();
    }
  } pod_run{pod_informer, inner.get_token(), pod_informer->Start(inner.get_token()).ok()};
  (void)informers.Start(inner.get_token());
  (void)informers.WaitForCacheSync(inner.get_token());
  (void)client::tools::cache::WaitForNamedCacheSync("scheduler", inner.get_token(),
                                                   {[&] { return pod_informer->HasSynced(); }});

  // Without an elector scheduling starts right here, and its end gives OK. The return still waits
  // in pod_run's destructor for the stop.
  if (!elector) {
    if ((*scheduler)->Run()) (*scheduler)->Join();
    return base::OkStatus();
  }
  elector->Run(inner.get_token());
  // After a lost lease nobody else has requested this stop, and pod_run's destructor would wait
  // for it forever. After the caller's stop it changes nothing.
  inner.request_stop();
  (*scheduler)->Join();
  if (lost) return base::Unavailable("lost master");
  return base::OkStatus();
}

}  // namespace unicorv::plugin::cmd::corv_scheduler::app
