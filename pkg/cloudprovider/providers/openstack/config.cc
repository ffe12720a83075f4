/*
 * Turns the text of a gcfg file into a Config. ReadConfig goes over the text twice: first the
 * section headers are checked, then each variable is looked up as "section.name" in the table from
 * Keys(), and the setter found there writes one field. The first error ends the read, so a caller
 * never gets a half-filled Config. A new key needs only a new row in the table, unless it sits in
 * a new section, which the header check must then admit too.
 */
#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <map>

#include "base/strings/quote.h"
#include "pkg/cloudprovider/duration.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

using Setter = std::function<base::Status(Config&, const GcfgVar&)>;

// The value is stored as written, with no check, so a mistyped address or ID gives no error here.
// `sec` and `fld` are pasted in as member names, which is why this is a macro.
#define OS_STR(sec, fld)                     \
  Setter([](Config& c, const GcfgVar& v) { \
    c.sec.fld = v.value;                   \
    return base::OkStatus();               \
  })

// `field` is a plain function pointer, so the lambdas in the table may capture nothing. It finds
// the address in the Config given at call time; no setter is tied to one Config, and a single
// table serves all reads.
Setter Bool(bool* (*field)(Config&)) {
  return [field](Config& c, const GcfgVar& v) -> base::Status {
    UNICORV_ASSIGN_OR_RETURN(*field(c), GcfgBool(v));
    return base::OkStatus();
  };
}

// Works as Bool does. ParseDuration sees only the value, so the line number in `v` is not passed
// to it.
Setter Duration(std::chrono::nanoseconds* (*field)(Config&)) {
  return [field](Config& c, const GcfgVar& v) -> base::Status {
    UNICORV_ASSIGN_OR_RETURN(*field(c), ParseDuration(v.value));
    return base::OkStatus();
  };
}

// "section.key" (lower case) -> how it is set.
const std::map<std::string, Setter>& Keys() {
  // Built on the first call, shared by later ones and never deleted, so the returned reference
  // stays valid even during program exit.
  static const auto* keys = new std::map<std::string, Setter>{
      {"global.auth-url", OS_STR(Global, AuthUrl)},
      {"global.username", OS_STR(Global, Username)},
      {"global.user-id", OS_STR(Global, UserId)},
      {"global.password", OS_STR(Global, Password)},
      {"global.tenant-id", OS_STR(Global, TenantId)},
      {"global.tenant-name", OS_STR(Global, TenantName)},
      {"global.trust-id", OS_STR(Global, TrustId)},
      {"global.domain-id", OS_STR(Global, DomainId)},
      {"global.domain-name", OS_STR(Global, DomainName)},
      {"global.region", OS_STR(Global, Region)},
      {"global.ca-file", OS_STR(Global, CAFile)},
      {"loadbalancer.lb-version", OS_STR(LoadBalancer, LBVersion)},
      {"loadbalancer.subnet-id", OS_STR(LoadBalancer, SubnetId)},
      {"loadbalancer.floating-network-id", OS_STR(LoadBalancer, FloatingNetworkId)},
      {"loadbalancer.lb-method", OS_STR(LoadBalancer, LBMethod)},
      {"loadbalancer.create-monitor", Bool([](Config& c) { return &c.LoadBalancer.CreateMonitor; })},
      {"loadbalancer.monitor-delay", Duration([](Config& c) { return &c.LoadBalancer.MonitorDelay; })},
      {"loadbalancer.monitor-timeout", Duration([](Config& c) { return &c.LoadBalancer.MonitorTimeout; })},
      {"loadbalancer.monitor-max-retries",
       [](Config& c, const GcfgVar& v) -> base::Status {
         uint64_t n = 0;
         auto [p, ec] = std::from_chars(v.value.data(), v.value.data() + v.value.size(), n);
         // from_chars stops at the first character that is not a digit: "3x" gives n = 3 but
         // leaves p short of the end, and is refused. "-1", an empty value and a number too large
         // for 64 bits come back with ec set.
         if (ec != std::errc() || p != v.value.data() + v.value.size() || v.value.empty()) {
           return base::InvalidArgument(
               fmt::format("line {}: invalid unsigned integer {} for monitor-max-retries", v.line, base::strings::Quote(v.value)));
         }
         c.LoadBalancer.MonitorMaxRetries = n;
         return base::OkStatus();
       }},
      {"loadbalancer.manage-security-groups",
       Bool([](Config& c) { return &c.LoadBalancer.ManageSecurityGroups; })},
      {"loadbalancer.node-security-group", OS_STR(LoadBalancer, NodeSecurityGroupID)},
      {"blockstorage.bs-version", OS_STR(BlockStorage, BSVersion)},
      {"blockstorage.trust-device-path", Bool([](Config& c) { return &c.BlockStorage.TrustDevicePath; })},
      {"route.router-id", OS_STR(Route, RouterId)},
  };
  return *keys;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) { return ParseDurationText(text); }

base::Result<Config> ReadConfig(std::string_view text) {
  // A section the file may not hold is refused even with no variable in
  // it, and so is a subsection: no section of this file has any.
  UNICORV_ASSIGN_OR_RETURN(auto sections, GcfgSections(text));
  for (const auto& s : sections) {
    if (s.name != "global" && s.name != "loadbalancer" && s.name != "blockstorage" && s.name != "route") {
      return base::InvalidArgument(fmt::format("line {}: invalid section {}", s.line, base::strings::Quote(s.name)));
    }
    if (!s.subsection.empty()) {
      return base::InvalidArgument(
          fmt::format("line {}: invalid subsection {} of section {}", s.line, base::strings::Quote(s.subsection), base::strings::Quote(s.name)));
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    // The key leaves out any subsection, so the check above has to come first. A key that occurs
    // twice in `vars` runs its setter twice, and the later value stands.
    auto it = Keys().find(v.section + "." + v.name);
    if (it == Keys().end()) {
      return base::InvalidArgument(
          fmt::format("line {}: invalid variable {} in section {}", v.line, base::strings::Quote(v.name), base::strings::Quote(v.section)));
    }
    UNICORV_RETURN_IF_ERROR(it->second(c, v));
  }
  return c;
}

}  // namespace unicorv::pkg::cloudprovider::openstack
