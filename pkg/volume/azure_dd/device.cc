// Finding an attached data disk's device by its LUN in sysfs, and formatting
// a device that holds nothing yet.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/volume/azure_dd/plugin.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/disk_mount.h"

namespace unicorv::pkg::volume::azure_dd {
namespace {

namespace fs = std::filesystem;
using util::blockdev::ReadDirNames;

// Turns a LUN into a device path by walking sysfs, and puts a file system on a device that probes
// as blank. A lookup first collects the device names that the Azure links point to, then passes
// over those names while it matches SCSI entries by LUN, vendor and model. It does not rescan by
// itself: ScsiHostRescan is a separate step that asks the kernel to look for new devices. Failures
// end in a skipped entry, a log line or an empty path, so callers get no error value.
constexpr char kAzureDiskLinks[] = "/dev/disk/azure/";
constexpr char kScsiHosts[] = "/sys/class/scsi_host/";
constexpr char kScsiDevices[] = "/sys/bus/scsi/devices";

// Only a file that cannot be opened gives an error; an empty file gives an empty string.
base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::NotFound(fmt::format("cat: {}: cannot be read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<std::string> ListAzureDiskPath(const std::string& root) {
  std::vector<std::string> out;
  const std::string dir = util::UnderRoot(root, kAzureDiskLinks);
  for (const auto& name : ReadDirNames(dir)) {
    std::error_code ec;
    // An entry that is not a symbolic link, such as a subdirectory, sets ec and is left out.
    const std::string target = fs::read_symlink(dir + name, ec).string();
    if (ec) continue;
    // Keeps the last path element, so ../../sda becomes sda, the form that the lookup compares
    // with; a target without a slash is kept whole.
    out.push_back(target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1));
  }
  UNICORV_V(12)("Azure sys disks paths: [{}]", fmt::join(out, " "));
  return out;
}

void ScsiHostRescan(const std::string& root) {
  const std::string dir = util::UnderRoot(root, kScsiHosts);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    base::LogWarning("failed to read {}, err {}", dir, ec ? ec.message() : "not a directory");
    return;
  }
  // A listing cut short is reported like one that cannot be read.
  base::Result<std::vector<std::string>> names = base::ListDir(dir);
  if (!names.ok()) {
    base::LogWarning("failed to read {}, err {}", dir, names.status().message());
    return;
  }
  for (const auto& name : *names) {
    const std::string scan = dir + name + "/scan";
    std::ofstream out(scan, std::ios::trunc);
    // The three dashes are wildcards for channel, target and LUN, so the host scans all of them.
    out << "- - -";
    // Without the flush the write could wait for the destructor, and its failure would be missed
    // by the test below. A failed open shows in the same test, and the loop goes on to the next
    // host.
    out.flush();
    if (!out) base::LogWarning("failed to rescan scsi host {}", scan);
  }
}

std::string FindDiskByLun(int lun, const std::string& root) {
  return FindDiskByLunWithConstraint(lun, root, ListAzureDiskPath(root));
}

// Returns the first match whose block device is not in skip, or an empty string when no entry
// qualifies.
std::string FindDiskByLunWithConstraint(int lun, const std::string& root, const std::vector<std::string>& skip) {
  // Matches the vendor text followed by the model text, each with optional trailing spaces and its
  // own newline.
  static const std::regex vhd("^MSFT[ ]{0,}\nVIRTUAL DISK[ ]{0,}\n$");
  const std::string dir = util::UnderRoot(root, kScsiDevices);
  for (const auto& name : ReadDirNames(dir)) {
    std::vector<std::string> fields;
    std::stringstream ss(name);
    for (std::string f; std::getline(ss, f, ':');) fields.push_back(f);
    // Entries named host:channel:target:lun have four fields, so 3:0:0:1 gives LUN 1, while
    // target3:0:0 gives three fields and is skipped.
    if (fields.size() < 4) continue;
    auto found = base::strings::ParseDecimalInt(fields[3]);
    if (!found) {
      UNICORV_V(4)("azure disk - failed to parse lun from {} ({}), err parsing {}: invalid syntax", fields[3], name,
                   base::strings::Quote(fields[3]));
      continue;
    }
    if (*found != lun) continue;
    const std::string device = dir + "/" + name;
    auto vendor = ReadAll(device + "/vendor");
    auto model = ReadAll(device + "/model");
    if (!vendor.ok() || !model.ok()) {
      UNICORV_V(4)("azure disk - failed to cat device vendor and model, err: {}",
                   (!vendor.ok() ? vendor.status() : model.status()).message());
      continue;
    }
    std::string text = *vendor + *model;
    // Upper-casing a copy makes the match ignore case, so Msft and Virtual Disk pass; text keeps
    // the original spelling for the log.
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!std::regex_match(upper, vhd)) {
      UNICORV_V(4)("azure disk - doesn't match VHD, output {}, error <nil>", text);
      continue;
    }
    auto block = ReadDirNames(device + "/block");
    // Without a block entry there is no device name to return yet, so the search moves on.
    if (block.empty()) continue;
    const std::string& dev = block.front();
    bool system = false;
    for (const auto& s : skip) {
      UNICORV_V(12)("azure disk - validating disk {} with sys disk {}", base::strings::Quote(dev), base::strings::Quote(s));
      // Names must be equal as a whole: sda in skip rules out sda but not sdb.
      if (dev == s) system = true;
      if (system) break;
    }
    if (system) continue;
    return util::UnderRoot(root, "/dev/" + dev);
  }
  return "";
}

// Runs mkfs only when the probe succeeds and its trimmed answer is empty. The result is void, so a
// failed probe or mkfs is visible only in the log.
void FormatIfNotFormatted(pkg::util::exec::Interface& runner, const std::string& device, const std::string& fstype) {
  // A device with partitions reads as "unknown data", never as blank.
  pkg::util::mount::SafeFormatAndMount probe(nullptr, &runner);
  auto existing = probe.GetDiskFormat(device);
  // A failed probe says nothing about the contents, so the disk is left as it is rather than
  // treated as blank.
  if (!existing.ok()) {
    base::LogWarning("azureDisk - Failed to check if the disk {} formatted with error {}, will attach anyway", device,
                     existing.status().message());
    return;
  }
  while (!existing->empty() && std::isspace(static_cast<unsigned char>(existing->back()))) existing->pop_back();
  while (!existing->empty() && std::isspace(static_cast<unsigned char>(existing->front()))) existing->erase(0, 1);
  if (!existing->empty()) {
    base::LogInfo("azureDisk - Disk {} already formatted, will not format", device);
    return;
  }
  const std::string type = fstype.empty() ? "ext4" : fstype;
  std::vector<std::string> args{device};
  // For ext3 and ext4, the lazy options set to 0 make mkfs initialise inode tables and journal now
  // instead of after mounting, and -F keeps it from stopping to ask. Other types, such as xfs, get
  // the device alone.
  if (type == "ext4" || type == "ext3") args = {"-E", "lazy_itable_init=0,lazy_journal_init=0", "-F", device};
  base::LogInfo("azureDisk - Disk {} appears to be unformatted, attempting to format as type: {} with options: [{}]",
                base::strings::Quote(device), base::strings::Quote(type), fmt::join(args, " "));
  auto out = runner.Command("mkfs." + type, args)->CombinedOutput();
  if (out.err.ok()) {
    base::LogInfo("azureDisk - Disk successfully formatted (mkfs): {} - {} {}", type, device, "tt");
  } else {
    base::LogWarning("azureDisk - format of disk {} failed: type:({}) target:({}) options:({})error:({})", base::strings::Quote(device),
                     base::strings::Quote(type), base::strings::Quote("tt"), base::strings::Quote("o"), out.err.status.message());
  }
}

}  // namespace unicorv::pkg::volume::azure_dd
