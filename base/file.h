// Whole-file reads and crash-safe replacement of small files.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::base {

Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` with exactly `mode`: a temporary file beside it
// is written, synced and renamed over the target, then the directory is
// synced, so a crash leaves either the old or the new content. Missing
// parent directories are created.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode);

// Makes `dir` and each missing parent with `mode` (less the creation mask);
// directories already there keep theirs. An existing non-directory on the
// path is an error.
Status MakeDirs(const std::string& dir, int mode);

}  // namespace unicorv::base
