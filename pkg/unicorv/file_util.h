// Small file helpers of the launcher: atomic replacement and readability.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::unicorv {

// Replaces `path` with `data` so that a crash leaves either the old or the new
// content: a temporary file beside it is written, fsynced and renamed over the
// target, then the directory is fsynced. Missing parent directories are
// created with mode 0755.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, int mode);

// True when the file can be opened for reading.
bool CanReadFile(const std::string& path);

base::Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and its missing parents with `mode`.
base::Status MakeDirs(const std::string& dir, int mode);

// Joins with one slash and cleans the result ("a//b/" -> "a/b").
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace unicorv::pkg::unicorv
