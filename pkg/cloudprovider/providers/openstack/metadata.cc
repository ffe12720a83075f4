// The local instance's ID and metadata: the cloud-init instance-id file,
// then the config drive, then the metadata service.
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/http/deadline.h"
#include "base/log.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

namespace fs = std::filesystem;
namespace bh = base::http::bh;
// Relative on purpose: it is joined with a "/" both below the mount directory of the config drive
// and after the metadata service's base URL.
constexpr char kMetadataPath[] = "openstack/2012-08-10/meta_data.json";

// Strips whitespace at both ends, so " i-1\n" becomes "i-1". For text that is all whitespace the
// first erase empties the string; the second search then finds nothing, and npos + 1 wraps to 0,
// which is a valid start for erasing an empty string.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

}  // namespace

// The decoder's own complaint is the error, so an operator sees what is
// wrong with the document; a member of another type fails the decode, null
// counts as absent. One JSON value is read: what follows it is not looked at.
base::Result<Metadata> ParseMetadata(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    return base::InvalidArgument(
        fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) return base::InvalidArgument("the metadata is not a JSON object");
  Metadata m;
  // The pairs point into m, so one loop fills all three fields under the same type rules.
  for (auto [key, field] : {std::pair{"uuid", &m.Uuid}, std::pair{"name", &m.Name},
                            std::pair{"availability_zone", &m.AvailabilityZone}}) {
    auto it = doc.FindMember(key);
    // A missing name or availability zone stays "" and is accepted; the uuid alone is mandatory,
    // and the check after the loop catches it whether it was absent, null or "".
    if (it == doc.MemberEnd() || it->value.IsNull()) continue;
    if (!it->value.IsString()) return base::InvalidArgument(fmt::format("member \"{}\" is not a string", key));
    *field = it->value.GetString();
  }
  if (m.Uuid.empty()) return ErrEmptyMetadataUUID();
  return m;
}

// A missing, unreadable or blank file falls through to the metadata. Since ParseMetadata refuses
// an empty uuid, a successful result is never an empty ID.
base::Result<std::string> OpenStack::ReadInstanceID() {
  std::ifstream in(settings_.instance_id_file);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = Trim(ss.str());
    UNICORV_V(3)("Got instance id from {}: {}", settings_.instance_id_file, id);
    if (!id.empty()) return id;
  }
  UNICORV_ASSIGN_OR_RETURN(auto md, GetMetadata());
  return md.Uuid;
}

// Returns the cached document or fetches and stores it. The mutex is not held while fetching, so a
// slow mount or request does not block other callers; two first callers may therefore both fetch,
// and the later one's copy stays. Failures are not stored, so the next call tries both sources
// again.
base::Result<Metadata> OpenStack::GetMetadata() {
  {
    base::MutexLock l(md_mu_);
    if (metadata_) return *metadata_;
  }
  auto md = MetadataFromConfigDrive();
  // The drive's error is replaced here: when both sources fail, the caller sees the service's.
  if (!md.ok()) md = MetadataFromService();
  if (!md.ok()) return md.status();
  base::MutexLock l(md_mu_);
  metadata_ = *md;
  return *md;
}

base::Result<Metadata> OpenStack::MetadataFromConfigDrive() {
  std::string device = settings_.config_drive_device;
  std::error_code ec;
  // Only a path known to be absent leads to the search by label. If the lookup itself fails, ec is
  // set and the configured path is kept for the mount attempt.
  if (!fs::exists(device, ec) && !ec) {
    auto runner = settings_.runner ? settings_.runner : std::shared_ptr<util::exec::Interface>(util::exec::New());
    auto out = runner->Command("blkid", {"-l", "-t", "LABEL=config-2", "-o", "device"})->CombinedOutput();
    if (!out.err.ok()) {
      UNICORV_V(2)("Unable to run blkid: {}", out.err.status.message());
      return out.err.status;
    }
    // blkid ends its output with a newline, which would otherwise become part of the device path.
    device = Trim(out.bytes);
  }
  std::string tmp = settings_.temp_dir.empty() ? fs::temp_directory_path(ec).string() : settings_.temp_dir;
  std::string tmpl = tmp + "/configdriveXXXXXX";
  // mkdtemp overwrites the six X's in place, so tmpl holds the real directory name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoStatus(errno, "mkdtemp " + tmpl);
  std::string dir = tmpl;
  auto mounter = settings_.mounter ? settings_.mounter : std::make_shared<util::mount::Mounter>();
  // The lambda gives its early returns one common exit, so the temporary directory is removed
  // after a failed mount too.
  auto result = [&]() -> base::Result<Metadata> {
    UNICORV_V(4)("Attempting to mount configdrive {} on {}", device, dir);
    // The drive may carry either filesystem; an iso9660 failure is passed over silently and only
    // the vfat one is reported.
    if (!mounter->Mount(device, dir, "iso9660", {"ro"}).ok()) {
      auto s = mounter->Mount(device, dir, "vfat", {"ro"});
      if (!s.ok()) {
        base::LogError("Error mounting configdrive {}: {}", device, s.message());
        return s;
      }
    }
    UNICORV_V(4)("Configdrive mounted on {}", dir);
    std::ifstream in(dir + "/" + kMetadataPath);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    base::Result<Metadata> md = in ? ParseMetadata(ss.str())
                                   : base::Result<Metadata>(base::NotFound(fmt::format("open {}", kMetadataPath)));
    if (!in) base::LogError("Error reading {} on config drive: {}", kMetadataPath, md.status().message());
    // The file must be closed first, because an open file keeps the mount busy and the unmount
    // would fail.
    in.close();
    if (auto u = mounter->Unmount(dir); !u.ok()) base::LogWarning("unmount {}: {}", dir, u.message());
    return md;
  }();
  // This removes only an empty directory, so if the unmount failed the drive's files are left
  // alone. The error goes to ec and does not affect the result.
  fs::remove(dir, ec);
  return result;
}

base::Result<Metadata> OpenStack::MetadataFromService() {
  std::string url = settings_.metadata_url + "/" + kMetadataPath;
  UNICORV_V(4)("Attempting to fetch metadata from {}", url);
  // The fake and any https service are checked against the configured CA.
  base::http::Client client(ClientOptionsFor(cfg_.Global.CAFile));
  auto res = base::http::DoWithin(client, url, base::http::Request{bh::verb::get, "/", 11}, settings_.request_timeout);
  if (!res.ok()) {
    UNICORV_V(3)("Cannot read {}: {}", url, res.status().message());
    return res.status();
  }
  // Any status but 200 is an error, other 2xx codes included, so that an error page is not parsed
  // as metadata.
  if (res->result_int() != 200) {
    auto s = base::Unavailable(fmt::format("Unexpected status code when reading metadata from {}: {} {}", url,
                                           res->result_int(), std::string(res->reason())));
    UNICORV_V(3)("{}", s.message());
    return s;
  }
  return ParseMetadata(res->body());
}

}  // namespace unicorv::pkg::cloudprovider::openstack
