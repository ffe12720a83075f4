/*
 * Runs the volume provisioner as a restartable component. Each run builds its client, host-path
 * provisioner, informer factory and controller afresh, so only the settings and what lies on disk
 * carry over to the next one.
 */
#include "pkg/unicorv/provisioner_component.h"

#include <fmt/format.h>

#include "client/informers/factory.h"
#include "client/tools/clientcmd/merged_client_builder.h"
#include "pkg/unicorv/provisioner/controller.h"
#include "pkg/unicorv/provisioner/hostpath.h"

namespace unicorv::pkg::unicorv {

base::Status RunStorageProvisioner(const StorageProvisionerSettings& settings, std::stop_token stop) {
  auto config = client::tools::clientcmd::BuildConfigFromFlags("", settings.corvconfig);
  if (!config.ok()) return config.status();
  auto cs = client::corvane::Clientset::NewForConfig(*config);
  if (!cs.ok()) return base::Status(cs.status().code(), fmt::format("Failed to create client: {}", cs.status().message()));
  // Asked before the provisioner is made, so a run that cannot reach the server leaves no
  // directories behind; the version is also handed to the controller.
  auto [version, err] = (*cs)->Discovery()->ServerVersion();
  if (err) return base::Unavailable(fmt::format("Error getting server version: {}", err.Text()));
  auto hostpath = provisioner::HostPathProvisioner::New(settings.state_dir + "/hostpath-provisioner");
  if (!hostpath.ok()) return hostpath.status().WithContext("making the host-path provisioner");

  using namespace std::chrono_literals;
  auto factory = std::make_shared<client::informers::SharedInformerFactory>(*cs, 15s);
  provisioner::ControllerOptions o;
  o.clientset = *cs;
  auto c = provisioner::ProvisionController::New(provisioner::NewClientsetAPI(*cs), *factory,
                                                 provisioner::kHostPathProvisionerName, *hostpath, version.GitVersion,
                                                 std::move(o));
  // The controller is built on the factory first, since starting a shared factory starts the
  // informers requested from it so far.
  factory->Start(stop);
  c->Run(stop);
  return base::OkStatus();
}

std::unique_ptr<Server> NewStorageProvisionerServer(const StorageProvisionerSettings& settings, std::ostream& out) {
  // The settings are captured by value because the loop runs after this call has returned.
  // Readiness is constant and says nothing about the controller.
  return std::make_unique<SimpleServer>(
      "storage-provisioner", std::chrono::milliseconds(200),
      [settings](std::stop_token stop) { return RunStorageProvisioner(settings, stop); }, [] { return true; }, out);
}

}  // namespace unicorv::pkg::unicorv
