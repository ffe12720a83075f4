#include "pkg/unicorv/apiserver.h"

#include <atomic>

#include "cmd/corv-apiserver/app/install.h"
#include "cmd/corv-apiserver/app/server.h"
#include "pkg/unicorv/health_check.h"

namespace unicorv::pkg::unicorv {

namespace app = ::unicorv::cmd::corv_apiserver::app;

app::options::ServerRunOptions APIServerOptions(const UnicorvServer& s, const std::vector<std::string>& store_urls) {
  app::InstallAllGroups();  // the storage versions name every group
  auto o = app::options::NewServerRunOptions();
  o.SecureServing.BindAddress = s.APIServerAddress;
  o.SecureServing.BindPort = s.APIServerPort;
  o.InsecureServing.BindPort = 0;
  CertPaths certs = s.Certs();
  if (!o.Authentication.ClientCert) o.Authentication.ClientCert.emplace();
  o.Authentication.ClientCert->ClientCA = certs.CAPublicKeyCertPath();
  o.SecureServing.ServerCert.CertKey.CertFile = certs.PublicKeyCertPath();
  o.SecureServing.ServerCert.CertKey.KeyFile = certs.PrivateKeyCertPath();
  // Node agents must prove themselves with a certificate of the cluster's
  // authority (never an unchecked peer); the API server shows its own pair.
  o.CorvletConfig.CAFile = certs.CAPublicKeyCertPath();
  o.CorvletConfig.CertFile = certs.PublicKeyCertPath();
  o.CorvletConfig.KeyFile = certs.PrivateKeyCertPath();
  o.Admission.PluginNames = {"NamespaceLifecycle", "LimitRanger", "ServiceAccount", "DefaultStorageClass",
                             "ResourceQuota"};
  o.Hoard.StorageConfig.ServerList = store_urls;
  // The store opens only to certificates of its own authority.
  o.Hoard.StorageConfig.CertFile = certs.StoreAPIServerClient().cert;
  o.Hoard.StorageConfig.KeyFile = certs.StoreAPIServerClient().key;
  o.Hoard.StorageConfig.CAFile = certs.StoreCA().cert;
  o.Hoard.StorageConfig.Type = "hoard3";
  o.ServiceClusterIPRange = s.ServiceClusterIPRange;
  o.Hoard.EnableWatchCache = true;
  o.Features = {.EnableProfiling = true, .EnableContentionProfiling = false, .EnableSwaggerUI = false};
  o.GenericServerRunOptions.MinRequestTimeout = 1800;
  o.AllowPrivileged = true;
  o.APIEnablement.RuntimeConfig = {s.RuntimeConfig.begin(), s.RuntimeConfig.end()};
  SetExtraConfigForComponent(s.ExtraConfig, "apiserver", &o);
  return o;
}

std::unique_ptr<Server> NewAPIServer(const UnicorvServer& s, const std::vector<std::string>& store_urls,
                                     std::ostream& out) {
  // Each run starts from the same record; Run works on its own copy.
  auto options = std::make_shared<const app::options::ServerRunOptions>(APIServerOptions(s, store_urls));
  HealthCheckTarget target;
  target.port = s.APIServerPort;
  target.certs = s.Certs();
  auto said = std::make_shared<std::atomic<bool>>(false);
  return std::make_unique<SimpleServer>(
      "apiserver", std::chrono::milliseconds(200),
      [options, said, &out](std::stop_token stop) {
        // Without an advertise address the server takes the address of the
        // default route's interface: a host without a default route fails
        // every run alike, so the way out is said once, in the launcher's terms.
        auto run = options->GenericServerRunOptions;
        if (base::Status s = run.DefaultAdvertiseAddress(&options->SecureServing); !s.ok()) {
          if (!said->exchange(true)) WriteLine(out, kNoAdvertiseAddressHint);
          return s;
        }
        return app::Run(*options, stop);
      },
      HealthCheckFor(target), out);
}

}  // namespace unicorv::pkg::unicorv
