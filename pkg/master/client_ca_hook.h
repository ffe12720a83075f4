// After the server starts, publishes its client-authentication settings as
// the config map "extension-apiserver-authentication" in "corv-system", so
// that other API servers can authenticate requests the same way.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/util/errors/errors.h"
#include "pkg/master/controller.h"
#include "server/server/genericapiserver.h"

namespace unicorv::pkg::master {

inline constexpr char kClientCAConfigMap[] = "extension-apiserver-authentication";

struct ClientCARegistrationHook {
  std::string ClientCA;
  std::optional<std::vector<std::string>> RequestHeaderUsernameHeaders;
  std::optional<std::vector<std::string>> RequestHeaderGroupHeaders;
  std::optional<std::vector<std::string>> RequestHeaderExtraHeaderPrefixes;
  std::string RequestHeaderCA;
  std::optional<std::vector<std::string>> RequestHeaderAllowedNames;

  // The data the config map gets: "client-ca-file" with a client CA, the
  // five request-header keys with a request-header CA.
  std::map<std::string, std::string> Data() const;
  // One attempt: namespace, then the config map created or replaced.
  Error TryToWriteClientCAs(const CoreClient& client) const;
  // Tries at once, then every second for 30 s; nothing to do without
  // either CA.
  base::Status PostStartHook(const server::server::PostStartHookContext& ctx) const;
};

// Creates the config map `name` in "corv-system" with exactly `data`, or
// replaces the data of the one there as a whole (its other fields kept).
Error WriteConfigMap(const CoreClient& client, const std::string& name, std::map<std::string, std::string> data);

// The list as JSON; an absent list is null.
std::string JSONStringSlice(const std::optional<std::vector<std::string>>& list);

}  // namespace unicorv::pkg::master
