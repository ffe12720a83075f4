// An inclusive range of ports with the text form "a-b"; usable as a flag
// value through String/Set/Type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::util::net {

struct PortRange {
  int64_t Base = 0;
  int64_t Size = 0;  // 0: the empty range

  bool Contains(int64_t port) const { return Base <= port && port - Base < Size; }
  // "" for the empty range, else "base-last" ("80-80" for one port).
  std::string String() const;
  // Parses "a-b" after trimming white space; blank text sets the empty
  // range. The range changes only on success.
  base::Status Set(std::string_view text);
  std::string_view Type() const { return "portRange"; }

  bool operator==(const PortRange&) const = default;
};

base::Result<PortRange> ParsePortRange(std::string_view text);
// Stops the process with "couldn't parse port range %q: %v" on bad text; for
// built-in constants only.
PortRange ParsePortRangeOrDie(std::string_view text);

}  // namespace unicorv::machinery::util::net
