/*
 * Formats and checks the iptables mark bits and works out which hairpin mode takes effect.
 * GetIPTablesMark does not check its argument, so ValidateMarkBits has to accept the bits first.
 */
#include "pkg/corvlet/netutil/netutil.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::netutil {

std::string GetIPTablesMark(int bit) {
  // The unsigned 1 keeps bit 31 within range. Bit 14 gives 0x00004000, and with the mask equal to
  // the value only that bit is concerned.
  uint32_t v = 1u << bit;
  return fmt::format("0x{:08x}/0x{:08x}", v, v);
}

base::Status ValidateMarkBits(int masquerade_bit, int drop_bit) {
  if (masquerade_bit < 0 || masquerade_bit > 31)
    return base::InvalidArgument(fmt::format("invalid iptables-masquerade-bit {} not in [0, 31]", masquerade_bit));
  if (drop_bit < 0 || drop_bit > 31)
    return base::InvalidArgument(fmt::format("invalid iptables-drop-bit {} not in [0, 31]", drop_bit));
  // With equal bits, a packet marked for masquerading would also match the drop rule.
  if (masquerade_bit == drop_bit)
    return base::InvalidArgument(fmt::format("iptables-masquerade-bit {} and iptables-drop-bit {} must be different",
                                             masquerade_bit, drop_bit));
  return base::OkStatus();
}

base::Result<std::string> EffectiveHairpinMode(const std::string& mode, const std::string& runtime,
                                               const std::string& plugin) {
  using base::strings::Quote;
  if (mode == kPromiscuousBridge || mode == kHairpinVeth) {
    // The runtime is checked before the plug-in, so a promiscuous bridge outside docker ends as
    // "none", even with corvnet.
    if (runtime != "docker") {
      base::LogWarning("Hairpin mode set to {} but container runtime is {}, ignoring", Quote(mode), Quote(runtime));
      return std::string(kHairpinNone);
    }
    if (mode == kPromiscuousBridge && plugin != "corvnet") {
      base::LogWarning("Hairpin mode set to {} but corvnet is not enabled, falling back to {}", Quote(mode),
                       Quote(kHairpinVeth));
      return std::string(kHairpinVeth);
    }
    return mode;
  }
  // "none" is accepted for every runtime and plug-in, without a warning.
  if (mode == kHairpinNone) return mode;
  return base::InvalidArgument(fmt::format("unknown value: {}", Quote(mode)));
}

}  // namespace unicorv::pkg::corvlet::netutil
