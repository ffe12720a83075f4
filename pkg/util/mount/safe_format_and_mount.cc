/*
 * Runs the external tools and mount calls that bring up a block device, creating a file system
 * only after a failed mount and an answer that the device is blank. FormatAndMount sends read-only
 * requests straight to mounter_; other requests pass through fsck, a first mount, GetDiskFormat
 * and, for a blank device, mkfs and a second mount. GetDiskFormat turns to ProbedFormat when lsblk
 * prints no type. An empty type is what opens the way to mkfs, so doubtful answers come back as an
 * error or as non-empty text.
 */
#include "pkg/util/mount/safe_format_and_mount.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::mount {

using base::strings::Quote;

base::Status SafeFormatAndMount::FormatAndMount(const std::string& source, const std::string& target,
                                                const std::string& fstype, const std::vector<std::string>& options) {
  // A read-only device is neither checked nor formatted.
  if (std::find(options.begin(), options.end(), "ro") != options.end()) {
    return mounter_->Mount(source, target, fstype, options);
  }
  return FormatAndMountWritable(source, target, fstype, options);
}

base::Status SafeFormatAndMount::FormatAndMountWritable(const std::string& source, const std::string& target,
                                                        const std::string& fstype,
                                                        const std::vector<std::string>& options) {
  std::vector<std::string> opts = options;
  // Added to a copy, so the caller's list is unchanged. Both mount attempts use it: {"noatime"} is
  // passed on as noatime, defaults.
  opts.push_back("defaults");
  UNICORV_V(4)("Checking for issues with fsck on disk: {}", source);
  auto fsck = runner_->Command("fsck", {"-a", source})->CombinedOutput();
  if (!fsck.err.ok()) {
    if (exec::IsMissingExecutable(fsck.err.status)) {
      base::LogWarning("'fsck' not found on system; continuing mount without running 'fsck'.");
    } else if (fsck.err.exit) {
      int code = fsck.err.exit->ExitStatus();
      // Exit status 1 means repaired, and the mount goes ahead. Status 4 returns before anything
      // is mounted, while 8 is logged and the mount is still tried.
      if (code == 1) {
        base::LogInfo("Device {} has errors which were corrected by fsck.", source);
      } else if (code == 4) {
        return base::DataLoss(
            fmt::format("'fsck' found errors on device {} but could not correct them: {}.", source, fsck.bytes));
      } else if (code > 4) {
        base::LogInfo("`fsck` error {}", fsck.bytes);
      }
    }
  }
  UNICORV_V(4)("Attempting to mount disk: {} {} {}", fstype, source, target);
  base::Status mounted = mounter_->Mount(source, target, fstype, opts);
  // What the device holds is looked up only after a failed mount; a device that mounts never gets
  // near mkfs.
  if (mounted.ok()) return mounted;
  // If the type cannot be determined, that error is returned in place of the mount error and
  // nothing is formatted.
  UNICORV_ASSIGN_OR_RETURN(auto existing, GetDiskFormat(source));
  if (existing.empty()) {
    std::string type = fstype.empty() ? "ext4" : fstype;
    // With -F the ext tools accept a whole disk, not just a partition, without asking. An empty
    // fstype on /dev/sdb gives "mkfs.ext4 -F /dev/sdb"; xfs gives "mkfs.xfs /dev/sdb".
    std::vector<std::string> args = (type == "ext4" || type == "ext3") ? std::vector<std::string>{"-F", source}
                                                                       : std::vector<std::string>{source};
    base::LogInfo("Disk {} appears to be unformatted, attempting to format as type: {} with options: [{}]",
                  Quote(source), Quote(type), fmt::join(args, " "));
    auto mkfs = runner_->Command("mkfs." + type, args)->CombinedOutput();
    if (mkfs.err.ok()) {
      base::LogInfo("Disk successfully formatted (mkfs): {} - {} {}", type, source, target);
      // Uses type rather than fstype, which may be empty. The result is final: a second failure
      // does not lead to another format.
      return mounter_->Mount(source, target, type, opts);
    }
    // The options as a list of quoted texts, credentials redacted.
    std::vector<std::string> shown;
    for (const auto& o : RedactOptions(opts)) shown.push_back(Quote(o));
    base::LogError("format of disk {} failed: type:({}) target:({}) options:([{}])error:({})", Quote(source),
                   Quote(type), Quote(target), fmt::join(shown, " "), mkfs.err.status.message());
    return mkfs.err.status;
  }
  // Asking for ext4 on a device holding xfs ends here, with the mount error kept in the text. With
  // no type asked for, or the same type found, the mount error is returned unchanged.
  if (!fstype.empty() && fstype != existing) {
    return base::FailedPrecondition(fmt::format("failed to mount the volume as {}, it already contains {}. Mount error: {}",
                                                Quote(fstype), existing, mounted.message()));
  }
  return mounted;
}

base::Result<std::string> SafeFormatAndMount::GetDiskFormat(const std::string& device) {
  std::vector<std::string> args{"-n", "-o", "FSTYPE", device};
  UNICORV_V(4)("Attempting to determine if disk {} is formatted using lsblk with args: ([{}])", Quote(device),
               fmt::join(args, " "));
  auto out = runner_->Command("lsblk", args)->CombinedOutput();
  UNICORV_V(4)("Output: {}", Quote(out.bytes));
  if (!out.err.ok()) {
    base::LogError("Could not determine if disk {} is formatted ({})", Quote(device), out.err.status.message());
    return out.err.status;
  }
  std::string text = out.bytes;
  // Dropping one final newline separates the cases: "xfs\n" yields xfs, "\n" becomes empty with no
  // newline left and is probed, and "\nsdb1\n" keeps its first newline and counts as partitions.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.find('\n');
  // A line of blanks is no type either: it must not skip the probe below.
  std::string first(base::strings::TrimSpace(std::string_view(text).substr(0, nl)));
  if (!first.empty()) return first;
  if (nl == std::string::npos) return ProbedFormat(device);  // one empty line: no file system, says lsblk
  // An empty first line and more lines: partitions, never a requested type.
  return std::string("unknown data, probably partitions");
}

// lsblk takes the type from the device manager's database; where there is
// none (no udev, as in a container) every device looks blank, and a failed
// mount would reformat one that holds data. The device itself decides:
// blkid's exit status 2 is "no signature found".
base::Result<std::string> SafeFormatAndMount::ProbedFormat(const std::string& device) {
  auto out = runner_->Command("blkid", {"-p", "-s", "TYPE", "-o", "value", "--", device})->CombinedOutput();
  if (out.err.ok()) {
    // "ext4\n" yields ext4. Success without a type still means that something was recognised, so
    // the text returned is non-empty and blocks formatting.
    std::string type = out.bytes.substr(0, out.bytes.find('\n'));
    if (!type.empty()) return type;
    return std::string("unknown data, probably partitions");
  }
  if (out.err.exit && out.err.exit->ExitStatus() == 2) return std::string();
  if (exec::IsMissingExecutable(out.err.status)) {
    base::LogWarning("'blkid' not found on system; taking lsblk's answer that {} holds no file system", device);
    return std::string();
  }
  // Other failures, such as exit status 8, stay errors so that an unanswered probe is not read as
  // a blank device.
  base::LogError("Could not determine if disk {} is formatted ({})", Quote(device), out.err.status.message());
  return out.err.status;
}

}  // namespace unicorv::pkg::util::mount
