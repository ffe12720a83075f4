// Writing a changed configuration back: each changed entry into the file it
// came from, under lock files; the persister through which credential
// plug-ins store refreshed settings; encoding and atomic file writes.
//
// Thread safety: lock files serialise writers over the same files, across
// threads and processes; readers take no lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "client/tools/clientcmd/api/types.h"
#include "client/tools/clientcmd/loader.h"
#include "client/tools/clientcmd/rest_config.h"

namespace unicorv::client::tools::clientcmd {

// How long a writer waits for another's lock file, and the age after which
// a lock file is taken as left by a writer that died.
struct LockOptions {
  std::chrono::milliseconds wait{2000};
  std::chrono::seconds stale_after{60};
};

inline constexpr base::ErrorKind kErrLockTimeout{base::Code::kUnavailable, "timed out waiting for lock file"};

// Rewrites the files behind `access` so that they read as `config`. With
// `relativize`, changed entries get paths relative to their file.
base::Status ModifyConfig(const ConfigAccess& access, const api::Config& config, bool relativize,
                          const LockOptions& lock = {});

// For credential plug-ins: replaces the settings of user `user`'s auth
// provider and writes them back. A failed write is returned.
std::shared_ptr<AuthProviderConfigPersister> NewPersister(std::shared_ptr<ConfigAccess> access, std::string user,
                                                         LockOptions lock = {});

base::Result<std::string> Write(const api::Config& config);
// Atomically (temporary file, sync, rename); a new file gets 0600, an
// existing one keeps its mode; missing directories are made 0755.
base::Status WriteToFile(const api::Config& config, const std::string& path);

base::Status LockFile(const std::string& path, const LockOptions& options = {});
base::Status UnlockFile(const std::string& path);

}  // namespace unicorv::client::tools::clientcmd
