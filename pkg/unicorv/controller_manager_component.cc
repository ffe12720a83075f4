/*
 * Builds the controller manager's options in layers (stock defaults, then fixed single-node values
 * and file paths, then the user's entries) and wraps them in a supervised server that runs the
 * manager with the result.
 */
#include "pkg/unicorv/controller_manager_component.h"

#include "cmd/corv-controller-manager/app/controllermanager.h"

namespace unicorv::pkg::unicorv {

namespace cm = ::unicorv::cmd::corv_controller_manager::app;

cm::options::CMServer ControllerManagerOptions(const ControllerManagerSettings& settings,
                                               const ExtraOptionSlice& extra) {
  cm::options::CMServer s = cm::options::NewCMServer();
  auto& c = s.CorvControllerManagerConfiguration;
  s.Corvconfig = settings.corvconfig;
  c.DeletingPodsQps = 0.1f;
  c.DeletingPodsBurst = 10;
  c.NodeEvictionRate = 0.1f;
  // Served only while the HTTP server binds loopback (its default): the
  // endpoints have no access control of their own.
  c.EnableProfiling = true;
  c.VolumeConfiguration.EnableHostPathProvisioning = true;
  c.VolumeConfiguration.EnableDynamicProvisioning = true;
  c.ServiceAccountKeyFile = settings.service_account_key_file;
  c.RootCAFile = settings.root_ca_file;
  // An empty path leaves the default from NewCMServer in place. Each file is tested separately, so
  // giving only one pairs it with the other's default.
  if (!settings.cluster_signing_cert_file.empty()) c.ClusterSigningCertFile = settings.cluster_signing_cert_file;
  if (!settings.cluster_signing_key_file.empty()) c.ClusterSigningKeyFile = settings.cluster_signing_key_file;
  // Has to come after the assignments above: an entry such as
  // controller-manager.NodeEvictionRate=0.5 then replaces the 0.1.
  SetExtraConfigForComponent(extra, "controller-manager", &s);
  return s;
}

std::unique_ptr<Server> NewControllerManagerServer(const ControllerManagerSettings& settings,
                                                   const ExtraOptionSlice& extra, std::ostream& out) {
  // Built once and owned by the run function, which outlives this call; a restart reuses these
  // same options.
  auto s = std::make_shared<cm::options::CMServer>(ControllerManagerOptions(settings, extra));
  return std::make_unique<SimpleServer>(
      "controller-manager", std::chrono::milliseconds(200),
      [s](std::stop_token stop) { return cm::Run(*s, stop); }, Noop(), out);
}

}  // namespace unicorv::pkg::unicorv
