// Persistent disks: zonal, attached under their own name as device name,
// looked for only in the managed zones.
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/metrics.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

// The record gives the zone as a URL, of which the last part is kept, so ".../zones/us-central1-b"
// becomes "us-central1-b". The order of the four values must match the fields of Disk.
Disk DiskOf(const rapidjson::Value& v) {
  return {LastComponent(Str(v, "zone")), Str(v, "name"), Str(v, "kind"), Str(v, "type")};
}

// Map order makes the text repeatable: tags b=2 and a=1 always give {"a":"1","b":"2"}. CreateDisk
// depends on this when it compares the text with an existing disk's description. No tags give
// empty text, not "{}".
std::string EncodeTags(const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return "";
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  for (const auto& [k, v] : tags) {
    w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
  }
  w.EndObject();
  return buf.GetString();
}

// The disk calls' own metric context: "disk_" and the request, in the zone.
MetricContext DiskContext(const std::string& request, const std::string& zone) {
  return MetricContext("disk_" + request, kNotApplicable, zone);
}

// The record's disk calls: its stable compute API, waiting in its project.
class GCEServiceManager final : public ServiceManager {
 public:
  // Both pointers are borrowed from the provider. The project is read through its pointer at each
  // wait, not copied here.
  GCEServiceManager(GCECloud::Api* api, const std::string* project) : api_(api), project_(project) {}
  base::Result<rapidjson::Document> CreateDisk(const std::string& project, const std::string& zone,
                                               const rapidjson::Value& disk) override {
    // Sent outside the call metrics, because the callers observe the outcome in their own disk
    // context; a measured call would count it twice.
    return api_->Unmeasured("POST", ZoneURL(project, zone) + "/disks", ToText(disk));
  }
  base::Result<rapidjson::Document> DeleteDisk(const std::string& project, const std::string& zone,
                                               const std::string& name) override {
    return api_->Unmeasured("DELETE", ZoneURL(project, zone) + "/disks/" + Seg(name), "");
  }
  base::Result<rapidjson::Document> GetDisk(const std::string& project, const std::string& zone,
                                            const std::string& name) override {
    return api_->Unmeasured("GET", ZoneURL(project, zone) + "/disks/" + Seg(name), "");
  }
  base::Status WaitForZoneOp(const rapidjson::Document& op, const std::string& zone,
                             const MetricContext& ctx) override {
    // The wait takes no project argument and looks in the provider's own, so the operation must
    // come from a call made with that same project.
    return api_->Await(op, ZoneURL(*project_, zone), ctx);
  }

 private:
  std::string ZoneURL(const std::string& project, const std::string& zone) const {
    return api_->Base() + Seg(project) + "/zones/" + Seg(zone);
  }
  GCECloud::Api* const api_;
  const std::string* const project_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager(GCECloud* gce) {
  // The manager points into the provider, so api_ must be set before this call and the provider
  // must outlive the manager.
  return std::make_unique<GCEServiceManager>(gce->api_.get(), &gce->project_);
}

// Three outcomes: the disk with `found` true, an empty Disk with `found` false when the zone
// answers 404, or an error. An ok result alone does not prove that the disk exists, so callers
// must check `found`.
base::Result<Disk> GCECloud::FindDisk(const std::string& name, const std::string& zone, bool* found) {
  // A disk the zone lacks is an answer, not a failed call.
  const MetricContext ctx = DiskContext("get", zone);
  auto got = manager_->GetDisk(project_, zone, name);
  (void)ctx.Observe(IsHttpCode(got.status(), 404) ? base::OkStatus() : got.status());
  *found = got.ok();
  if (IsHttpCode(got.status(), 404)) return Disk{};
  if (!got.ok()) return got.status();
  return DiskOf(*got);
}

base::Result<Disk> GCECloud::GetDiskByName(const std::string& name, const std::string& zone) {
  bool found = false;
  UNICORV_ASSIGN_OR_RETURN(auto disk, FindDisk(name, zone, &found));
  // Here, where one zone was named, absence becomes an error that tells which disk and zone were
  // asked.
  if (!found) return base::NotFound(fmt::format("GCE persistent disk not found: diskName={} zone={}", base::strings::Quote(name), base::strings::Quote(zone)));
  return disk;
}

base::Result<Disk> GCECloud::GetDiskUnknownZone(const std::string& name) {
  std::optional<Disk> disk;
  // The search goes on after a hit, because a name is unique only within its zone. With zones a, b
  // and c and the disk in a and c, the second hit at c ends the search with an error instead of
  // picking one.
  for (const auto& zone : zones_) {
    bool found = false;
    // A zone that cannot answer ends the search with its error. DiskNotFound below therefore means
    // that every managed zone said 404, which DeleteDisk relies on to report success.
    UNICORV_ASSIGN_OR_RETURN(auto d, FindDisk(name, zone, &found));
    if (!found) continue;
    if (disk) {
      return base::FailedPrecondition(fmt::format("GCE persistent disk name was found in multiple zones: {}", base::strings::Quote(name)));
    }
    disk = d;
  }
  if (disk) return *disk;
  base::LogWarning("GCE persistent disk {} not found in managed zones ({})", base::strings::Quote(name), fmt::join(zones_, ","));
  return DiskNotFound();
}

base::Status GCECloud::AttachDisk(const std::string& disk_name, const NodeName& node, bool read_only) {
  auto in = GetInstanceByName(node);
  if (!in.ok()) return base::Status(in.status().code(), fmt::format("error getting instance {}", base::strings::Quote(node)));
  // The disk is looked for in the instance's own zone, as a zonal disk can only be attached there.
  UNICORV_ASSIGN_OR_RETURN(auto disk, GetDiskByName(disk_name, in->Zone));
  // Used twice: as the prefix of the request and as the place where Change reads the resulting
  // operation back.
  std::string zone_scope = api_->Base() + project_ + "/zones/" + Seg(disk.Zone);
  return api_->Change("POST", zone_scope + "/instances/" + Seg(in->Name) + "/attachDisk",
                      ToText(ConvertDiskToAttachedDisk(disk, read_only)), zone_scope);
}

// Texts are copied into the document's allocator because `source` is a local and the record
// outlives this call. The mode can be a mere reference, since both of its values are literals.
GCECloud::Record GCECloud::ConvertDiskToAttachedDisk(const Disk& disk, bool read_only) const {
  Json att(rapidjson::kObjectType);
  auto& a = att.GetAllocator();
  // The device name is the disk's own name. DetachDisk and the attachment checks find the disk by
  // it, so the two must stay the same.
  att.AddMember("deviceName", rapidjson::Value(disk.Name.c_str(), a), a);
  att.AddMember("kind", rapidjson::Value(disk.Kind.c_str(), a), a);
  att.AddMember("mode", rapidjson::StringRef(read_only ? "READ_ONLY" : "READ_WRITE"), a);
  std::string source = api_->Base() + project_ + "/zones/" + Seg(disk.Zone) + "/disks/" + Seg(disk.Name);
  att.AddMember("source", rapidjson::Value(source.c_str(), a), a);
  att.AddMember("type", "PERSISTENT", a);
  return att;
}

base::Status GCECloud::DetachDisk(const std::string& device, const NodeName& node) {
  auto in = GetInstanceByName(node);
  // A node that is gone holds no disk, so detaching counts as done and a repeated detach does not
  // fail. Other lookup errors leave the state unknown and are returned.
  if (base::Is(in.status(), kInstanceNotFound)) {
    base::LogWarning("Instance {} does not exist. DetachDisk will assume PD {} is not attached to it.", base::strings::Quote(node), base::strings::Quote(device));
    return base::OkStatus();
  }
  if (!in.ok()) return base::Status(in.status().code(), fmt::format("error getting instance {}", base::strings::Quote(node)));
  std::string zone_scope = api_->Base() + project_ + "/zones/" + Seg(in->Zone);
  // The device name goes into the query and not the path, hence QueryEscape where the instance
  // name takes Seg.
  return api_->Change("POST", zone_scope + "/instances/" + Seg(in->Name) + "/detachDisk?deviceName=" + base::strings::QueryEscape(device), "",
                      zone_scope);
}

base::Result<bool> GCECloud::DiskIsAttached(const std::string& disk, const NodeName& node) {
  auto in = GetInstanceByName(node);
  if (base::Is(in.status(), kInstanceNotFound)) {
    base::LogWarning("Instance {} does not exist. DiskIsAttached will assume PD {} is not attached to it.", base::strings::Quote(node),
                     base::strings::Quote(disk));
    return false;
  }
  if (!in.ok()) return in.status();
  // Compares device names, which equal disk names for disks attached through AttachDisk.
  return std::find(in->DiskDeviceNames.begin(), in->DiskDeviceNames.end(), disk) != in->DiskDeviceNames.end();
}

base::Result<std::map<std::string, bool>> GCECloud::DisksAreAttached(const std::vector<std::string>& disks,
                                                                    const NodeName& node) {
  std::map<std::string, bool> out;
  // Each disk asked about gets an entry first, so the answer covers them all, even when the
  // instance does not exist. A name given twice gives one entry.
  for (const auto& d : disks) out[d] = false;
  auto in = GetInstanceByName(node);
  if (base::Is(in.status(), kInstanceNotFound)) {
    base::LogWarning("Instance {} does not exist. DisksAreAttached will assume PD [{}] are not attached to it.", base::strings::Quote(node),
                     fmt::join(disks, " "));
    return out;
  }
  if (!in.ok()) return in.status();
  for (const auto& dev : in->DiskDeviceNames) {
    // The check keeps operator[] from adding devices nobody asked about: for disks a and b on an
    // instance with boot and b, the answer is a=false, b=true.
    if (out.contains(dev)) out[dev] = true;
  }
  return out;
}

base::Status GCECloud::CreateDisk(const std::string& name, std::string disk_type, const std::string& zone,
                                  int64_t size_gb, const std::map<std::string, std::string>& tags) {
  // Lookups without a zone, deletion among them, search only the managed zones, so a disk created
  // elsewhere could not be found again by name.
  if (std::find(zones_.begin(), zones_.end(), zone) == zones_.end()) {
    return base::InvalidArgument(fmt::format("corvane does not manage zone {}", base::strings::Quote(zone)));
  }
  // The tags are stored as the disk's description, and are what later tells this claim's disk from
  // another's.
  std::string description = EncodeTags(tags);
  if (disk_type.empty()) disk_type = "pd-standard";
  if (disk_type != "pd-standard" && disk_type != "pd-ssd") {
    return base::InvalidArgument(fmt::format("invalid GCE disk type {}", base::strings::Quote(disk_type)));
  }
  std::string zone_scope = api_->Base() + project_ + "/zones/" + Seg(zone);
  Json disk(rapidjson::kObjectType);
  auto& a = disk.GetAllocator();
  disk.AddMember("name", rapidjson::Value(name.c_str(), a), a);
  // The size is sent as decimal text, so 10 goes out as "10".
  disk.AddMember("sizeGb", rapidjson::Value(std::to_string(size_gb).c_str(), a), a);
  disk.AddMember("description", rapidjson::Value(description.c_str(), a), a);
  std::string type_url = zone_scope + "/diskTypes/" + Seg(disk_type);
  disk.AddMember("type", rapidjson::Value(type_url.c_str(), a), a);
  // A refused insert is counted unless the disk exists already; the wait
  // counts as every change's does.
  const MetricContext ctx = DiskContext("create", zone);
  auto op = manager_->CreateDisk(project_, zone, disk);
  // Holds the refusal of the insert or, when it was accepted, the result of the wait. Either may
  // carry alreadyExists.
  base::Status st = op.ok() ? manager_->WaitForZoneOp(*op, zone, ctx) : op.status();
  if (!op.ok() && !HasReason(st, "alreadyExists")) return ctx.Observe(st);
  // Success and a failed wait both return here without another Observe, as the wait was given the
  // context. Only alreadyExists goes on to the comparison below.
  if (!HasReason(st, "alreadyExists")) return st;
  // A disk of that name exists: reuse it only when it is the disk the claim
  // asked for (size and tags); another claim's disk is not handed out.
  auto have = api_->Get(zone_scope + "/disks/" + Seg(name));
  if (!have.ok()) return have.status();
  std::string have_size = Str(*have, "sizeGb");
  // The size is accepted as text or as a number; both 10 and "10" end up as "10" for the
  // comparison.
  if (have->HasMember("sizeGb") && (*have)["sizeGb"].IsInt64()) have_size = std::to_string((*have)["sizeGb"].GetInt64());
  // The tags are compared as encoded text, so a description with the same pairs in another order
  // or spacing counts as a different disk.
  if (have_size != std::to_string(size_gb) || Str(*have, "description") != description) {
    return base::AlreadyExists(fmt::format(
        "GCE PD {} already exists with another size or other tags (size {} GB, description {}); not reusing it",
        base::strings::Quote(name), have_size, base::strings::Quote(Str(*have, "description"))));
  }
  base::LogWarning("GCE PD {} already exists, reusing", base::strings::Quote(name));
  return base::OkStatus();
}

base::Status GCECloud::DoDeleteDisk(const std::string& name) {
  // The zone has to be found first: both the request and the metric context need it. A name
  // present in several zones fails here, before anything is deleted.
  UNICORV_ASSIGN_OR_RETURN(auto disk, GetDiskUnknownZone(name));
  const MetricContext ctx = DiskContext("delete", disk.Zone);
  auto op = manager_->DeleteDisk(project_, disk.Zone, name);
  // A refused request never reaches the wait, so it is observed here; an accepted one is left to
  // the wait.
  if (!op.ok()) return ctx.Observe(op.status());
  return manager_->WaitForZoneOp(*op, disk.Zone, ctx);
}

base::Status GCECloud::DeleteDisk(const std::string& name) {
  base::Status st = DoDeleteDisk(name);
  // The reason may come from the request or from the wait. The separate error type lets callers
  // tell a disk still in use from other failures.
  if (HasReason(st, "resourceInUseByAnotherResource")) return volume::NewDeletedVolumeInUseError(st.message());
  // A disk that is already gone counts as deleted, so deletion can be repeated.
  if (base::Is(st, kDiskNotFound)) return base::OkStatus();
  return st;
}

base::Result<std::map<std::string, std::string>> GCECloud::GetAutoLabelsForPD(const std::string& name,
                                                                              const std::string& zone) {
  std::string z = zone;
  if (!z.empty()) {
    // Only the status matters: a given zone is kept as it is, but labels are refused for a disk
    // that is not there.
    UNICORV_RETURN_IF_ERROR(GetDiskByName(name, z).status());
  } else {
    UNICORV_ASSIGN_OR_RETURN(auto d, GetDiskUnknownZone(name));
    z = d.Zone;
  }
  UNICORV_ASSIGN_OR_RETURN(auto region, GetGCERegion(z));
  if (z.empty() || region.empty()) {
    return base::InvalidArgument(fmt::format("PD did not have zone/region information: {}", base::strings::Quote(name)));
  }
  return std::map<std::string, std::string>{{kZoneLabel, z}, {kRegionLabel, region}};
}

base::Result<std::map<std::string, std::string>> GCECloud::GetLabelsForVolume(const api::PersistentVolume& pv) {
  const auto& src = pv.Spec.PersistentVolumeSource.GCEPersistentDisk;
  // A volume of another kind gets no labels, and that is not an error.
  if (!src) return std::map<std::string, std::string>{};
  // The empty zone makes the lookup search all managed zones, so a name found in two of them is an
  // error and yields no labels.
  return GetAutoLabelsForPD(src->PDName, "");
}

}  // namespace unicorv::pkg::cloudprovider::gce
