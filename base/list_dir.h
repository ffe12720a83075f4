// The names in one directory, or why they could not all be read.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::base {

// The entries of `dir` but "." and "..", sorted. A directory that cannot be
// opened fails with "open DIR: why"; one whose reading fails part way fails
// with "readdir DIR: why", never with the names read so far, so a caller
// never takes a listing cut short for the whole.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// The entries of `dir` that are directories by their type in the listing
// (no stat: a file system that gives no type gives none), sorted; fails as
// ListDir does.
Result<std::vector<std::string>> ListSubdirs(const std::string& dir);

}  // namespace unicorv::base
