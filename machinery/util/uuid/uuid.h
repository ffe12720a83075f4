// Object identifiers: time-based (version 1) UUIDs in their canonical text.
//
// Thread safety: NewUUID may be called from any thread; callers are
// serialised on one lock, and two calls never give the same value.
#pragma once

#include <string>

namespace unicorv::machinery::util::uuid {

// "xxxxxxxx-xxxx-1xxx-yxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string NewUUID();

}  // namespace unicorv::machinery::util::uuid
