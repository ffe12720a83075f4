// The "gcp" credential plug-in: bearer access tokens printed by a command
// the user configured ("cmd-path", "cmd-args"), picked out of its JSON or
// YAML output with JSONPath templates ("token-key", "expiry-key") and kept
// until 10 s before their expiry, in memory and, through the persister, in
// the configuration file ("access-token", "expiry").
//
// The command runs as an argument vector, never through a shell; its
// standard error is discarded and its output never appears in an error or a
// log, nor does a token. A command that runs past the time-out is stopped.
// A 401 answer to a request the plug-in authorised drops the cached token
// and its expiry (in memory and in the file) and nothing else, so the next
// request runs the command again.
//
// Without "cmd-path" the platform's default credentials are used
// (default_credentials.h); creation fails when none are found.
//
// Thread safety: the cache's lock guards only the token; the command runs
// outside it, so two requests that find the token stale may both run it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/rest/config.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {

inline constexpr char kPluginName[] = "gcp";

inline constexpr char kCmdPath[] = "cmd-path";
inline constexpr char kCmdArgs[] = "cmd-args";
inline constexpr char kTokenKey[] = "token-key";
inline constexpr char kExpiryKey[] = "expiry-key";
inline constexpr char kTimeFmt[] = "time-fmt";
inline constexpr char kAccessToken[] = "access-token";
inline constexpr char kExpiry[] = "expiry";

inline constexpr char kDefaultTokenKey[] = "{.access_token}";
inline constexpr char kDefaultExpiryKey[] = "{.token_expiry}";

struct ProviderOptions {
  base::clock::Clock* clock = nullptr;  // token expiry and the command's time-out; null: the real one
  std::chrono::nanoseconds command_timeout = std::chrono::minutes(1);
  size_t max_output_bytes = 1 << 20;
};

base::Result<std::shared_ptr<::unicorv::client::rest::AuthProvider>> NewGCPAuthProvider(
    const std::string& cluster_address, const std::map<std::string, std::string>& settings,
    std::shared_ptr<::unicorv::client::rest::AuthProviderConfigPersister> persister,
    const ProviderOptions& options = {});

// Registers the factory under "gcp".
base::Status Register();

}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
