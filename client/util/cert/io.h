// Certificate and key files: written atomically (a crash leaves the old file
// or the new one), keys with mode 0600 whatever the file had before.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::client::util::cert {

// Neither readable: false, no error (the caller makes a new pair). Only one
// readable: false and "error reading <missing path>, certificate and key
// must be supplied as a pair".
base::Result<bool> CanReadCertAndKey(const std::string& cert_path, const std::string& key_path);

// Missing parent directories are made (0755); certificates get 0644.
base::Status WriteCert(const std::string& path, std::string_view data);
base::Status WriteKey(const std::string& path, std::string_view data);

struct LoadedKey {
  std::string pem;
  bool generated = false;
};
// The file's bytes as they are, or, when it does not exist, a new P-256 key
// written with WriteKey.
base::Result<LoadedKey> LoadOrGenerateKeyFile(const std::string& path);

}  // namespace unicorv::client::util::cert
