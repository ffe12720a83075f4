/*
 * Registers start functions for the daemon set, disruption budget and horizontal pod autoscaler
 * controllers, which read from the shared informer factory. Each start function asks whether the
 * API server serves its resource, builds clients under the controller's own name, makes the
 * controller and hands it to ctx.Running along with the stop signal. In the returned pair, false
 * with no error means the controller was skipped; true means it was attempted, and the error then
 * says whether that failed. The autoscaler has two sources of metrics, chosen by an option, which
 * meet in one helper that builds the controller itself.
 */
#include "cmd/corv-controller-manager/app/daemon_disruption_autoscaler.h"

#include "base/log.h"
#include "pkg/controller/daemon/daemon_controller.h"
#include "pkg/controller/disruption/disruption.h"
#include "pkg/controller/podautoscaler/horizontal.h"
#include "pkg/controller/podautoscaler/metrics/metrics_client.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

std::pair<bool, Error> StartDaemonSetController(const ControllerContext& ctx) {
  // Asked before a client is built, so a server without daemon sets gives a skipped start and not
  // a failed one.
  if (!ctx.Serves({"extensions", "v1beta1", "daemonsets"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("daemon-set-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::daemon::NewDaemonSetsController(*ctx.InformerFactory, *client);
  int workers = ctx.Options.CorvControllerManagerConfiguration.ConcurrentDaemonSetSyncs;
  LaunchController(*ctx.Running, c, workers, ctx.Stop);
  return {true, {}};
}

std::pair<bool, Error> StartDisruptionController(const ControllerContext& ctx) {
  if (!ctx.Serves({"policy", "v1beta1", "poddisruptionbudgets"})) {
    base::LogInfo("Refusing to start disruption because resource \"poddisruptionbudgets\" in group "
                  "\"policy/v1beta1\" is not available.");
    return {false, {}};
  }
  auto client = ctx.ClientBuilder->Client("disruption-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::disruption::NewDisruptionController(*ctx.InformerFactory, *client);
  // Start is called in the capture's initializer, so it runs here on the calling thread before
  // Started is entered, and the lambda only waits for the result. Moving the call into the
  // lambda's body would put off the start until that body runs.
  ctx.Running->Started(c, [started = c->Start(ctx.Stop)] { started->Wait(); });
  return {true, {}};
}

namespace hpa = pkg::controller::podautoscaler;
// One name for both metrics paths and for the controller's own client, so ClientBuilder is asked
// for the same identity whichever path is taken.
constexpr const char* kHPAClient = "horizontal-pod-autoscaler";

// The controller over `metrics`, run until the stop signal; `client` is
// the controller's own API client when the caller built it already (one
// client serves the metrics and the controller), else it is built here.
std::pair<bool, Error> StartHPAControllerWithMetricsClient(const ControllerContext& ctx,
                                                           std::shared_ptr<hpa::metrics::MetricsClient> metrics,
                                                           std::shared_ptr<client::corvane::Clientset> built = nullptr) {
  // The client passed in is wrapped in a Result so that both origins go through the one check
  // below. ClientBuilder is called only when `built` is null.
  auto client = built ? base::Result<std::shared_ptr<client::corvane::Clientset>>(std::move(built))
                      : ctx.ClientBuilder->Client(kHPAClient);
  if (!client.ok()) return {true, Error(client.status())};
  const auto& o = ctx.Options.CorvControllerManagerConfiguration;
  hpa::HorizontalController::Deps deps;
  deps.scales = hpa::NewScaleClient(*client);
  deps.autoscalers = hpa::NewAutoscalerClient(*client);
  // `metrics` is given away here and must not be used further down.
  deps.calculator = std::make_shared<hpa::ReplicaCalculator>(std::move(metrics), hpa::NewPodLister(*client));
  deps.events_client = *client;
  hpa::Windows windows;
  // The options carry nanosecond counts, so the three values pass over without rounding.
  // NewCMServer sets them to 30 seconds, 3 minutes and 5 minutes.
  windows.resync = std::chrono::nanoseconds(o.HorizontalPodAutoscalerSyncPeriod.Duration.nanos);
  windows.upscale_forbidden = std::chrono::nanoseconds(o.HorizontalPodAutoscalerUpscaleForbiddenWindow.Duration.nanos);
  windows.downscale_forbidden = std::chrono::nanoseconds(o.HorizontalPodAutoscalerDownscaleForbiddenWindow.Duration.nanos);
  auto informer = ctx.InformerFactory->Autoscaling().V1().HorizontalPodAutoscalers();
  auto c = hpa::HorizontalController::New(std::move(deps), informer.Informer(), informer.Lister(), windows);
  ctx.Running->Started(c, [started = c->Start(ctx.Stop)] { started->Wait(); });
  return {true, {}};
}

// Resource metrics from the resource metrics API, custom metrics from the
// custom metrics API.
std::pair<bool, Error> StartHPAControllerWithRESTClient(const ControllerContext& ctx) {
  // A client that cannot be built fails this start, never the process.
  auto config = ctx.ClientBuilder->Config(kHPAClient);
  if (!config.ok()) return {true, Error(config.status())};
  // Both metrics clients come from the one config, and a failure of either ends the start before
  // any controller exists.
  auto resource = ::unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1::NewForConfig(*config);
  if (!resource.ok()) return {true, Error(resource.status())};
  auto custom = ::unicorv::metrics::pkg::client::custom_metrics::NewForConfig(*config);
  if (!custom.ok()) return {true, Error(custom.status())};
  // No client is passed on here, so the helper builds one for the controller itself.
  return StartHPAControllerWithMetricsClient(ctx, hpa::metrics::NewRESTMetricsClient(*resource, *custom));
}

// Metrics from the monitoring service, through the API server's service
// proxy.
std::pair<bool, Error> StartHPAControllerWithLegacyClient(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client(kHPAClient);
  if (!client.ok()) return {true, Error(client.status())};
  return StartHPAControllerWithMetricsClient(
      ctx, hpa::metrics::NewGaugeryMetricsClient(*client, "corv-system", "http", "gaugery", ""), *client);
}

std::pair<bool, Error> StartHPAController(const ControllerContext& ctx) {
  if (!ctx.Serves({"autoscaling", "v1", "horizontalpodautoscalers"})) return {false, {}};
  // The option decides only where the metrics come from. Both branches end in
  // StartHPAControllerWithMetricsClient, so the windows, informer and launch are the same for
  // either.
  if (ctx.Options.CorvControllerManagerConfiguration.HorizontalPodAutoscalerUseRESTClients) {
    return StartHPAControllerWithRESTClient(ctx);
  }
  return StartHPAControllerWithLegacyClient(ctx);
}

}  // namespace

// `t` must not be null. An entry already in the table under one of these names is replaced, and no
// controller is started until the stored function is called.
void AddDaemonDisruptionAutoscalerControllers(std::map<std::string, InitFunc>* t) {
  (*t)["daemonset"] = StartDaemonSetController;
  (*t)["disruption"] = StartDisruptionController;
  (*t)["horizontalpodautoscaling"] = StartHPAController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
