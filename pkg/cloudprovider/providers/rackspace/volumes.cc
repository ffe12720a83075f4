// The Cinder volume plug-in's operations: attachments through Nova's
// volume attachments, volume states from block storage v1. Volumes are not
// created or deleted here.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/client.h"
#include "pkg/cloudprovider/providers/rackspace/rackspace.h"

namespace unicorv::pkg::cloudprovider::rackspace {

// The one place volume records are read; the other operations here start from its result and keep
// no copy between calls. A failure is logged with the ID asked for, so callers just pass the
// status on.
base::Result<RackspaceVolume> Rackspace::GetVolume(const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto endpoint, client_->EndpointFor("volume"));
  auto doc = client_->Do("GET", endpoint + "/volumes/" + openstack::Seg(id), "");
  if (!doc.ok() || !doc->HasMember("volume") || !(*doc)["volume"].IsObject()) {
    base::LogError("Error occurred getting volume by ID: {}", id);
    // A failed request keeps its own status, while an answer without a "volume" object becomes an
    // internal error.
    return doc.ok() ? base::Internal("volume answer holds no volume") : doc.status();
  }
  const auto& v = (*doc)["volume"];
  // The record's own fields are text: one of another type fails the read,
  // so an odd status never passes for a pending one nor an odd ID for none.
  // The attachments are free-form; null counts as absent.
  if (base::Status typed = CheckTextMembers(v, {"id", "display_name", "status"}, "volume"); !typed.ok()) {
    base::LogError("Error occurred getting volume by ID: {}", id);
    return typed;
  }
  RackspaceVolume out{JsonStr(v, "id"), JsonStr(v, "display_name"), JsonStr(v, "status"), {}};
  // Anything but an array is read as no attachments, without failing the call.
  if (v.HasMember("attachments") && v["attachments"].IsArray()) {
    for (const auto& a : v["attachments"].GetArray()) {
      RackspaceVolume::Attachment att;
      // The ID stays absent rather than becoming "", so it can never compare equal to an instance,
      // not even to an empty one.
      if (a.IsObject() && a.HasMember("server_id") && a["server_id"].IsString()) {
        att.server_id = a["server_id"].GetString();
      }
      att.device = a.IsObject() ? JsonStr(a, "device") : "";
      // Every entry is kept, even one that isn't an object, because callers decide by count. With
      // "attachments":[5] the volume has one attachment of unknown holder, and AttachDisk refuses
      // it instead of treating it as free.
      out.attachments.push_back(std::move(att));
    }
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> Rackspace::CreateVolume(const std::string&, int, const std::string&,
                                                                       const std::string&,
                                                                       const std::map<std::string, std::string>*) {
  return base::Unimplemented("unimplemented");
}

base::Status Rackspace::DeleteVolume(const std::string&) { return base::Unimplemented("unimplemented"); }

// Three states are settled: "error", "available" and "in-use". Any other text, an empty one
// included, is pending.
base::Result<std::pair<bool, std::string>> Rackspace::OperationPending(const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(volume));
  // An error state is a successful answer with false, not a failed call; the caller has to look at
  // the status it gets back.
  if (v.status == "error") {
    base::LogError("status of volume {} is {}", volume, v.status);
    return std::pair{false, v.status};
  }
  if (v.status == "available" || v.status == "in-use") return std::pair{false, v.status};
  return std::pair{true, v.status};
}

// Checks run from the volume's status to its holder, and the request is sent only when both allow
// it. Returns the volume's ID, not a device path; GetAttachmentDiskPath gives that.
base::Result<std::string> Rackspace::AttachDisk(const std::string& instance, const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(volume));
  if (v.status != "available") {
    auto msg = fmt::format("volume {} status is {}, not {}, can not be attached to instance {}.", v.name, v.status,
                           "available", instance);
    base::LogError("{}", msg);
    return base::FailedPrecondition(msg);
  }
  // Asked for after the status check, so a volume in the wrong state is reported as such even
  // where the region has no compute endpoint.
  UNICORV_ASSIGN_OR_RETURN(const std::string compute, Compute());
  if (!v.attachments.empty()) {
    const auto& first = v.attachments.front().server_id;
    // Repeating an attach for the same instance succeeds without a second request.
    if (first && *first == instance) {
      UNICORV_V(4)("Volume: {} is already attached to compute: {}", base::strings::Quote(v.id), base::strings::Quote(instance));
      return v.id;
    }
    auto msg = fmt::format("Volume {} is attached to a different compute: {}, should be detached before proceeding",
                           base::strings::Quote(v.id), base::strings::Quote(first.value_or("")));
    base::LogError("{}", msg);
    return base::FailedPrecondition(msg);
  }
  // The instance is encoded as one path segment and the volume ID, taken from the record just
  // read, as a JSON string: two places, two kinds of quoting.
  auto res = client_->Do("POST", compute + "/servers/" + openstack::Seg(instance) + "/os-volume_attachments",
                         "{\"volumeAttachment\":{\"volumeId\":" + JsonQuote(v.id) + "}}");
  if (!res.ok()) {
    base::LogError("Failed to attach {} volume to {} compute", v.id, instance);
    return res.status();
  }
  UNICORV_V(2)("Successfully attached {} volume to {} compute", v.id, instance);
  return v.id;
}

// Sends the DELETE only when the volume is "in-use" and its single attachment belongs to this
// instance; every other state is a failed precondition. A repeated detach is thus an error here,
// and callers that want it to succeed must ask DiskIsAttached first.
base::Status Rackspace::DetachDisk(const std::string& instance, const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(volume));
  if (v.status != "in-use") {
    auto msg = fmt::format("can not detach volume {}, its status is {}.", v.name, v.status);
    base::LogError("{}", msg);
    return base::FailedPrecondition(msg);
  }
  UNICORV_ASSIGN_OR_RETURN(const std::string compute, Compute());
  // Tested before the holder, so a shared volume is refused even for an instance that does hold
  // it.
  if (v.attachments.size() > 1) {
    auto msg = fmt::format("Volume {} is attached to multiple instances, which is not supported by this provider.", v.id);
    base::LogError("{}", msg);
    return base::FailedPrecondition(msg);
  }
  // Compares an optional with a string: an attachment without a server ID is unequal to every
  // instance and falls through to the refusal below.
  if (v.attachments.size() == 1 && v.attachments.front().server_id == instance) {
    auto st = client_->Do("DELETE", compute + "/servers/" + openstack::Seg(instance) + "/os-volume_attachments/" + openstack::Seg(v.id), "").status();
    if (!st.ok()) {
      base::LogError("Failed to delete volume {} from compute {} attached {}", v.id, instance, st.message());
      return st;
    }
    UNICORV_V(2)("Successfully detached volume: {} from compute: {}", v.id, instance);
    return base::OkStatus();
  }
  auto msg = fmt::format("Disk: {} has no attachments or is not attached to compute: {}", v.name, instance);
  base::LogError("{}", msg);
  return base::FailedPrecondition(msg);
}

// Has no way to report an error: "" stands for a failed read, for no attachment and for several.
// Only an unexpected count is logged here, as GetVolume logs bad answers itself.
std::string Rackspace::GetDevicePath(const std::string& volume) {
  auto v = GetVolume(volume);
  if (!v.ok()) return "";
  if (v->attachments.size() == 1) return v->attachments.front().device;
  base::LogWarning("Unexpected number of volume attachments on {}: {}", volume, v->attachments.size());
  return "";
}

// Unlike GetDevicePath, it ties the device to the instance asking and says why there is none. Only
// the first attachment is considered.
base::Result<std::string> Rackspace::GetAttachmentDiskPath(const std::string& instance, const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(volume));
  if (v.status != "in-use") {
    auto msg = fmt::format("can not get device path of volume {}, its status is {}.", v.name, v.status);
    base::LogError("{}", msg);
    return base::FailedPrecondition(msg);
  }
  // This test also guards the dereference below, which needs both an entry and a server ID in it.
  if (v.attachments.empty() || !v.attachments.front().server_id) {
    auto msg = fmt::format("volume {} is not attached to {}", volume, instance);
    base::LogError("{}", msg);
    return base::NotFound(msg);
  }
  const std::string& server = *v.attachments.front().server_id;
  if (server == instance) return v.attachments.front().device;
  auto msg = fmt::format("Disk {} is attached to a different compute: {}, should be detached before proceeding",
                         base::strings::Quote(volume), base::strings::Quote(server));
  base::LogError("{}", msg);
  return base::FailedPrecondition(msg);
}

// Looks at the first attachment only and ignores the status. For a volume held by id-1 and then
// id-2, the answer is true for id-1 and false for id-2.
base::Result<bool> Rackspace::DiskIsAttached(const std::string& instance, const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetVolume(volume));
  return !v.attachments.empty() && v.attachments.front().server_id == instance;
}

base::Result<std::map<std::string, bool>> Rackspace::DisksAreAttached(const std::string& instance,
                                                                      const std::vector<std::string>& volumes) {
  std::map<std::string, bool> out;
  // Filled in beforehand so that each volume asked about has an entry; a name given twice shares
  // one.
  for (const auto& v : volumes) out[v] = false;
  std::optional<base::Status> err;
  for (const auto& v : volumes) {
    auto attached = DiskIsAttached(instance, v);
    if (!attached.ok()) {
      // The earlier message is formatted into the new one before err is replaced, so the chain
      // grows at the front. If u-1 and then u-2 fail, the text begins with u-2, goes on with u-1
      // and ends in "<nil>".
      err = base::Unavailable(fmt::format("Error in checking disk {} attached: {} \n {}", base::strings::Quote(v),
                                          attached.status().message(), err ? err->message() : "<nil>"));
      continue;
    }
    if (*attached) out[v] = true;
  }
  // One failure discards the answers already gathered, so a caller never takes a partial map for a
  // complete one.
  if (err) return *err;
  return out;
}

}  // namespace unicorv::pkg::cloudprovider::rackspace
