/*
 * Sorts an instance's groups into tagged and untagged, then picks the single tagged one, or the
 * single untagged one if none is tagged. More than one in the deciding pile is an error, since a
 * choice would be a guess.
 */
#include "pkg/cloudprovider/providers/aws/security_groups.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::cloudprovider::aws {

base::Result<std::optional<std::string>> FindSecurityGroupForInstance(const std::string& instance_id,
                                                                      const std::vector<std::string>& groups,
                                                                      const std::set<std::string>& tagged,
                                                                      const std::vector<std::string>& names) {
  std::vector<std::string> with_tag, without;
  // By index, because `names` runs parallel to `groups`; it may be shorter or empty, and the name
  // is then logged as empty.
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string& g = groups[i];
    if (g.empty()) {
      // The entry shown by what it has: its name.
      base::LogWarning("Ignoring security group without id for instance {}: {}", base::strings::Quote(instance_id),
                       i < names.size() ? names[i] : "");
      continue;
    }
    (tagged.contains(g) ? with_tag : without).push_back(g);
  }
  // Tagged groups decide first, so untagged ones do not matter once a tag is found: {sg-u1, sg-t1,
  // sg-u2} with sg-t1 tagged gives sg-t1, not the error for several untagged.
  if (with_tag.size() > 1) {
    return base::FailedPrecondition(fmt::format(
        "Multiple tagged security groups found for instance {}; ensure only the cvz security group is tagged",
        instance_id));
  }
  if (with_tag.size() == 1) return with_tag[0];
  if (without.size() > 1) {
    return base::FailedPrecondition(fmt::format(
        "Multiple untagged security groups found for instance {}; ensure the cvz security group is tagged", instance_id));
  }
  if (without.size() == 1) return without[0];
  base::LogWarning("No security group found for instance {}", base::strings::Quote(instance_id));
  // Success without a value, so the caller must check for a group as well as for an error.
  return std::nullopt;
}

}  // namespace unicorv::pkg::cloudprovider::aws
