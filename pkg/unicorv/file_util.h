// Small file helpers of the launcher: atomic replacement (from base) and readability.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/strings/file_path.h"
#include "base/status.h"

namespace unicorv::pkg::unicorv {

using base::WriteFileAtomic;

// True when the file can be opened for reading.
bool CanReadFile(const std::string& path);

using base::ReadFile;

// Creates `dir` and its missing parents with `mode`.
base::Status MakeDirs(const std::string& dir, int mode);

// Joins with one slash and cleans the result ("a//b/" -> "a/b").
using base::strings::JoinFilePath;

}  // namespace unicorv::pkg::unicorv
