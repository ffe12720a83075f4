/*
 * Lists the pod directories on disk and removes those whose UID is not known and whose volumes are
 * neither mounted nor left on disk. One pod's failure is collected and does not stop the others.
 * Left-over volumes are only logged, while removal failures are logged and also returned.
 */
#include "pkg/corvlet/podsync/orphaned_dirs.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

using base::strings::Quote;

// One error line for the list, each entry only at high verbosity.
void Report(const std::vector<std::string>& errors) {
  // The line below reads the first entry, so an empty list has to end here.
  if (errors.empty()) return;
  base::LogError("{} : There were a total of {} errors similar to this.  Turn up verbosity to see them.", errors[0],
                 errors.size());
  for (const auto& e : errors) UNICORV_V(5)("Orphan pod: {}", e);
}

}  // namespace

base::Result<std::vector<std::string>> ListPodsFromDisk(const dirs::Layout& layout) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(layout.PodsDir(), ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  // A failed open or step sets `ec` and ends the loop; the check after it then returns an error
  // instead of a partial list.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`: an entry whose type cannot be read is skipped and does not end the
    // listing.
    std::error_code sec;
    // A link is no pod directory: it is neither listed nor followed.
    if (fs::is_directory(it->symlink_status(sec))) out.push_back(it->path().filename().string());
  }
  if (ec) return base::Internal(fmt::format("reading {}: {}", layout.PodsDir(), ec.message()));
  std::sort(out.begin(), out.end());
  return out;
}

base::Status CleanupOrphanedPodDirs(const dirs::Layout& layout, const std::set<std::string>& known,
                                    const std::function<bool(const std::string& uid)>& volumes_mounted,
                                    pkg::util::removeall::MountChecker& mounter) {
  UNICORV_ASSIGN_OR_RETURN(std::vector<std::string> found, ListPodsFromDisk(layout));
  std::vector<std::string> volume_errors, removal_errors;
  std::vector<machinery::util::errors::Error> removals;
  for (const auto& uid : found) {
    if (known.contains(uid)) continue;
    // A null `volumes_mounted` skips this check, and the look at the disk below still applies.
    if (volumes_mounted && volumes_mounted(uid)) {
      UNICORV_V(3)("Orphaned pod {} found, but volumes are not cleaned up", Quote(uid));
      continue;
    }
    auto paths = layout.PodVolumePathListFromDisk(uid);
    // When the volume directory cannot be read, volumes may still be there, so the pod's directory
    // stays.
    if (!paths.ok()) {
      volume_errors.push_back(fmt::format("Orphaned pod {} found, but error {} occurred during reading volume dir from disk",
                                          Quote(uid), paths.status().message()));
      continue;
    }
    if (!paths->empty()) {
      volume_errors.push_back(fmt::format("Orphaned pod {} found, but volume paths are still present on disk.", Quote(uid)));
      continue;
    }
    UNICORV_V(3)("Orphaned pod {} found, removing", Quote(uid));
    if (base::Status st = pkg::util::removeall::RemoveAllOneFilesystem(mounter, layout.PodDir(uid)); !st.ok()) {
      base::LogError("Failed to remove orphaned pod {} dir; err: {}", Quote(uid), st.message());
      removal_errors.push_back(st.message());
      // The text above is for the log summary; the status kept here goes into the returned error.
      removals.emplace_back(st);
    }
  }
  Report(volume_errors);
  Report(removal_errors);
  if (removals.empty()) return base::OkStatus();
  return machinery::util::errors::NewAggregate(removals).ToStatus();
}

}  // namespace unicorv::pkg::corvlet::podsync
