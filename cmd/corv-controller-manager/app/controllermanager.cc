/*
 * Runs a controller manager from start to stop: Run checks the options, builds the clients, sets
 * up the leader election if it is on, and opens the HTTP port. The work then goes to
 * RunControllers, either directly or from the elector's callback once the lease is held.
 * RunControllers turns the options into a ControllerContext, hands that to the start functions of
 * the table and starts the shared informers after them. Run's inner stop source joins two reasons
 * to end, the caller's stop and a failed start, so one token reaches the whole path.
 */
#include "cmd/corv-controller-manager/app/controllermanager.h"
#include "cmd/corv-controller-manager/app/core_controllers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "base/http/http.h"
#include "base/http/side_port.h"
#include "base/log.h"
#include "machinery/util/wait/wait.h"
#include "base/metrics/metrics.h"
#include "base/stop.h"
#include "client/tools/clientcmd/merged_client_builder.h"
#include "client/tools/leaderelection/leaderelection.h"
#include "client/tools/leaderelection/resourcelock/interface.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/uuid/uuid.h"
#include "client/corvane/events/event_sink.h"
#include "base/profiler/handlers.h"
#include "pkg/util/configz/configz.h"
#include "pkg/version/version.h"
#include "server/server/healthz/healthz.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

namespace http = ::unicorv::base::http;
namespace leaderelection = ::unicorv::client::tools::leaderelection;
using base::clock::Duration;

// The count is passed on unscaled, which holds only while the clock's Duration also counts
// nanoseconds: a LeaseDuration of 15 s arrives as 15000000000.
Duration Of(const pkg::apis::componentconfig::Duration& d) { return Duration(d.Duration.nanos); }

// The HTTP side: health, metrics, configuration; stopped (and its port
// released) when this goes.
class HTTPServing {
 public:
  static base::Result<std::unique_ptr<HTTPServing>> Start(const options::CMServer& s) {
    const auto& c = s.CorvControllerManagerConfiguration;
    auto self = std::unique_ptr<HTTPServing>(new HTTPServing());
    UNICORV_ASSIGN_OR_RETURN(auto* entry, self->configz_.New("componentconfig"));
    entry->Set(c);
    server::server::healthz::InstallHandler(self->mux_, {});
    self->configz_.InstallHandler(self->mux_);
    self->mux_.Handle("/metrics", [](http::ServerRequest&, http::ResponseWriter& w) {
      http::Response res{http::bh::status::ok, 11};
      res.set(http::bh::field::content_type, std::string(base::metrics::kTextContentType));
      res.body() = base::metrics::DefaultRegistry().TextExposition();
      (void)w.Send(std::move(res));
    });
    if (c.EnableProfiling) base::profiler::InstallOnLoopback(self->mux_, c.Address, c.EnableContentionProfiling);
    std::string host = c.Address.find(':') != std::string::npos ? "[" + c.Address + "]" : c.Address;
    // A port another program holds ends the process: restarted, the run
    // would find it held again, and the component would pass for ready
    // while it serves nothing.
    auto fd = http::Listen(fmt::format("{}:{}", host, c.Port));
    if (!fd.ok()) base::LogFatal("{}", fd.status().message());
    // Stored before the server is built, so that a failure in the steps below returns through the
    // destructor, which closes the descriptor.
    self->fd_ = *fd;
    UNICORV_ASSIGN_OR_RETURN(self->server_, http::Server::New(http::WithSidePortBodies(self->mux_.AsHandler()), http::SidePortOptions()));
    // Accepted on the server's event loops; the destructor's stop waits.
    UNICORV_RETURN_IF_ERROR(self->server_->StartServing(self->fd_, [](base::Status st) {
      if (!st.ok()) base::LogError("{}", st.message());
    }));
    return self;
  }
  ~HTTPServing() {
    // The server stops before its listening descriptor is closed; the other way round its loops
    // could still be using a number the system has already given to another file. A Start that
    // failed early leaves server_ null and fd_ at -1, hence both tests.
    if (server_) (void)server_->Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  // Read from the socket rather than the options, since with Port 0 the system picks the port.
  std::string Address() const { return http::LocalAddress(fd_); }

 private:
  HTTPServing() = default;
  pkg::util::configz::Registry configz_;
  http::Mux mux_;
  int fd_ = -1;
  std::unique_ptr<http::Server> server_;
};

// The lease identity: the host name plus a unique id.
base::Result<std::string> Identity() {
  // One byte more than gethostname may fill: a name cut at 255 characters still ends in the zero
  // written here.
  char host[256] = {0};
  if (::gethostname(host, sizeof(host) - 1) != 0) return base::ErrnoStatus(errno, "gethostname");
  return std::string(host) + "_" + machinery::util::uuid::NewUUID();
}

Duration JitteredStart(Duration d) {
  // An interval of zero, the default, or below means no pause at all, so nothing is drawn for it.
  if (d <= Duration(0)) return Duration(0);
  return machinery::util::wait::Jitter(d, 1.0);
}

// Builds the context, starts the controllers and the informers, and waits
// for `stop`. `own` is the controller manager's own clientset: the
// per-controller service accounts and their token reviews go through it.
Error RunControllers(const options::CMServer& s, std::shared_ptr<const pkg::controller::ControllerClientBuilder> root,
                     std::shared_ptr<client::corvane::Clientset> own, std::stop_token stop) {
  auto controllers = ControllersClientBuilder(s, root, std::move(own));
  if (!controllers.ok()) return Error(controllers.status());
  auto built = CreateControllerContext(s, root, *controllers, stop);
  if (!built.ok()) {
    return Error(base::Status(built.status().code(), "error building controller context: " + built.status().message()));
  }
  ControllerContext& ctx = *built;
  Error err = StartControllers(ctx, NewControllerInitializers());
  if (err) {
    ctx.Running->JoinAll();
    return Error(base::Status(base::Code::kUnknown, "error starting controllers: " + err.Text()));
  }
  // StartControllers also returns no error when a stop cut it short, so the stop is asked about
  // again here. The informers come after the start functions, which are the ones that take what
  // they need from the factory.
  if (!stop.stop_requested()) (void)ctx.InformerFactory->Start(stop);
  // A wait that in practice only `stop` ends. A hundred years is about 3.15e18 ns, which still
  // fits a signed 64-bit count; a much larger figure would overflow.
  base::SleepFor(stop, std::chrono::hours(24 * 365 * 100));
  ctx.Running->JoinAll();
  return {};
}

}  // namespace

// One set for the whole process, returned by reference: Run takes begin() and end() from two
// separate calls, which is a valid range only because both calls name the same object.
const std::set<std::string>& ControllersDisabledByDefault() {
  static const std::set<std::string> s{"bootstrapsigner", "tokencleaner"};
  return s;
}

std::vector<std::string> KnownControllers() {
  std::vector<std::string> out;
  for (const auto& [name, f] : NewControllerInitializers()) out.push_back(name);
  // The token controller is not in the table, since StartControllers starts it on its own ahead of
  // the rest, but users may still name it in the options. Appending it breaks the map's order, so
  // the sort has to follow.
  out.push_back("serviceaccount-token");
  std::sort(out.begin(), out.end());
  return out;
}

bool IsControllerEnabled(const std::string& name, const std::set<std::string>& disabled_by_default,
                         const std::vector<std::string>& controllers) {
  bool star = false;
  for (const auto& c : controllers) {
    if (c == name) return true;
    if (c == "-" + name) return false;
    // Only noted, not returned, because an explicit entry further on must still win: with {"*",
    // "-node"} the name "node" passes the star and is then refused by the second entry.
    if (c == "*") star = true;
  }
  if (!star) return false;
  return disabled_by_default.count(name) == 0;
}

base::Result<ResourceSet> GetAvailableResources(const pkg::controller::ControllerClientBuilder& builder,
                                                std::stop_token stop, base::clock::Clock& clk) {
  constexpr Duration kInterval = std::chrono::seconds(1);
  const auto start = clk.Now();
  const auto limit = start + std::chrono::seconds(10);
  std::shared_ptr<client::corvane::Clientset> healthy;
  while (!healthy) {
    // A client that cannot be built is handled like a failed health check: logged, then tried
    // again until the limit.
    if (auto cs = builder.Client("controller-discovery"); !cs.ok()) {
      base::LogError("Failed to get api versions from server: {}", cs.status().message());
    } else if ((*cs)->Discovery()->RESTClient()->Get().AbsPath({"/healthz"}).Do().StatusCode() != 200) {
      base::LogError("Server isn't healthy yet.  Waiting a little while.");
    } else {
      healthy = *cs;
      break;
    }
    // Read after the try, so the time a slow request took counts against the limit. The limit is
    // tested here and not before the try, which is what allows one last try at the limit itself.
    const auto now = clk.Now();
    if (now >= limit) {
      return base::DeadlineExceeded("failed to get api versions from server: timed out waiting for the condition");
    }
    // The next whole second from the first try, or the limit.
    const auto next = std::min(limit, start + ((now - start) / kInterval + 1) * kInterval);
    if (!clk.Sleep(next - now, stop)) return base::Status(base::Code::kCancelled, "stopped");
  }
  auto [lists, err] = healthy->Discovery()->ServerResources();
  // An error may come together with lists, when some groups answered and others did not. It is
  // reported and the groups that did answer are used; only an empty result fails the call.
  if (err) {
    machinery::util::runtime::HandleError(
        base::Status(base::Code::kUnknown, "unable to get all supported resources from server: " + err.Text()));
  }
  if (lists.empty()) return base::Unavailable("unable to get any supported resources from server");
  ResourceSet out;
  for (const auto& list : lists) {
    // "apps/v1beta1" splits into group "apps" and version "v1beta1", while the core "v1" has the
    // empty group. A version that does not parse fails the whole call, not just its list.
    UNICORV_ASSIGN_OR_RETURN(auto gv, machinery::runtime::schema::ParseGroupVersion(list.GroupVersion));
    for (const auto& r : list.APIResources) out.insert({gv.Group, gv.Version, r.Name});
  }
  return out;
}

base::Result<std::shared_ptr<const pkg::controller::ControllerClientBuilder>> ControllersClientBuilder(
    const options::CMServer& s, std::shared_ptr<const pkg::controller::ControllerClientBuilder> root,
    std::shared_ptr<client::corvane::Clientset> own) {
  const auto& c = s.CorvControllerManagerConfiguration;
  // Without a key no token controller runs, so no account would ever get
  // a token: the controllers keep the root builder.
  if (!c.UseServiceAccountCredentials || c.ServiceAccountKeyFile.empty()) return root;
  // Each controller then acts as a service account of its own name.
  UNICORV_ASSIGN_OR_RETURN(auto base, root->Config("controller-credentials"));
  return std::shared_ptr<const pkg::controller::ControllerClientBuilder>(
      std::make_shared<const pkg::controller::SAControllerClientBuilder>(
          std::move(base), pkg::controller::NewServiceAccountCredentialsAPI(std::move(own)), "corv-system"));
}

base::Result<ControllerContext> CreateControllerContext(
    const options::CMServer& s, std::shared_ptr<const pkg::controller::ControllerClientBuilder> root,
    std::shared_ptr<const pkg::controller::ControllerClientBuilder> controllers, std::stop_token stop) {
  UNICORV_ASSIGN_OR_RETURN(auto shared, root->Client("shared-informers"));
  ControllerContext ctx;
  ctx.ClientBuilder = std::move(controllers);
  ctx.RootClientBuilder = root;
  // The period is drawn once here, so the whole factory shares one value.
  ctx.InformerFactory = client::informers::NewSharedInformerFactory(shared, ResyncPeriod(s)());
  ctx.Options = s;
  ctx.Stop = stop;
  ctx.Running = std::make_shared<RunningControllers>();
  // Can block for the full wait on an unhealthy server. It comes before the cloud provider is
  // built, so a server that never answers leaves no provider behind.
  UNICORV_ASSIGN_OR_RETURN(auto resources, GetAvailableResources(*root, stop));
  ctx.AvailableResources = std::make_shared<const ResourceSet>(std::move(resources));
  const auto& c = s.CorvControllerManagerConfiguration;
  auto cloud = pkg::cloudprovider::InitCloudProvider(c.CloudProvider, c.CloudConfigFile);
  // Success with a null pointer is a valid outcome: it means that no provider was named, and
  // ctx.Cloud then stays null.
  if (!cloud.ok()) {
    return base::Status(cloud.status().code(), "cloud provider could not be initialized: " + cloud.status().message());
  }
  // The contract takes a mutable builder; providers only ask it for clients,
  // and the context keeps the builder as long as the provider.
  if (*cloud) (*cloud)->Initialize(const_cast<pkg::controller::ControllerClientBuilder*>(root.get()));
  ctx.Cloud = std::move(*cloud);
  return ctx;
}

Error StartControllers(const ControllerContext& ctx, const std::map<std::string, InitFunc>& table) {
  // `started` is not looked at: a token controller that is switched off or has no key does not
  // hold back the table, but an error does.
  if (auto [started, err] = StartServiceAccountTokenController(ctx); err) return err;
  for (const auto& [name, start] : table) {
    if (!ctx.IsControllerEnabled(name)) {
      base::LogWarning("\"{}\" is disabled", name);
      continue;
    }
    // The pause comes before each enabled controller, the first included; disabled ones cost no
    // time. A stop during it ends the loop without an error, so the caller cannot tell a cut-short
    // start from a full one by the result.
    if (!base::SleepFor(ctx.Stop, JitteredStart(Of(ctx.Options.CorvControllerManagerConfiguration.ControllerStartInterval)))) {
      return {};
    }
    UNICORV_V(1)("Starting \"{}\"", name);
    auto [started, err] = start(ctx);
    // Tested before `started`, since a start function can return true together with an error.
    if (err) {
      base::LogError("Error starting \"{}\"", name);
      return err;
    }
    if (!started) {
      base::LogWarning("Skipping \"{}\"", name);
    } else {
      base::LogInfo("Started \"{}\"", name);
    }
  }
  return {};
}

base::Status Run(const options::CMServer& s, std::stop_token stop) {
  const auto& c = s.CorvControllerManagerConfiguration;
  base::LogInfo("Version: {}", pkg::version::Get().Fields());
  if (auto err = options::Validate(s, KnownControllers(), {ControllersDisabledByDefault().begin(),
                                                           ControllersDisabledByDefault().end()})) {
    return err.ToStatus();
  }
  // Everything that can fail comes before the port opens, so a failed run
  // never keeps it.
  UNICORV_ASSIGN_OR_RETURN(auto config, client::tools::clientcmd::BuildConfigFromFlags(s.Master, s.Corvconfig));
  config.ContentType = c.ContentType;
  config.QPS = c.CorvAPIQPS;
  config.Burst = c.CorvAPIBurst;
  // Copied before the election's user agent is added below, so the two clients keep agents of
  // their own.
  client::rest::Config own = config;
  client::rest::AddUserAgent(own, "controller-manager");
  auto built = client::corvane::Clientset::NewForConfig(own);
  if (!built.ok()) {
    return base::Status(built.status().code(), "Invalid API configuration: " + built.status().message());
  }
  auto client = *std::move(built);
  client::rest::AddUserAgent(config, "leader-election");
  UNICORV_ASSIGN_OR_RETURN(auto election_client, client::corvane::Clientset::NewForConfig(config));
  auto root = std::make_shared<const pkg::controller::SimpleControllerClientBuilder>(config);

  std::unique_ptr<leaderelection::LeaderElector> elector;
  ::unicorv::client::corvane::events::EventRecording events;
  // Ended by the caller's stop through `forward`, or by a failed start in the callback below. A
  // stop requested before this point is passed on at once, as a stop_callback runs immediately in
  // that case.
  std::stop_source inner;
  std::stop_callback forward(stop, [&] { inner.request_stop(); });
  base::Mutex mu;
  Error run_err;
  std::atomic<bool> lost{false};
  if (c.LeaderElection.LeaderElect) {
    UNICORV_ASSIGN_OR_RETURN(auto id, Identity());
    events = ::unicorv::client::corvane::events::NewEventRecording(client, "controller-manager");
    auto lock = leaderelection::resourcelock::New(c.LeaderElection.ResourceLock, "corv-system",
                                                  "corv-controller-manager", election_client, {id, events.recorder});
    if (!lock.ok()) return base::Status(lock.status().code(), "error creating lock: " + lock.status().message());
    leaderelection::LeaderElectionConfig lc;
    lc.Lock = *std::move(lock);
    lc.LeaseDuration = Of(c.LeaderElection.LeaseDuration);
    lc.RenewDeadline = Of(c.LeaderElection.RenewDeadline);
    lc.RetryPeriod = Of(c.LeaderElection.RetryPeriod);
    lc.Callbacks.OnStartedLeading = [&, root](std::stop_token leading) {
      Error err = RunControllers(s, root, client, leading);
      if (err) {
        base::MutexLock l(mu);
        // Stored before the stop is requested, so that OnStoppedLeading finds the stop already set
        // and does not count the failure as a lost lease.
        run_err = err;
        inner.request_stop();
      }
    };
    lc.Callbacks.OnStoppedLeading = [&] {
      // Leading that ends with no stop requested can only mean the lease went; after a stop it is
      // the expected end.
      if (!inner.stop_requested()) lost = true;
    };
    UNICORV_ASSIGN_OR_RETURN(elector, leaderelection::LeaderElector::New(std::move(lc)));
  }

  // Opened before the lease is held, so a copy that is still waiting to lead answers health checks
  // too. `serving` is a local, and its destructor releases the port on the returns below.
  UNICORV_ASSIGN_OR_RETURN(auto serving, HTTPServing::Start(s));
  base::LogInfo("controller manager serving on {}", serving->Address());
  if (!elector) {
    // Without an election the controllers run on the calling thread, and this call blocks until
    // the stop or a failed start.
    Error err = RunControllers(s, root, client, inner.get_token());
    return err.ToStatus();
  }
  elector->Run(inner.get_token());
  if (lost) return base::Unavailable("leaderelection lost");
  base::MutexLock l(mu);
  return run_err.ToStatus();
}

}  // namespace unicorv::cmd::corv_controller_manager::app
