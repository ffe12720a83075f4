#include "cmd/corv-controller-manager/app/core_controllers.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/tls/pem.h"
#include "cmd/corv-controller-manager/app/node_lifecycle.h"
#include "pkg/controller/bootstrap/bootstrapsigner.h"
#include "pkg/controller/bootstrap/tokencleaner.h"
#include "pkg/controller/certificates/approver/sarapprove.h"
#include "pkg/controller/certificates/signer/signer.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/endpoint/endpoints_controller.h"
#include "client/corvane/events/event_sink.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/route/routecontroller.h"
#include "pkg/controller/service/servicecontroller.h"
#include "pkg/controller/serviceaccount/serviceaccounts_controller.h"
#include "pkg/controller/serviceaccount/tokens_controller.h"
#include "pkg/serviceaccount/jwt.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

base::clock::Duration Of(const pkg::apis::componentconfig::Duration& d) {
  return std::chrono::nanoseconds(d.Duration.nanos);
}

template <typename C>
void RunController(const ControllerContext& ctx, std::shared_ptr<C> c, int workers) {
  LaunchController(*ctx.Running, c, workers, ctx.Stop);
}

std::pair<bool, Error> StartEndpointController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("endpoint-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::endpoint::NewEndpointController(*ctx.InformerFactory, *client);
  RunController(ctx, c, ctx.Options.CorvControllerManagerConfiguration.ConcurrentEndpointSyncs);
  return {true, {}};
}

std::pair<bool, Error> StartServiceAccountController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("service-account-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::serviceaccount::NewServiceAccountsController(
      *ctx.InformerFactory, *client, pkg::controller::serviceaccount::DefaultServiceAccountsControllerOptions());
  RunController(ctx, c, 1);
  return {true, {}};
}

const GroupVersionResource kCSRs{"certificates.cvz.internal", "v1beta1", "certificatesigningrequests"};

std::pair<bool, Error> StartCSRApprovingController(const ControllerContext& ctx) {
  if (!ctx.Serves(kCSRs)) return {false, {}};
  auto client = ctx.ClientBuilder->Client("certificate-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::certificates::approver::NewCSRApprovingController(*ctx.InformerFactory, *client);
  RunController(ctx, c, 1);
  return {true, {}};
}

std::pair<bool, Error> StartCSRSigningController(const ControllerContext& ctx) {
  const auto& o = ctx.Options.CorvControllerManagerConfiguration;
  if (!ctx.Serves(kCSRs) || o.ClusterSigningCertFile.empty() || o.ClusterSigningKeyFile.empty()) return {false, {}};
  auto client = ctx.ClientBuilder->Client("certificate-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::certificates::signer::NewCSRSigningController(
      *ctx.InformerFactory, *client, o.ClusterSigningCertFile, o.ClusterSigningKeyFile,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(o.ClusterSigningDuration.Duration.nanos)));
  if (!c.ok()) {
    base::LogError("Failed to start certificate controller: {}", c.status().message());
    return {false, {}};
  }
  RunController(ctx, *c, 1);
  return {true, {}};
}

std::pair<bool, Error> StartBootstrapSignerController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("bootstrap-signer");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::bootstrap::BootstrapSigner::New(*client, pkg::controller::bootstrap::DefaultBootstrapSignerOptions());
  ctx.Running->Go(c, [c, stop = ctx.Stop] { c->Run(stop); });
  return {true, {}};
}

std::pair<bool, Error> StartTokenCleanerController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("token-cleaner");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::bootstrap::TokenCleaner::New(*client, pkg::controller::bootstrap::DefaultTokenCleanerOptions());
  ctx.Running->Go(c, [c, stop = ctx.Stop] { c->Run(stop); });
  return {true, {}};
}

std::pair<bool, Error> StartServiceController(const ControllerContext& ctx) {
  const auto& o = ctx.Options.CorvControllerManagerConfiguration;
  auto client = ctx.ClientBuilder->Client("service-controller");
  if (!client.ok()) return {true, Error(client.status())};
  // Registered before the provider is checked, so the gauge is there whether
  // or not a cloud lets the controller run.
  pkg::controller::RegisterRateLimiterMetric("service_controller", client->get());
  const auto& cloud = ctx.Cloud;
  auto events = std::make_shared<::unicorv::client::corvane::events::EventRecording>(
      ::unicorv::client::corvane::events::NewEventRecording(*client, "service-controller"));
  auto svcs = ctx.InformerFactory->Core().V1().Services();
  auto nodes = ctx.InformerFactory->Core().V1().Nodes();
  auto c = pkg::controller::service::ServiceController::New(
      svcs.Informer(), svcs.Lister(), nodes.Informer(), nodes.Lister(), o.ClusterName,
      {cloud.get(), pkg::controller::service::NewServiceStatusWriter(*client), events->recorder, nullptr});
  if (!c.ok()) {
    base::LogError("Failed to start service controller: {}", c.status().message());
    return {false, {}};
  }
  auto keep = std::make_shared<std::tuple<std::shared_ptr<pkg::cloudprovider::Interface>,
                                          std::shared_ptr<::unicorv::client::corvane::events::EventRecording>,
                                          std::shared_ptr<pkg::controller::service::ServiceController>>>(cloud, events, *c);
  ctx.Running->Started(keep, [started = (*c)->Start(ctx.Stop, o.ConcurrentServiceSyncs)] { started->Wait(); });
  return {true, {}};
}

std::pair<bool, Error> StartRouteController(const ControllerContext& ctx) {
  const auto& o = ctx.Options.CorvControllerManagerConfiguration;
  const auto range = ParseRangeOption(o.ClusterCIDR, "cluster");
  if (!o.AllocateNodeCIDRs || !o.ConfigureCloudRoutes) {
    base::LogInfo("Will not configure cloud provider routes for allocate-node-cidrs: {}, configure-cloud-routes: {}.",
                  o.AllocateNodeCIDRs, o.ConfigureCloudRoutes);
    return {false, {}};
  }
  const auto& cloud = ctx.Cloud;
  if (!cloud) {
    base::LogWarning("configure-cloud-routes is set, but no cloud provider specified. Will not configure cloud "
                     "provider routes.");
    return {false, {}};
  }
  pkg::cloudprovider::Routes* routes = cloud->GetRoutes();
  if (routes == nullptr) {
    base::LogWarning("configure-cloud-routes is set, but cloud provider does not support routes. Will not configure "
                     "cloud provider routes.");
    return {false, {}};
  }
  auto client = ctx.ClientBuilder->Client("route-controller");
  if (!client.ok()) return {true, Error(client.status())};
  pkg::controller::RegisterRateLimiterMetric("route_controller", client->get());
  auto nodes = ctx.InformerFactory->Core().V1().Nodes();
  auto c = std::make_shared<pkg::controller::route::RouteController>(
      routes, pkg::controller::route::NewNodesClient(*client), nodes.Informer(), nodes.Lister(), o.ClusterName, range);
  auto keep = std::make_shared<std::pair<std::shared_ptr<pkg::cloudprovider::Interface>,
                                         std::shared_ptr<pkg::controller::route::RouteController>>>(cloud, c);
  ctx.Running->Go(keep, [c, period = Of(o.RouteReconciliationPeriod), stop = ctx.Stop] { c->Run(stop, period); });
  return {true, {}};
}

Error Failed(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

}  // namespace

std::pair<bool, Error> StartServiceAccountTokenController(const ControllerContext& ctx) {
  if (!ctx.IsControllerEnabled("serviceaccount-token")) {
    base::LogWarning("\"serviceaccount-token\" is disabled");
    return {false, {}};
  }
  if (ctx.Options.CorvControllerManagerConfiguration.ServiceAccountKeyFile.empty()) {
    base::LogWarning("\"serviceaccount-token\" is disabled because there is no private key");
    return {false, {}};
  }
  const auto& c = ctx.Options.CorvControllerManagerConfiguration;
  auto key = pkg::serviceaccount::ReadPrivateKey(c.ServiceAccountKeyFile);
  if (!key.ok()) {
    return {true, Failed(fmt::format("error reading key for service account token controller: {}",
                                     key.status().message()))};
  }
  // The root builder is the plain one whatever the per-controller choice.
  auto config = ctx.RootClientBuilder->Config("tokens-controller");
  if (!config.ok()) return {true, Error(config.status())};
  std::string root_ca = config->CAData;
  if (root_ca.empty() && !config->CAFile.empty()) {
    if (auto data = base::ReadFile(config->CAFile); data.ok()) root_ca = *data;
  }
  if (!c.RootCAFile.empty()) {
    auto data = base::ReadFile(c.RootCAFile);
    if (!data.ok()) {
      return {true, Failed(fmt::format("error reading root-ca-file at {}: {}", c.RootCAFile, data.status().message()))};
    }
    auto certs = base::tls::ParseCertsPEM(*data);
    if (!certs.ok() || certs->empty()) {
      return {true, Failed(fmt::format("error parsing root-ca-file at {}: {}", c.RootCAFile,
                                       certs.ok() ? "data does not contain any valid RSA or ECDSA certificates"
                                                  : certs.status().message()))};
    }
    root_ca = std::move(*data);
  }
  auto client = ctx.RootClientBuilder->Client("tokens-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto generator = pkg::serviceaccount::NewJWTTokenGenerator(std::move(*key));
  if (!generator.ok()) {
    return {true, Failed(fmt::format("error reading key for service account token controller: {}",
                                     generator.status().message()))};
  }
  pkg::controller::serviceaccount::TokensControllerOptions o;
  o.TokenGenerator = *generator;
  o.RootCA = std::move(root_ca);
  auto tc = pkg::controller::serviceaccount::NewTokensController(*ctx.InformerFactory, *client, std::move(o));
  RunController(ctx, tc, c.ConcurrentSATokenSyncs);
  (void)ctx.InformerFactory->Start(ctx.Stop);
  return {true, {}};
}

void AddCoreControllers(std::map<std::string, InitFunc>* t) {
  (*t)["endpoint"] = StartEndpointController;
  (*t)["serviceaccount"] = StartServiceAccountController;
  (*t)["csrapproving"] = StartCSRApprovingController;
  (*t)["csrsigning"] = StartCSRSigningController;
  (*t)["bootstrapsigner"] = StartBootstrapSignerController;
  (*t)["service"] = StartServiceController;
  (*t)["route"] = StartRouteController;
  (*t)["tokencleaner"] = StartTokenCleanerController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
