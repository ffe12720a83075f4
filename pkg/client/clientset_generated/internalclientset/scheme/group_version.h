// How a group client of the internal clientset fills its configuration: the
// group version it talks in (the group's preferred one, unless the caller's
// configuration already names a version of this very group) and the rest
// of the group's defaults.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/corvane/typed/resource_client.h"
#include "client/rest/config.h"
#include "machinery/runtime/schema/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme {

inline machinery::runtime::GroupVersion GroupVersionFor(const ::unicorv::client::rest::Config& config,
                                                         const machinery::runtime::GroupVersion& preferred) {
  if (config.GroupVersion && config.GroupVersion->Group == preferred.Group) return *config.GroupVersion;
  return preferred;
}

// Fills `config` in place for the group named `group`: a group the
// registration manager does not hold fails with its look-up error and
// leaves the configuration as it was; otherwise the API path, user agent
// (when empty), group version and the clientset's codecs are set, and a
// QPS of exactly 0 becomes 5 and a burst of 0 becomes 10. Host, content
// types, credentials, limiter and time-out stay as the caller set them.
inline base::Status SetConfigDefaults(::unicorv::client::rest::Config* config, std::string_view group) {
  auto meta = Registry().Group(std::string(group));
  if (!meta.ok()) return meta.status();
  // The codec factory lives as long as the process; the pointer owns nothing.
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> codecs(&Codecs(), [](const auto*) {});
  if (base::Status s = ::unicorv::client::corvane::typed::SetConfigDefaults(
          config, GroupVersionFor(*config, meta->GroupVersion), std::move(codecs));
      !s.ok()) {
    return s;
  }
  if (config->QPS == 0) config->QPS = 5;
  if (config->Burst == 0) config->Burst = 10;
  return base::OkStatus();
}

// A group client's REST client, from a copy of `config` with the group's
// defaults above.
inline base::Result<std::shared_ptr<::unicorv::client::rest::RESTClient>> NewGroupRESTClient(
    const ::unicorv::client::rest::Config& config, std::string_view group) {
  ::unicorv::client::rest::Config c = config;
  if (base::Status s = SetConfigDefaults(&c, group); !s.ok()) return s;
  return ::unicorv::client::rest::RESTClientFor(c);
}

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
