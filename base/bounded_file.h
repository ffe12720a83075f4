// Reading a file that someone else may have put in place: only a regular
// file (a symbolic link is followed to one), of at most a given size, opened
// without waiting, so that a named pipe, a device or a huge sparse file
// costs nothing and never blocks the reader.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace unicorv::base {

inline constexpr ErrorKind kErrNotRegularFile{Code::kFailedPrecondition, "not a regular file"};
inline constexpr ErrorKind kErrFileTooLarge{Code::kResourceExhausted, "file too large"};

// The whole file. kErrNotRegularFile for anything but a regular file (the
// message names its type), kErrFileTooLarge past `max_bytes` (also when the
// file grows past it while being read), the open's or read's errno else.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace unicorv::base
