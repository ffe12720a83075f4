// Data disks of a machine's storage profile and managed disks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/record.h"

namespace unicorv::pkg::cloudprovider::azure {

using Value = rapidjson::Value;

const Value* Path(const Value& v, std::initializer_list<const char*> keys) {
  const Value* cur = &v;
  for (const char* k : keys) {
    if (!cur->IsObject() || !cur->HasMember(k)) return nullptr;
    cur = &(*cur)[k];
  }
  return cur;
}

void Cloud::Record::Misshapen(const char* key, const char* want) {
  if (shape.ok()) shape = base::FailedPrecondition(fmt::format("member {} is not {}", base::strings::Quote(key), want));
}

Value& Cloud::Record::Obj(std::initializer_list<const char*> keys) {
  if (!doc.IsObject()) doc.SetObject();
  Value* cur = &doc;
  for (const char* k : keys) {
    if (!cur->HasMember(k) || !(*cur)[k].IsObject()) {
      if (cur->HasMember(k) && !(*cur)[k].IsNull()) Misshapen(k, "an object");
      cur->RemoveMember(k);
      cur->AddMember(Value(k, a()), Value(rapidjson::kObjectType), a());
    }
    cur = &(*cur)[k];
  }
  return *cur;
}

Value& Cloud::Record::Arr(Value& obj, const char* key) {
  if (!obj.HasMember(key) || !obj[key].IsArray()) {
    if (obj.HasMember(key) && !obj[key].IsNull()) Misshapen(key, "a list");
    obj.RemoveMember(key);
    obj.AddMember(Value(key, a()), Value(rapidjson::kArrayType), a());
  }
  return obj[key];
}

namespace {

// Whether a data-disk entry is the disk named or at the URI. A name
// matches only an entry that carries a LUN as well: one without names no
// attached disk.
bool Matches(const Value& d, const std::string& name, const std::string& uri) {
  if (!name.empty() && d.HasMember("lun") && JsonStr(d, "name") == name) return true;
  if (uri.empty()) return false;
  const Value* vhd = Path(d, {"vhd"});
  const Value* managed = Path(d, {"managedDisk"});
  return (vhd && JsonStr(*vhd, "uri") == uri) || (managed && JsonStr(*managed, "id") == uri);
}

}  // namespace

base::Status Cloud::UpdateDataDisks(const NodeName& node, const std::function<base::Result<bool>(Record&)>& change) {
  return ReadModifyWrite(ResourceID("Microsoft.Compute", "virtualMachines", node), [&](Record& r) -> base::Result<bool> {
    UNICORV_ASSIGN_OR_RETURN(bool changed, change(r));
    if (!changed) return false;
    // Only the location and the data disks go back.
    rapidjson::Document out(rapidjson::kObjectType);
    auto& a = out.GetAllocator();
    out.AddMember("location", Value(JsonStr(r.doc, "location").c_str(), a), a);
    Value props(rapidjson::kObjectType), storage(rapidjson::kObjectType);
    storage.AddMember("dataDisks", Value(r.Arr(r.Obj({"properties", "storageProfile"}), "dataDisks"), a), a);
    props.AddMember("storageProfile", storage, a);
    out.AddMember("properties", props, a);
    r.doc.Swap(out);
    return true;
  }, nullptr, {{fmt::format("azureDisk - update({}) backing off: vm({})", cfg_.ResourceGroup, node),
                fmt::format("azureDisk - update({}) abort backoff: vm({})", cfg_.ResourceGroup, node)}});
}

base::Status Cloud::AttachDisk(bool managed, const std::string& name, const std::string& uri, const NodeName& node,
                               int lun, const std::string& caching) {
  // Set once the machine was read: only the update's failure is the attach's.
  bool read = false;
  auto st = UpdateDataDisks(node, [&](Record& r) -> base::Result<bool> {
    read = true;
    UNICORV_V(2)("azureDisk - update({}): vm({}) - attach disk", cfg_.ResourceGroup, node);
    auto& disks = r.Arr(r.Obj({"properties", "storageProfile"}), "dataDisks");
    Value d(rapidjson::kObjectType);
    d.AddMember("name", Value(name.c_str(), r.a()), r.a());
    d.AddMember("lun", lun, r.a());
    d.AddMember("caching", Value(caching.c_str(), r.a()), r.a());
    d.AddMember("createOption", "attach", r.a());
    Value ref(rapidjson::kObjectType);
    ref.AddMember(rapidjson::StringRef(managed ? "id" : "uri"), Value(uri.c_str(), r.a()), r.a());
    d.AddMember(rapidjson::StringRef(managed ? "managedDisk" : "vhd"), ref, r.a());
    disks.PushBack(d, r.a());
    return true;
  });
  if (!read) return IsHttpCode(st, 404) ? InstanceNotFound() : st;
  if (!st.ok()) {
    base::LogError("azureDisk - azure attach failed, err: {}", st.message());
    if (st.message().find("AcquireDiskLeaseFailed") != std::string::npos) {
      base::LogInfo("azureDisk - failed to acquire disk lease, try detach");
      (void)DetachDiskByName(name, uri, node);
    }
    return st;
  }
  UNICORV_V(4)("azureDisk - azure attach succeeded");
  return base::OkStatus();
}

base::Status Cloud::DetachDiskByName(const std::string& name, const std::string& uri, const NodeName& node) {
  bool found = false;
  auto st = UpdateDataDisks(node, [&](Record& r) -> base::Result<bool> {
    auto& disks = r.Arr(r.Obj({"properties", "storageProfile"}), "dataDisks");
    for (auto it = disks.Begin(); it != disks.End(); ++it) {
      if (Matches(*it, name, uri)) {
        UNICORV_V(4)("azureDisk - detach disk: name {} uri {}", base::strings::Quote(name), base::strings::Quote(uri));
        UNICORV_V(2)("azureDisk - update({}): vm({}) - detach disk", cfg_.ResourceGroup, node);
        disks.Erase(it);
        found = true;
        return true;
      }
    }
    return false;
  });
  if (IsHttpCode(st, 404)) {
    base::LogWarning("azureDisk - cannot find node {}, skip detaching disk {}", node, name);
    return base::OkStatus();
  }
  if (!st.ok()) {
    base::LogError("azureDisk - azure disk detach failed, err: {}", st.message());
    return st;
  }
  if (!found) return base::NotFound(fmt::format("detach azure disk failure, disk {} not found, diskURI: {}", name, uri));
  UNICORV_V(4)("azureDisk - azure disk detach succeeded");
  return base::OkStatus();
}

namespace {

base::Result<rapidjson::Document> MachineOf(Cloud::Arm& arm, const std::string& id) {
  auto vm = arm.Get(id);
  if (IsHttpCode(vm.status(), 404)) return InstanceNotFound();
  if (!vm.ok()) return vm.status();
  return std::move(vm->body);
}

const Value* DataDisks(const rapidjson::Document& vm) {
  const Value* d = Path(vm, {"properties", "storageProfile", "dataDisks"});
  return d && d->IsArray() ? d : nullptr;
}

// A managed disk's provisioning state and ID. The ID is kept even when
// the disk tells no state yet: the creation hands back the last one read.
struct DiskState {
  std::string state, id;
};
base::Result<DiskState> GetDisk(Cloud::Arm& arm, const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(auto got, arm.Get(path));
  const Value* p = Path(got.body, {"properties"});
  return DiskState{p ? JsonStr(*p, "provisioningState") : "", JsonStr(got.body, "id")};
}

}  // namespace

base::Result<int> Cloud::GetDiskLun(const std::string& name, const std::string& uri, const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto vm, MachineOf(*arm_, ResourceID("Microsoft.Compute", "virtualMachines", node)));
  if (const Value* disks = DataDisks(vm)) {
    for (const auto& d : disks->GetArray()) {
      if (Matches(d, name, uri) && d.HasMember("lun") && d["lun"].IsInt()) {
        UNICORV_V(4)("azureDisk - find disk: lun {} name {} uri {}", d["lun"].GetInt(), base::strings::Quote(name), base::strings::Quote(uri));
        return d["lun"].GetInt();
      }
    }
  }
  return base::NotFound(fmt::format("Cannot find Lun for disk {}", name));
}

base::Result<int> Cloud::GetNextDiskLun(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto vm, MachineOf(*arm_, ResourceID("Microsoft.Compute", "virtualMachines", node)));
  std::vector<bool> used(64, false);
  if (const Value* disks = DataDisks(vm)) {
    for (const auto& d : disks->GetArray()) {
      if (d.HasMember("lun") && d["lun"].IsInt() && d["lun"].GetInt() >= 0 && d["lun"].GetInt() < 64) used[d["lun"].GetInt()] = true;
    }
  }
  for (int i = 0; i < 64; ++i) {
    if (!used[i]) return i;
  }
  return base::ResourceExhausted("All Luns are used");
}

base::Result<std::map<std::string, bool>> Cloud::DisksAreAttached(const std::vector<std::string>& names,
                                                                  const NodeName& node) {
  std::map<std::string, bool> out;
  for (const auto& n : names) out[n] = false;
  auto vm = MachineOf(*arm_, ResourceID("Microsoft.Compute", "virtualMachines", node));
  if (base::Is(vm.status(), kInstanceNotFound)) {
    base::LogWarning("azureDisk - Cannot find node {}, DisksAreAttached will assume disks [{}] are not attached to it.",
                     base::strings::Quote(node), fmt::join(names, " "));
    return out;
  }
  if (!vm.ok()) return vm.status();
  if (const Value* disks = DataDisks(*vm)) {
    for (const auto& d : disks->GetArray()) {
      // An entry without a name is no disk of a given name, the empty one
      // included.
      const std::string name = JsonStr(d, "name");
      if (name.empty()) continue;
      auto it = out.find(name);
      if (it != out.end()) it->second = true;
    }
  }
  return out;
}

base::Result<std::string> Cloud::CreateManagedDisk(const std::string& name, const std::string& sku, int size_gb,
                                                   const std::map<std::string, std::string>& tags) {
  UNICORV_V(4)("azureDisk - creating new managed Name:{} StorageAccountType:{} Size:{}", name, sku, size_gb);
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  d.AddMember("location", Value(cfg_.Location.c_str(), a), a);
  Value t(rapidjson::kObjectType);
  t.AddMember("created-by", "corvane-azure-dd", a);
  for (const auto& [key, value] : tags) {
    std::string k = key, v = value;
    std::replace(k.begin(), k.end(), '/', '-');
    std::replace(v.begin(), v.end(), '/', '-');
    t.RemoveMember(k.c_str());
    t.AddMember(Value(k.c_str(), a), Value(v.c_str(), a), a);
  }
  d.AddMember("tags", t, a);
  Value skuv(rapidjson::kObjectType);
  skuv.AddMember("name", Value(sku.c_str(), a), a);
  d.AddMember("sku", skuv, a);
  Value props(rapidjson::kObjectType), creation(rapidjson::kObjectType);
  creation.AddMember("createOption", "Empty", a);
  props.AddMember("creationData", creation, a);
  props.AddMember("diskSizeGB", size_gb, a);
  d.AddMember("properties", props, a);
  const std::string path = ResourceID("Microsoft.Compute", "disks", name);
  UNICORV_RETURN_IF_ERROR(arm_->Write("PUT", path, JsonText(d)).status());
  // Poll until the disk says it is there (20 reads, the first at once,
  // then after 2 s growing by half each time; a failed read ends it); an
  // ID is required either way: an empty answer is no success.
  std::string id;
  bool confirmed = false;
  std::chrono::duration<double> wait = std::chrono::seconds(2);
  for (int i = 0; i < 20; ++i) {
    if (i > 0) {
      arm_->clock()->Sleep(std::chrono::duration_cast<base::clock::Duration>(wait));
      wait *= 1.5;
    }
    auto got = GetDisk(*arm_, path);
    if (!got.ok()) {
      id.clear();
      break;
    }
    id = got->id;
    std::string state = base::strings::ToLower(got->state);
    if (state == "succeeded") {
      confirmed = true;
      break;
    }
  }
  if (id.empty()) return base::Internal(fmt::format("azureDisk - created managed disk {} but could not read its ID", name));
  if (!confirmed) {
    base::LogWarning("azureDisk - created new MD Name:{} StorageAccountType:{} Size:{} but was unable to confirm "
                     "provisioningState in poll process", name, sku, size_gb);
  } else {
    UNICORV_V(2)("azureDisk - created new MD Name:{} StorageAccountType:{} Size:{}", name, sku, size_gb);
  }
  return id;
}

base::Status Cloud::DeleteManagedDisk(const std::string& uri) {
  // The disk's ID as a path: trailing slashes name no element of their own.
  // An ID of slashes alone names no disk.
  UNICORV_ASSIGN_OR_RETURN(auto name, LastSegment(uri.substr(0, uri.find_last_not_of('/') + 1)));
  UNICORV_RETURN_IF_ERROR(arm_->Write("DELETE", ResourceID("Microsoft.Compute", "disks", name), "").status());
  UNICORV_V(2)("azureDisk - deleted a managed disk: {}", uri);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::azure
