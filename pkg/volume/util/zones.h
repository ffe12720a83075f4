// Zones for new volumes: a zone chosen from a set by the claim's name, so
// that the claims of a stateful set's members spread over the zones in
// turn and one member's claims share a zone; and the class parameters that
// name zones.
#pragma once

#include <set>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::volume::util {

// A name ending in "-<n>" (n a 32-bit decimal) hashes the text before it
// (only its last "-" part) and adds n; any other name hashes whole; an empty
// name picks at random. An empty set is an error.
base::Result<std::string> ChooseZoneForVolume(const std::set<std::string>& zones, const std::string& pvc_name);

// A comma-separated list, each entry trimmed; an empty entry is an error.
base::Result<std::set<std::string>> ZonesToSet(const std::string& zones);

// A zone that is blank after trimming is an error.
base::Status ValidateZone(const std::string& zone);

}  // namespace unicorv::pkg::volume::util
