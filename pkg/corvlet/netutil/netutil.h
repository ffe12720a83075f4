// The node agent's own network decisions: the packet marks of its drop and
// masquerade chains, and the hairpin mode in effect for a runtime and
// network plug-in.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::corvlet::netutil {

inline constexpr char kPromiscuousBridge[] = "promiscuous-bridge";
inline constexpr char kHairpinVeth[] = "hairpin-veth";
inline constexpr char kHairpinNone[] = "none";

// "0x%08x/0x%08x" of 1 << bit, value and mask alike.
std::string GetIPTablesMark(int bit);
// An error for a bit outside 0..31 or equal bits.
base::Status ValidateMarkBits(int masquerade_bit, int drop_bit);
base::Result<std::string> EffectiveHairpinMode(const std::string& mode, const std::string& runtime,
                                               const std::string& plugin);

}  // namespace unicorv::pkg::corvlet::netutil
