// The disk operations of the Photon persistent-disk volume plug-in; each
// runs its Photon task to the end before it returns.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/photon/photon.h"

namespace unicorv::pkg::cloudprovider::photon {

base::Status PCCloud::ChangeAttachment(const std::string& pd_id, const std::string& node, bool attach) {
  const char* op = attach ? "AttachDisk" : "DetachDisk";
  const char* verb = attach ? "attach" : "detach";
  auto client = ClientFor(op);
  if (!client.ok()) return client.status();
  auto vm = InstanceID(node);
  if (!vm.ok()) {
    base::LogError("Photon Cloud Provider: pc.InstanceID failed for {}. Error[{}]", op, vm.status().message());
    return vm.status();
  }
  auto task = attach ? (*client)->AttachDisk(*vm, pd_id) : (*client)->DetachDisk(*vm, pd_id);
  if (!task.ok()) {
    base::LogError("Photon Cloud Provider: Failed to {} disk with pdID {}. Error[{}]", verb, pd_id,
                   task.status().message());
    return task.status();
  }
  if (auto done = (*client)->WaitForTask(task->id); !done.ok()) {
    base::LogError("Photon Cloud Provider: Failed to wait for task to {} disk with pdID {}. Error[{}]", verb, pd_id,
                   done.status().message());
    return done.status();
  }
  return base::OkStatus();
}

base::Status PCCloud::AttachDisk(const std::string& pd_id, const std::string& node) {
  return ChangeAttachment(pd_id, node, true);
}

base::Status PCCloud::DetachDisk(const std::string& pd_id, const std::string& node) {
  return ChangeAttachment(pd_id, node, false);
}

base::Result<bool> PCCloud::DiskIsAttached(const std::string& pd_id, const std::string& node) {
  auto client = ClientFor("DiskIsAttached");
  if (!client.ok()) return client.status();
  auto vms = (*client)->DiskVms(pd_id);
  if (!vms.ok()) {
    base::LogError("Photon Cloud Provider: Failed to Get disk with pdID {}. Error[{}]", pd_id, vms.status().message());
    return vms.status();
  }
  auto vm = InstanceID(node);
  if (!vm.ok()) {
    base::LogError("Photon Cloud Provider: pc.InstanceID failed for DiskIsAttached. Error[{}]", vm.status().message());
    return vm.status();
  }
  return std::find(vms->begin(), vms->end(), *vm) != vms->end();
}

base::Result<std::map<std::string, bool>> PCCloud::DisksAreAttached(const std::vector<std::string>& pd_ids,
                                                                    const std::string& node) {
  std::map<std::string, bool> out;
  auto client = ClientFor("DisksAreAttached");
  if (!client.ok()) return client.status();
  for (const auto& pd : pd_ids) out[pd] = false;
  auto vm = InstanceID(node);
  if (!vm.ok()) {
    base::LogError("Photon Cloud Provider: pc.InstanceID failed for DisksAreAttached. Error[{}]",
                   vm.status().message());
    return vm.status();
  }
  for (const auto& pd : pd_ids) {
    auto vms = (*client)->DiskVms(pd);
    if (!vms.ok()) {
      base::LogWarning("Photon Cloud Provider: failed to get VMs for persistent disk {}, err [{}]", pd,
                       vms.status().message());
      continue;
    }
    out[pd] = std::find(vms->begin(), vms->end(), *vm) != vms->end();
  }
  return out;
}

base::Result<std::string> PCCloud::CreateDisk(const volume::photon_pd::PhotonVolumeOptions& o) {
  auto client = ClientFor("CreateDisk");
  if (!client.ok()) return client.status();
  // The options' tags stay on this side: the controller's disk takes none.
  const std::string body = fmt::format(R"({{"flavor":{},"kind":"persistent-disk","capacityGb":{},"name":{}}})",
                                       JsonQuote(o.Flavor), o.CapacityGB, JsonQuote(o.Name));
  auto task = (*client)->CreateDisk(cfg_.Project, body);
  if (!task.ok()) {
    base::LogError("Photon Cloud Provider: Failed to CreateDisk. Error[{}]", task.status().message());
    return task.status();
  }
  auto done = (*client)->WaitForTask(task->id);
  if (!done.ok()) {
    base::LogError("Photon Cloud Provider: Failed to wait for task to CreateDisk. Error[{}]", done.status().message());
    return done.status();
  }
  // The new disk is known by its ID alone: a task that names none has made
  // nothing a volume could use.
  if (done->entity_id.empty()) return base::Unavailable("photon: the disk creation task " + task->id + " names no disk");
  return done->entity_id;
}

base::Status PCCloud::DeleteDisk(const std::string& pd_id) {
  auto client = ClientFor("DeleteDisk");
  if (!client.ok()) return client.status();
  auto task = (*client)->DeleteDisk(pd_id);
  if (!task.ok()) {
    base::LogError("Photon Cloud Provider: Failed to DeleteDisk. Error[{}]", task.status().message());
    return task.status();
  }
  if (auto done = (*client)->WaitForTask(task->id); !done.ok()) {
    base::LogError("Photon Cloud Provider: Failed to wait for task to DeleteDisk. Error[{}]", done.status().message());
    return done.status();
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::photon
