#include "pkg/volume/util/testing/disk_node_bed.h"

#include <fstream>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/mount/testing/private_namespace.h"

namespace unicorv::pkg::volume::util::testing {

DiskNodeBed::DiskNodeBed(const std::string& name) : dir_(name), root_(dir_.path()), tree_(root_ + "/node") {
  host_ = std::make_unique<volume::testing::FakeVolumeHost>(root_ + "/corvlet", &mounter_);
}

// The temporary directory goes after this, once nothing is mounted in it.
DiskNodeBed::~DiskNodeBed() { pkg::util::mount::testing::DetachAllUnder(root_); }

base::Status DiskNodeBed::LeftHostUntouched() const {
  return pkg::util::mount::testing::NoMountInOriginalNamespace(root_);
}

std::shared_ptr<v1::Pod> DiskNodeBed::Pod(const std::string& uid) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = uid;
  return p;
}

base::Result<v1::PersistentVolume> DiskNodeBed::Provision(VolumePlugin& plugin, const Claim& claim) {
  auto* provisionable = dynamic_cast<ProvisionableVolumePlugin*>(&plugin);
  if (!provisionable) return base::InvalidArgument("the plug-in does not provision");
  auto c = std::make_shared<v1::PersistentVolumeClaim>();
  c->ObjectMeta.Name = claim.claim;
  c->Spec.AccessModes = claim.modes;
  c->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(claim.size);
  VolumeOptions o;
  o.PVName = claim.pv;
  o.ClusterName = claim.cluster;
  o.PersistentVolumeReclaimPolicy = "Delete";
  o.PVC = c;
  o.Parameters = claim.params;
  UNICORV_ASSIGN_OR_RETURN(auto provisioner, provisionable->NewProvisioner(o));
  return provisioner->Provision();
}

DiskNodeBed::LoggedSetUp DiskNodeBed::RunLogged(const std::function<base::Status()>& call) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(5);
  base::testing::LogCapture log;
  LoggedSetUp out;
  out.status = call();
  base::SetVerbosity(verbosity);
  out.lines = log.Lines();
  return out;
}

DiskNodeBed::LoggedSetUp DiskNodeBed::SetUpLogged(Mounter& mounter) {
  return RunLogged([&] { return mounter.SetUp(std::nullopt); });
}

std::string DiskNodeBed::ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace unicorv::pkg::volume::util::testing
