// The group version a group client talks in: the group's preferred one,
// unless the caller's configuration already names a version of this very
// group.
#pragma once

#include "client/rest/config.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme {

inline machinery::runtime::GroupVersion GroupVersionFor(const ::unicorv::client::rest::Config& config,
                                                         const machinery::runtime::GroupVersion& preferred) {
  if (config.GroupVersion && config.GroupVersion->Group == preferred.Group) return *config.GroupVersion;
  return preferred;
}

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
