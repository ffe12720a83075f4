// What a ThirdPartyResource's name declares: "cron-tab.example.com" is the
// kind CronTab in the group example.com, served as "crontabs".
#pragma once

#include <string>

#include "base/status.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace ext = ::unicorv::pkg::apis::extensions;

struct KindAndGroup {
  std::string kind;
  std::string group;
};

// The first dot-separated part in camel case (each dash starts a capital)
// and the rest as the group: "cron2.example.com" is Cron2. Fewer than three
// parts, or a first part whose kind would hold other than letters and digits
// or no letter at all, is refused.
base::Result<KindAndGroup> ExtractApiGroupAndKind(const ext::ThirdPartyResource& rsrc);

// The served resource name of a kind in its group's first version: the
// lower-cased kind made plural ("crontabs", "policies").
std::string PluralOf(const std::string& group, const std::string& version, const std::string& kind);

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
