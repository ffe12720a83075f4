// Joining of file system paths, where an empty part is the root: unlike
// JoinPath (url.h), which drops empty parts, JoinFilePath("", "b") is "/b".
#pragma once

#include <string>
#include <string_view>

namespace unicorv::base::strings {

// a + "/" + b normalised the file system's way: one slash between elements,
// "." dropped, ".." dropping the element before it (kept at the front of a
// relative path, dropped at the root), no trailing slash.
std::string JoinFilePath(std::string_view a, std::string_view b);

}  // namespace unicorv::base::strings
