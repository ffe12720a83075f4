// Cinder volumes: the version chosen from the configuration or the
// service's version document, then reads, creation, deletion, and
// attachments through Nova.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/client.h"
#include "pkg/cloudprovider/providers/openstack/metrics.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme and host of `url`, with "/" as the path.
std::string RootOf(const std::string& url) {
  size_t host = url.find("//");
  size_t slash = url.find('/', host == std::string::npos ? 0 : host + 2);
  return (slash == std::string::npos ? url : url.substr(0, slash)) + "/";
}

// The text member `key` of a volume record, "" when absent or null. A
// member of another type fails the read: a volume whose attachment does not
// name its server as text must not be taken for an unattached one.
base::Status ReadText(const rapidjson::Value& v, const char* key, std::string* out,
                      std::string_view what = "volume answer") {
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return base::OkStatus();
  if (!it->value.IsString()) return base::Internal(fmt::format("{}: member \"{}\" is not a string", what, key));
  *out = it->value.GetString();
  return base::OkStatus();
}

// The provider's record of a volume answer (the first attachment only).
base::Result<Volume> DecodeVolume(const rapidjson::Value& v, bool v1) {
  Volume out;
  UNICORV_RETURN_IF_ERROR(ReadText(v, "id", &out.ID));
  UNICORV_RETURN_IF_ERROR(ReadText(v, v1 ? "display_name" : "name", &out.Name));
  UNICORV_RETURN_IF_ERROR(ReadText(v, "status", &out.Status));
  auto list = v.FindMember("attachments");
  if (list == v.MemberEnd() || list->value.IsNull()) return out;
  if (!list->value.IsArray()) return base::Internal("volume answer: member \"attachments\" is not a list");
  if (list->value.Empty()) return out;
  const auto& a = list->value[0];
  if (!a.IsObject()) return base::Internal("volume answer: an attachment is not an object");
  UNICORV_RETURN_IF_ERROR(ReadText(a, "server_id", &out.AttachedServerId));
  if (!out.AttachedServerId.empty()) UNICORV_RETURN_IF_ERROR(ReadText(a, "device", &out.AttachedDevice));
  return out;
}

// The versions of a version document (none without a "versions" member).
// A list or entry of another shape is a page that cannot be read, not one
// whose odd entries are passed over.
base::Result<std::vector<ApiVersion>> DecodeVersions(const rapidjson::Value& doc) {
  std::vector<ApiVersion> out;
  auto list = doc.FindMember("versions");
  if (list == doc.MemberEnd() || list->value.IsNull()) return out;
  if (!list->value.IsArray()) return base::Internal("version document: member \"versions\" is not a list");
  for (const auto& e : list->value.GetArray()) {
    if (!e.IsObject()) return base::Internal("version document: a version is not an object");
    ApiVersion v;
    std::string updated;
    UNICORV_RETURN_IF_ERROR(ReadText(e, "id", &v.id, "version document"));
    UNICORV_RETURN_IF_ERROR(ReadText(e, "status", &v.status, "version document"));
    UNICORV_RETURN_IF_ERROR(ReadText(e, "updated", &updated, "version document"));
    out.push_back(std::move(v));
  }
  return out;
}

// The ID and zone of a create answer. The ID becomes the provisioned
// volume's: an answer that names none as text is a failed creation, not a
// volume without an ID.
base::Status DecodeCreated(const rapidjson::Value& doc, std::string* id, std::string* zone) {
  auto v = doc.FindMember("volume");
  if (v == doc.MemberEnd() || !v->value.IsObject()) return base::Internal("create answer holds no volume");
  UNICORV_RETURN_IF_ERROR(ReadText(v->value, "id", id));
  UNICORV_RETURN_IF_ERROR(ReadText(v->value, "availability_zone", zone));
  if (id->empty()) return base::Internal("create answer names no volume ID");
  return base::OkStatus();
}

}  // namespace

std::string DetectBlockStorageVersion(std::vector<ApiVersion> versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  for (const char* want : {"CURRENT", "SUPPORTED"}) {
    for (const auto& v : versions) {
      if (Upper(v.status) != want) continue;
      std::string got = AutoVersionSelector(v);
      if (!got.empty()) {
        UNICORV_V(3)("Blockstorage API version probing has found a suitable {} api version: {}", want, got);
        return got;
      }
    }
  }
  return "";
}

std::string AutoVersionSelector(const ApiVersion& version) {
  const std::string id = Lower(version.id);
  return id == "v2.0" ? "v2" : id == "v1.0" ? "v1" : "";
}

std::vector<std::string> DeviceNameCandidates(const std::string& volume_id) {
  std::string head = volume_id.substr(0, std::min<size_t>(20, volume_id.size()));
  std::string flat = volume_id;
  flat.erase(std::remove(flat.begin(), flat.end(), '-'), flat.end());
  return {"virtio-" + head, "scsi-0QEMU_QEMU_HARDDISK_" + head, "wwn-0x" + flat};
}

base::Result<std::pair<std::string, std::string>> OpenStack::VolumeService() {
  const std::string& v = cfg_.BlockStorage.BSVersion;
  auto endpoint = [&](const std::string& version) -> base::Result<std::pair<std::string, std::string>> {
    auto url = client_->EndpointFor(version == "v1" ? "volume" : "volumev2");
    if (!url.ok()) {
      base::LogError("Unable to initialize cinder {} client for region: {}", version, cfg_.Global.Region);
      return url.status();
    }
    return std::make_pair(*url, version);
  };
  if (v == "v1" || v == "v2") return endpoint(v);
  if (v != "auto") {
    auto s = base::InvalidArgument(fmt::format("Config error: unrecognised bs-version \"{}\"", v));
    base::LogWarning("{}", s.message());
    return s;
  }
  UNICORV_ASSIGN_OR_RETURN(auto v1, endpoint("v1"));
  const std::string root = RootOf(v1.first);
  auto text = client_->DoText("GET", root, "", 300);
  base::Result<std::vector<ApiVersion>> versions = text.status();
  if (text.ok()) {
    auto doc = ParseAnswer(*text, "GET " + root);
    versions = doc.ok() ? DecodeVersions(*doc) : base::Result<std::vector<ApiVersion>>(doc.status());
    if (!versions.ok()) base::LogError("Unable to extract api versions from page: {}", versions.status().message());
  }
  if (!versions.ok()) {
    base::LogError("Error when retrieving list of supported blockstorage api versions: {}",
                   versions.status().message());
    return versions.status();
  }
  std::string got = DetectBlockStorageVersion(*versions);
  if (got.empty()) return base::Unavailable("BS API version autodetection failed.");
  return endpoint(got);
}

base::Result<Volume> OpenStack::GetVolume(const std::string& id) {
  auto svc = VolumeService();
  if (!svc.ok()) {
    base::LogError("Unable to initialize cinder client for region: {}", cfg_.Global.Region);
    return svc.status();
  }
  const auto start = std::chrono::steady_clock::now();
  auto doc = client_->Do("GET", svc->first + "/volumes/" + Seg(id), "");
  RecordOpenstackOperationMetric("get_" + svc->second + "_volume", start, doc.status());
  if (!doc.ok() || !doc->HasMember("volume") || !(*doc)["volume"].IsObject()) {
    base::LogError("Error occurred getting volume by ID: {}", id);
    return doc.ok() ? base::Internal("volume answer holds no volume") : doc.status();
  }
  auto out = DecodeVolume((*doc)["volume"], svc->second == "v1");
  if (!out.ok()) base::LogError("Error occurred getting volume by ID: {}", id);
  return out;
}

base::Result<std::pair<std::string, std::string>> OpenStack::CreateVolume(
    const std::string& name, int size_gb, const std::string& type, const std::string& zone,
    const std::map<std::string, std::string>* tags) {
  auto svc = VolumeService();
  if (!svc.ok()) {
    base::LogError("Unable to initialize cinder client for region: {}", cfg_.Global.Region);
    return svc.status();
  }
  std::string body = fmt::format(R"("size":{})", size_gb);
  if (!zone.empty()) body += fmt::format(R"(,"availability_zone":{})", JsonQuote(zone));
  if (!name.empty()) body += fmt::format(R"(,"{}":{})", svc->second == "v1" ? "display_name" : "name", JsonQuote(name));
  if (!type.empty()) body += fmt::format(R"(,"volume_type":{})", JsonQuote(type));
  if (tags && !tags->empty()) {
    std::string m;
    for (const auto& [k, v] : *tags) m += fmt::format("{}{}:{}", m.empty() ? "" : ",", JsonQuote(k), JsonQuote(v));
    body += R"(,"metadata":{)" + m + "}";
  }
  const auto start = std::chrono::steady_clock::now();
  auto doc = client_->Do("POST", svc->first + "/volumes", R"({"volume":{)" + body + "}}");
  RecordOpenstackOperationMetric("create_" + svc->second + "_volume", start, doc.status());
  std::string id, az;
  base::Status s = doc.status();
  if (s.ok()) s = DecodeCreated(*doc, &id, &az);
  if (!s.ok()) {
    base::LogError("Failed to create a {} GB volume: {}", size_gb, s.message());
    return s;
  }
  base::LogInfo("Created volume {} in Availability Zone: {}", id, az);
  return std::make_pair(id, az);
}

base::Result<bool> OpenStack::DiskIsUsed(const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(id));
  return !v.AttachedServerId.empty();
}

base::Status OpenStack::DeleteVolume(const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(bool used, DiskIsUsed(id));
  if (used) {
    return volume::NewDeletedVolumeInUseError(
        fmt::format("Cannot delete the volume {}, it's still attached to a node", base::strings::Quote(id)));
  }
  auto svc = VolumeService();
  if (!svc.ok()) {
    base::LogError("Unable to initialize cinder client for region: {}", cfg_.Global.Region);
    return svc.status();
  }
  const auto start = std::chrono::steady_clock::now();
  auto s = client_->Do("DELETE", svc->first + "/volumes/" + Seg(id), "").status();
  RecordOpenstackOperationMetric("delete_" + svc->second + "_volume", start, s);
  if (!s.ok()) base::LogError("Cannot delete volume {}: {}", id, s.message());
  return s;
}

base::Result<OpenStack::Pending> OpenStack::OperationPending(const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(id));
  if (v.Status == "error") {
    base::LogError("status of volume {} is {}", id, v.Status);
    return Pending{false, v.Status};
  }
  bool settled = v.Status == "available" || v.Status == "in-use" || v.Status == "deleted";
  return Pending{!settled, v.Status};
}

base::Result<std::string> OpenStack::AttachDisk(const std::string& instance, const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(id));
  if (v.Status != "available") {
    auto s = base::FailedPrecondition(fmt::format("volume {} status is {}, not {}, can not be attached to instance {}.",
                                                  v.Name, v.Status, "available", instance));
    base::LogError("{}", s.message());
    return s;
  }
  UNICORV_ASSIGN_OR_RETURN(auto compute, ComputeEndpoint());
  if (!v.AttachedServerId.empty()) {
    if (v.AttachedServerId == instance) {
      UNICORV_V(4)("Disk {} is already attached to instance {}", id, instance);
      return v.ID;
    }
    auto s = base::FailedPrecondition(fmt::format("Disk {} is attached to a different instance ({})", id, v.AttachedServerId));
    UNICORV_V(2)("{}", s.message());
    return s;
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = client_->Do("POST", compute + "/servers/" + Seg(instance) + "/os-volume_attachments",
                       fmt::format(R"({{"volumeAttachment":{{"volumeId":{}}}}})", JsonQuote(v.ID)));
  RecordOpenstackOperationMetric("attach_disk", start, r.status());
  if (!r.ok()) {
    base::LogError("Failed to attach {} volume to {} compute: {}", id, instance, r.status().message());
    return r.status();
  }
  UNICORV_V(2)("Successfully attached {} volume to {} compute", id, instance);
  return v.ID;
}

base::Status OpenStack::DetachDisk(const std::string& instance, const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(id));
  if (v.Status != "in-use") {
    auto s = base::FailedPrecondition(fmt::format("can not detach volume {}, its status is {}.", v.Name, v.Status));
    base::LogError("{}", s.message());
    return s;
  }
  UNICORV_ASSIGN_OR_RETURN(auto compute, ComputeEndpoint());
  if (v.AttachedServerId != instance) {
    auto s = base::FailedPrecondition(
        fmt::format("Disk: {} has no attachments or is not attached to compute: {}", v.Name, instance));
    base::LogError("{}", s.message());
    return s;
  }
  const auto start = std::chrono::steady_clock::now();
  auto s = client_->Do("DELETE", compute + "/servers/" + Seg(instance) + "/os-volume_attachments/" + Seg(v.ID), "").status();
  RecordOpenstackOperationMetric("detach_disk", start, s);
  if (!s.ok()) {
    base::LogError("Failed to delete volume {} from compute {} attached {}", v.ID, instance, s.message());
    return s;
  }
  UNICORV_V(2)("Successfully detached volume: {} from compute: {}", v.ID, instance);
  return base::OkStatus();
}

base::Result<bool> OpenStack::DiskIsAttached(const std::string& instance, const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(id));
  return v.AttachedServerId == instance;
}

base::Result<std::map<std::string, bool>> OpenStack::DisksAreAttached(const std::string& instance,
                                                                      const std::vector<std::string>& ids) {
  std::map<std::string, bool> out;
  base::Status first;
  for (const auto& id : ids) {
    auto a = DiskIsAttached(instance, id);
    out[id] = a.ok() && *a;
    if (!a.ok() && !IsHttpCode(a.status(), 404) && first.ok()) first = a.status();
  }
  if (!first.ok()) return first;
  return out;
}

base::Result<std::string> OpenStack::GetAttachmentDiskPath(const std::string& instance, const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(id));
  if (v.Status != "in-use") {
    auto s = base::FailedPrecondition(fmt::format("can not get device path of volume {}, its status is {}.", v.Name, v.Status));
    base::LogError("{}", s.message());
    return s;
  }
  if (v.AttachedServerId.empty()) {
    auto s = base::FailedPrecondition(fmt::format("volume {} has no ServerId.", id));
    base::LogError("{}", s.message());
    return s;
  }
  if (v.AttachedServerId == instance) return v.AttachedDevice;
  auto s = base::FailedPrecondition(fmt::format(
      "Disk {} is attached to a different compute: {}, should be detached before proceeding", base::strings::Quote(id),
      base::strings::Quote(v.AttachedServerId)));
  base::LogError("{}", s.message());
  return s;
}

std::string OpenStack::GetDevicePath(const std::string& id) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.disk_by_id_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  auto candidates = DeviceNameCandidates(id);
  for (const auto& n : names) {
    if (std::find(candidates.begin(), candidates.end(), n) != candidates.end()) {
      std::string path = settings_.disk_by_id_dir + "/" + n;
      UNICORV_V(4)("Found disk attached as {}; full devicepath: {}\n", base::strings::Quote(n), path);
      return path;
    }
  }
  base::LogWarning("Failed to find device for the volumeID: {}\n", base::strings::Quote(id));
  return "";
}

}  // namespace unicorv::pkg::cloudprovider::openstack
