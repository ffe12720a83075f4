// Disks with a storage policy or VSAN capabilities: the policy can only be
// given to a disk device, so the disk is made as a new device of a small
// VM that is never powered on, then detached, and the VM is destroyed.
// VMs left behind by failed creations are destroyed by a background loop;
// it touches only VMs this provider tagged as its own at creation and
// that are at least one period old.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/providers/vsphere/session.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

// Serves both as the wait between passes and as the age a VM must reach before it is destroyed.
// With passes at 0, 300 and 600 seconds, a VM made at second 1 is 299 seconds old at the second
// pass and stays, then goes at the third.
constexpr auto kCleanUpPeriod = std::chrono::seconds(300);
// extraConfig key of the tag: the VM's creation time, Unix seconds.
constexpr char kDummyVmTag[] = "corvane.dummy-vm.created";
constexpr char kSpsExtensionKey[] = "com.vmware.vim.sps";

// Drops fractions of a second. The tag and the age limit are both built with it, so the two
// numbers can be compared directly.
int64_t UnixSeconds(base::clock::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Follows references from the VM named by local_instance_id_ to its host, the host's parent and
// that parent's resource pool. Each answer becomes the object of the next query, so the order of
// the paths matters. A property without a value, such as the host of a VM that no host runs, ends
// the walk with NotFound.
base::Result<MoRef> VSphere::CurrentNodeResourcePool(Session& s) {
  UNICORV_ASSIGN_OR_RETURN(auto vm, s.FindByPath(VmPath(local_instance_id_)));
  MoRef ref = vm;
  for (const char* path : {"summary.runtime.host", "parent", "resourcePool"}) {
    UNICORV_ASSIGN_OR_RETURN(auto answer, s.Property(ref, path));
    const XmlElement* val = ValOf(answer);
    if (!val) return base::NotFound(fmt::format("vSphere: {} of {} is not set", path, ref.value));
    ref = MoRefOf(*val);
  }
  return ref;
}

// Builds the smallest config that can take a disk: one CPU, 4 MB of memory and a single SCSI
// controller with key 1000. The creation time goes into extraConfig in the same request, so the VM
// carries its tag from the moment it exists and the cleanup can recognise it even if the caller
// fails right afterwards.
base::Result<MoRef> VSphere::CreateDummyVM(Session& s, const std::string& datastore, const std::string& name) {
  const std::string config = fmt::format(
      "<config><name>{}</name><files><vmPathName>[{}]</vmPathName></files><numCPUs>1</numCPUs><memoryMB>4</memoryMB>"
      R"(<deviceChange><operation>add</operation><device xsi:type="ParaVirtualSCSIController"><key>1000</key>)"
      "<busNumber>0</busNumber><sharedBus>noSharing</sharedBus></device></deviceChange>"
      R"(<extraConfig><key>{}</key><value xsi:type="xsd:string">{}</value></extraConfig></config>)",
      XmlEscape(name), XmlEscape(datastore), kDummyVmTag, UnixSeconds(clock().Now()));
  UNICORV_ASSIGN_OR_RETURN(auto pool, CurrentNodeResourcePool(s));
  // The reference is not used, just the status: an error here ends the creation before any task is
  // started.
  UNICORV_RETURN_IF_ERROR(s.FindByPath(cfg_.Datacenter).status());
  auto folder = WorkingFolder(s);
  if (!folder.ok()) {
    return base::Status(folder.status().code(), fmt::format("Failed to get the folder reference for {} with err: {}",
                                                            base::strings::Quote(cfg_.WorkingDir), folder.status().message()));
  }
  UNICORV_ASSIGN_OR_RETURN(auto task, StartTask(s, "CreateVM_Task", *folder, config + MoRefXml("pool", pool)));
  MoRef vm;
  UNICORV_RETURN_IF_ERROR(WaitTask(s, task, &vm));
  if (vm.empty()) return base::Unavailable("vSphere: CreateVM_Task gave no VM");
  return vm;
}

// Adds a new disk with its policy to the given VM and returns the path of the vmdk. The disk is
// still attached on return. Destroying a VM takes its attached disks along, so the caller has to
// detach the disk first.
base::Result<std::string> VSphere::CreateVirtualDiskWithPolicy(Session& s, const MoRef& dc,
                                                               const std::string& datastore, const MoRef& ds,
                                                               const MoRef& vm,
                                                               const volume::vsphere_volume::VSphereVolumeOptions& o) {
  UNICORV_ASSIGN_OR_RETURN(auto devices, ReadDevices(s, vm));
  auto controllers = SCSIControllersOfType(devices, cfg_.SCSIControllerType);
  if (controllers.empty()) {
    // The dummy VM is made with one paravirtual controller only.
    return base::FailedPrecondition(fmt::format("the dummy VM has no SCSI controller of the configured kind {}",
                                                base::strings::Quote(cfg_.SCSIControllerType)));
  }
  const Device& controller = *controllers.front();
  // The trailing slash is part of the directory name. For datastore ds1 and volume v1 the folder
  // is "[ds1] corvvols/" and the disk path "[ds1] corvvols/v1.vmdk".
  const std::string folder =
      std::filesystem::path("[" + datastore + "] corvvols").lexically_normal().string() + "/";
  // The directory must exist before the reconfiguration, because creating the disk file does not
  // create its parent.
  UNICORV_RETURN_IF_ERROR(MakeDirectory(s, dc, folder));
  const std::string path = folder + o.Name + ".vmdk";
  auto unit = NextUnitNumber(devices, controller);
  if (!unit.ok()) {
    base::LogError("cannot attach disk to VM, limit reached - {}.", unit.status().message());
    return unit.status();
  }
  std::string provisioning = "<thinProvisioned>true</thinProvisioned>";
  if (o.DiskFormat == "eagerzeroedthick") {
    provisioning += "<eagerlyScrub>true</eagerlyScrub>";
  } else if (o.DiskFormat != "thin") {
    provisioning = "<thinProvisioned>false</thinProvisioned>";
  }
  // A policy ID wins over VSAN capabilities when both are set. Without an ID the profileId element
  // stays empty and the capabilities travel as profile data under the extension key.
  std::string profile = R"(<profile xsi:type="VirtualMachineDefinedProfileSpec"><profileId>)";
  if (!o.StoragePolicyID.empty()) {
    profile += XmlEscape(o.StoragePolicyID) + "</profileId>";
  } else {
    profile += fmt::format(R"(</profileId><profileData><extensionKey>{}</extensionKey><objectData>{}</objectData>)"
                           "</profileData>",
                           kSpsExtensionKey, XmlEscape(o.VSANStorageProfileData));
  }
  profile += "</profile>";
  // The key -1 is a placeholder that the server replaces with a key of its own. The file operation
  // "create" asks for a new file; without it the change would attach an existing one.
  const std::string change = fmt::format(
      R"(<deviceChange><operation>add</operation><fileOperation>create</fileOperation><device xsi:type="VirtualDisk">)"
      "<key>-1</key><controllerKey>{}</controllerKey><unitNumber>{}</unitNumber>"
      R"(<backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>{}</fileName>{})"
      "<diskMode>independent_persistent</diskMode>{}</backing><capacityInKB>{}</capacityInKB></device>{}</deviceChange>",
      controller.key, *unit, XmlEscape(path), MoRefXml("datastore", ds), provisioning, o.CapacityKB, profile);
  if (auto st = Reconfigure(s, vm, change); !st.ok()) {
    base::LogError("Failed to reconfigure the VM with the disk with err - {}.", st.message());
    return st;
  }
  return path;
}

base::Status VSphere::DeleteVM(Session& s, const MoRef& vm) {
  UNICORV_ASSIGN_OR_RETURN(auto task, StartTask(s, "Destroy_Task", vm, ""));
  return WaitTask(s, task);
}

// The lock and the joinable test make repeated or concurrent calls start one thread at most. The
// thread uses this object through a bare pointer, so the object must outlive it.
void VSphere::StartDummyVmCleanUp() {
  base::MutexLock l(cleanup_mu_);
  if (cleanup_.joinable()) return;
  cleanup_ = std::jthread([this](std::stop_token stop) { CleanUpDummyVMs(stop); });
}

// Sleeps before working, so the first pass comes one full period after the start. The loop ends
// when Sleep returns false.
void VSphere::CleanUpDummyVMs(std::stop_token stop) {
  while (clock().Sleep(kCleanUpPeriod, stop)) CleanUpDummyVMsOnce();
}

// Makes one pass. An error in login, lookup or listing is logged and abandons the pass, leaving
// the work to the next period.
void VSphere::CleanUpDummyVMsOnce() {
  if (auto st = Login(); !st.ok()) {
    UNICORV_V(4)("[cleanUpDummyVMs] Unable to login to vSphere with err: {}", st.message());
    return;
  }
  auto s = Current();
  if (auto dc = s->FindByPath(cfg_.Datacenter); !dc.ok()) {
    UNICORV_V(4)("[cleanUpDummyVMs] Unable to fetch the datacenter: {} with err: {}", base::strings::Quote(cfg_.Datacenter),
                 dc.status().message());
    return;
  }
  auto folder = WorkingFolder(*s);
  if (!folder.ok()) {
    UNICORV_V(4)("[cleanUpDummyVMs] Unable to get the corvane folder: {} reference with err: {}", base::strings::Quote(cfg_.WorkingDir),
                 folder.status().message());
    return;
  }
  // Taken before the list is read and held through the deletions, so code that holds this lock in
  // either mode cannot run between the listing and the last delete.
  base::WriterLock l(dummy_vm_mu_);
  auto refs = VmsInsideFolder(*s, *folder);
  auto vms = refs.ok() ? s->Properties(*refs, "VirtualMachine", {"name", "config.extraConfig"})
                       : base::Result<std::vector<Session::ObjectProps>>(refs.status());
  if (!vms.ok()) {
    UNICORV_V(4)("[cleanUpDummyVMs] Unable to get VM list in the corvane cluster: {} reference with err: {}",
                 base::strings::Quote(cfg_.WorkingDir), vms.status().message());
    return;
  }
  // With the clock at 1000 the limit is 700: a VM stamped 700 is destroyed, one stamped 701 is
  // kept.
  const int64_t latest = UnixSeconds(clock().Now() - kCleanUpPeriod);
  for (const auto& vm : *vms) {
    const XmlElement* name = vm.Get("name");
    if (!name || !name->text.starts_with(kDummyVmPrefix)) continue;
    std::string created;
    if (const XmlElement* extra = vm.Get("config.extraConfig")) {
      for (const auto& opt : extra->children) {
        if (opt.Text("key") == kDummyVmTag) created = opt.Text("value");
      }
    }
    char* end = nullptr;
    const int64_t at = std::strtoll(created.c_str(), &end, 10);
    // The empty test is needed because strtoll turns an empty string into 0 with end at the
    // terminator, which would pass as a very old VM. A value with trailing characters, such as
    // "700x", leaves end on the x and is skipped.
    if (created.empty() || *end != '\0' || at > latest) continue;  // not ours, or in its first period
    // A failed deletion is logged and the loop goes on, so one stubborn VM does not hold up the
    // others.
    if (auto st = DeleteVM(*s, vm.obj); !st.ok()) {
      UNICORV_V(4)("[cleanUpDummyVMs] Unable to delete dummy VM: {} with err: {}", base::strings::Quote(name->text), st.message());
    }
  }
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
