/*
 * Checks agent settings and splits a header setting into name and value. Both functions read only
 * their argument and share no state, so they can be called in any order. Each stops at its first
 * refusal, so a setting with several faults gives one message, and the order of the checks decides
 * which.
 */
#include "pkg/corvlet/agent_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/quote.h"
#include "machinery/util/net/http.h"

namespace unicorv::pkg::corvlet {

base::Status CheckAgentConfiguration(const ::unicorv::pkg::apis::componentconfig::CorvletConfiguration& c) {
  if (c.RootDirectory.empty()) {
    return base::InvalidArgument(fmt::format("invalid root directory {}", base::strings::Quote(c.RootDirectory)));
  }
  if (c.SyncFrequency.Duration.nanos <= 0) {
    return base::InvalidArgument(fmt::format("invalid sync frequency {}", c.SyncFrequency.Duration.nanos));
  }
  // With the chains off the bits are not looked at: even two equal bits of 40 pass.
  if (c.MakeIPTablesUtilChains) {
    if (c.IPTablesMasqueradeBit < 0 || c.IPTablesMasqueradeBit > 31) {
      return base::InvalidArgument("iptables-masquerade-bit is not valid. Must be within [0, 31]");
    }
    if (c.IPTablesDropBit < 0 || c.IPTablesDropBit > 31) {
      return base::InvalidArgument("iptables-drop-bit is not valid. Must be within [0, 31]");
    }
    // Reached only when both bits are in range, so 40 and 40 is refused for the masquerade range,
    // not for being equal.
    if (c.IPTablesMasqueradeBit == c.IPTablesDropBit) {
      return base::InvalidArgument("iptables-masquerade-bit and iptables-drop-bit must be different");
    }
  }
  return base::OkStatus();
}

base::Result<std::map<std::string, std::string>> ManifestURLHeader(const std::string& setting) {
  std::map<std::string, std::string> header;
  if (setting.empty()) return header;
  auto pos = setting.find(':');
  // A header here usually carries a credential, and the refusal reaches the
  // log at every restart: it names the header, never the value.
  if (pos == std::string::npos) {
    return base::InvalidArgument("manifest-url-header must have a single ':' key-value separator, got none");
  }
  // A colon inside the value counts too: in "a:b:c" the first is at 1, the search from 2 finds the
  // one at 3, and the message says 2 for header "a".
  if (setting.find(':', pos + 1) != std::string::npos) {
    return base::InvalidArgument(fmt::format(
        "manifest-url-header must have a single ':' key-value separator, got {} for header {}",
        std::count(setting.begin(), setting.end(), ':'), base::strings::Quote(setting.substr(0, pos))));
  }
  // Sent and logged under its canonical form, as any other request header.
  header[::unicorv::machinery::util::net::CanonicalHeaderKey(setting.substr(0, pos))] = setting.substr(pos + 1);
  return header;
}

}  // namespace unicorv::pkg::corvlet
