/*
 * Puts two start functions into the controller table and builds the plug-in lists their
 * controllers run with. Each start function gathers a plug-in list and a client under the
 * controller's own name, fills a parameter struct, constructs the controller and hands it to
 * ctx.Running together with a function that waits for it. The binder's list depends on the cloud
 * provider and on the recycler pod templates, so probing it can fail; the attach/detach list uses
 * neither and cannot report an error. Both lists are ordered, and some entries are placed relative
 * to others by name.
 */
#include "cmd/corv-controller-manager/app/volumes.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/corv-controller-manager/app/core_controllers.h"
#include "pkg/controller/volume/attachdetach/attach_detach_controller.h"
#include "pkg/controller/volume/persistentvolume/pv_controller.h"
#include "pkg/volume/blockvolumes/blockvolumes.h"
#include "pkg/util/io/io.h"
#include "pkg/volume/aws_ebs/aws_ebs.h"
#include "pkg/volume/azure_dd/azure_dd.h"
#include "pkg/volume/azure_file/azure_file.h"
#include "pkg/volume/cinder/cinder.h"
#include "pkg/volume/gce_pd/gce_pd.h"
#include "pkg/volume/host_path/host_path.h"
#include "pkg/volume/local/local.h"
#include "pkg/volume/netvolumes/netvolumes.h"
#include "pkg/volume/photon_pd/photon_pd.h"
#include "pkg/volume/portworx/portworx.h"
#include "pkg/volume/util/recycler.h"
#include "pkg/volume/vsphere_volume/vsphere_volume.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

namespace pv = ::unicorv::pkg::controller::volume::persistentvolume;

// Where the binder's host-path plug-in makes and removes volumes.
constexpr char kHostPathRoot[] = "/tmp/hostpath_pv";

// The first member is true on every path, failures included; an error shows in the second member
// alone. Settings are read from the options, while the cloud, the informer factory and the stop
// signal come from the context.
std::pair<bool, Error> StartPersistentVolumeBinderController(const ControllerContext& ctx) {
  const auto& c = ctx.Options.CorvControllerManagerConfiguration;
  // A local copy: its raw pointer is lent to the probe below, and the copy itself is moved into
  // the parameters afterwards, so the move has to stay behind the probe.
  auto cloud = ctx.Cloud;
  auto plugins = ProbeControllerVolumePlugins(cloud.get(), c.VolumeConfiguration, kHostPathRoot);
  // Probing comes before the client is requested, so an unusable recycler template ends the start
  // here with nothing constructed.
  if (!plugins.ok()) return {true, Error(plugins.status())};
  auto client = ctx.ClientBuilder->Client("persistent-volume-binder");
  if (!client.ok()) return {true, Error(client.status())};
  pv::ControllerParameters p;
  p.CorvClient = *client;
  p.SyncPeriod = std::chrono::nanoseconds(c.PVClaimBinderSyncPeriod.Duration.nanos);
  p.VolumePlugins = std::move(*plugins);
  p.ClusterName = c.ClusterName;
  p.InformerFactory = ctx.InformerFactory.get();
  p.EnableDynamicProvisioning = c.VolumeConfiguration.EnableDynamicProvisioning;
  p.Cloud = std::move(cloud);
  auto controller = pv::PersistentVolumeController::New(std::move(p));
  if (!controller.ok()) {
    return {true, Error(base::Internal(
                      fmt::format("failed to construct persistentvolume controller: {}", controller.status().message())))};
  }
  auto run = *controller;
  // The init capture runs Start while the lambda is being built, before Started is entered. The
  // controller is therefore already started when it is handed over, and the lambda just waits for
  // it to end.
  ctx.Running->Started(run, [started = run->Start(ctx.Stop)] { started->Wait(); });
  return {true, {}};
}

std::pair<bool, Error> StartAttachDetachController(const ControllerContext& ctx) {
  const auto& c = ctx.Options.CorvControllerManagerConfiguration;
  // Compared in nanoseconds, before a client or plug-in is created: 1000000000 passes, 999999999
  // is refused, and so are zero and negative periods.
  if (c.ReconcilerSyncLoopPeriod.Duration.nanos < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
    return {true, Error(base::InvalidArgument("Duration time must be greater than one second as set via command line "
                                              "option reconcile-sync-loop-period."))};
  }
  auto client = ctx.ClientBuilder->Client("attachdetach-controller");
  if (!client.ok()) return {true, Error(client.status())};
  pkg::controller::volume::attachdetach::Parameters p;
  p.Client = *client;
  p.InformerFactory = ctx.InformerFactory.get();
  p.Plugins = ProbeAttachableVolumePlugins(c.VolumeConfiguration);
  p.ReconcilerSyncPeriod = std::chrono::nanoseconds(c.ReconcilerSyncLoopPeriod.Duration.nanos);
  p.DisableReconciliationSync = c.DisableAttachDetachReconcilerSync;
  p.Cloud = ctx.Cloud;
  auto controller = pkg::controller::volume::attachdetach::AttachDetachController::New(std::move(p));
  if (!controller.ok()) {
    return {true, Error(base::Internal(
                      fmt::format("failed to start attach/detach controller: {}", controller.status().message())))};
  }
  auto run = *controller;
  // As for the binder, Start runs when the capture is initialised and the stored function does
  // nothing but wait.
  ctx.Running->Started(run, [started = run->Start(ctx.Stop)] { started->Wait(); });
  return {true, {}};
}

}  // namespace

// Assigns through operator[], so an entry already in the table under one of these names is
// replaced, not kept.
void AddVolumeControllers(std::map<std::string, InitFunc>* t) {
  (*t)["persistentvolume-binder"] = StartPersistentVolumeBinderController;
  (*t)["attachdetach"] = StartAttachDetachController;
}

std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> ProbeAttachableVolumePlugins(
    const pkg::apis::componentconfig::VolumeConfiguration& config) {
  std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> out{pkg::volume::aws_ebs::ProbeVolumePlugin(),
                                                              pkg::volume::gce_pd::ProbeVolumePlugin(),
                                                              pkg::volume::cinder::ProbeVolumePlugin()};
  // The probe's result is a temporary that the range-for keeps alive for the whole loop, which is
  // why its elements can be moved out. The drivers land between Cinder and Portworx because of
  // where this loop stands.
  for (auto& p : pkg::volume::netvolumes::ProbeAttachableNetworkVolumePlugins(config.FlexVolumePluginDir)) {
    out.push_back(std::move(p));
  }
  out.push_back(pkg::volume::portworx::ProbeVolumePlugin());
  out.push_back(pkg::volume::vsphere_volume::ProbeVolumePlugin());
  out.push_back(pkg::volume::azure_dd::ProbeVolumePlugin());
  out.push_back(pkg::volume::photon_pd::ProbeVolumePlugin());
  pkg::volume::blockvolumes::AddAttachableBlockVolumePlugins(&out);
  return out;
}

// Both recycler configurations are completed before the list is begun, so a template error never
// returns a partial list. The host-path template is checked first; if both files are bad, its
// error is the one reported.
base::Result<std::vector<std::shared_ptr<pkg::volume::VolumePlugin>>> ProbeControllerVolumePlugins(
    pkg::cloudprovider::Interface* cloud, const pkg::apis::componentconfig::VolumeConfiguration& config,
    const std::string& host_path_root) {
  const auto& r = config.PersistentVolumeRecyclerConfiguration;
  pkg::volume::VolumeConfig host_path;
  host_path.RecyclerMinimumTimeout = r.MinimumTimeoutHostPath;
  host_path.RecyclerTimeoutIncrement = r.IncrementTimeoutHostPath;
  host_path.ProvisioningEnabled = config.EnableHostPathProvisioning;
  // The default template has to be set before the load: an empty path leaves it in place, and a
  // usable file replaces it.
  host_path.RecyclerPodTemplate = pkg::volume::util::NewPersistentVolumeRecyclerPodTemplate();
  if (auto st = AttemptToLoadRecycler(r.PodTemplateFilePathHostPath, &host_path); !st.ok()) {
    // The loader's message is kept but its status code is not: whatever the cause, the caller sees
    // an invalid argument.
    return base::InvalidArgument(
        fmt::format("Could not create hostpath recycler pod from file {}: {}", r.PodTemplateFilePathHostPath, st.message()));
  }
  pkg::volume::VolumeConfig nfs;
  nfs.RecyclerMinimumTimeout = r.MinimumTimeoutNFS;
  nfs.RecyclerTimeoutIncrement = r.IncrementTimeoutNFS;
  nfs.RecyclerPodTemplate = pkg::volume::util::NewPersistentVolumeRecyclerPodTemplate();
  if (auto st = AttemptToLoadRecycler(r.PodTemplateFilePathNFS, &nfs); !st.ok()) {
    return base::InvalidArgument(
        fmt::format("Could not create NFS recycler pod from file {}: {}", r.PodTemplateFilePathNFS, st.message()));
  }
  std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> out{
      pkg::volume::host_path::ProbeVolumePlugin(host_path, host_path_root)};
  // The NFS configuration is moved away here and must not be read below this line.
  for (auto& p : pkg::volume::netvolumes::ProbeControllerNetworkVolumePlugins(std::move(nfs))) out.push_back(std::move(p));
  pkg::volume::blockvolumes::AddControllerBlockVolumePlugins(&out);
  // Azure file after Quobyte, the local plug-in before StorageOS.
  auto after = [&out](const char* name, std::shared_ptr<pkg::volume::VolumePlugin> p) {
    // The position is searched anew on each call, since an insert can invalidate iterators from an
    // earlier one.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& q) { return q->GetPluginName() == name; });
    // Inserts behind the named plug-in, or at the end when the name is absent; the test is needed
    // because stepping past end() is undefined. With rbd, quobyte, flocker in the list, Azure file
    // goes between the last two.
    out.insert(it == out.end() ? it : it + 1, std::move(p));
  };
  after("corvane.internal/quobyte", pkg::volume::azure_file::ProbeVolumePlugin());
  // Anchored on ScaleIO, the entry that StorageOS directly follows, which puts the local plug-in
  // between them.
  after("corvane.internal/scaleio", pkg::volume::local::ProbeVolumePlugin());
  // At most one cloud disk plug-in: the configured provider's.
  if (cloud) {
    // The names exclude one another, so at most one branch appends. A provider that matches none
    // of them, such as "mesos", leaves the list as it is without an error.
    const std::string name = cloud->ProviderName();
    if (name == "aws") out.push_back(pkg::volume::aws_ebs::ProbeVolumePlugin());
    if (name == "gce") out.push_back(pkg::volume::gce_pd::ProbeVolumePlugin());
    if (name == "openstack") out.push_back(pkg::volume::cinder::ProbeVolumePlugin());
    if (name == "vsphere") out.push_back(pkg::volume::vsphere_volume::ProbeVolumePlugin());
    if (name == "photon") out.push_back(pkg::volume::photon_pd::ProbeVolumePlugin());
    if (name == "azure") out.push_back(pkg::volume::azure_dd::ProbeVolumePlugin());
  }
  return out;
}

// Writes to config as the last step, after the file has been both loaded and validated, so on
// failure the template that was there before survives.
base::Status AttemptToLoadRecycler(const std::string& path, pkg::volume::VolumeConfig* config) {
  if (path.empty()) return base::OkStatus();
  auto pod = pkg::util::io::LoadPodFromFile(path);
  if (!pod.ok()) return pod.status();
  if (auto st = pkg::volume::util::ValidateRecyclerPodTemplate(*pod); !st.ok()) {
    // A validation error gets the path added here, while a load error is passed on unchanged.
    // ProbeControllerVolumePlugins adds the path again, so its message for an invalid template
    // names the file twice.
    return base::InvalidArgument(fmt::format("pod template file ({}): {}", path, st.message()));
  }
  config->RecyclerPodTemplate = std::move(*pod);
  return base::OkStatus();
}

}  // namespace unicorv::cmd::corv_controller_manager::app
