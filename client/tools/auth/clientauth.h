// The legacy auth-info file: a small JSON record of credentials and trust
// settings kept beside a client, keyed by the field names themselves.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::client::tools::auth {

struct Info {
  std::string User;
  std::string Password;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string BearerToken;
  std::optional<bool> Insecure;
  bool operator==(const Info&) const = default;

  // Whether it names anyone: a user, a certificate or a token.
  bool Complete() const { return !User.empty() || !CertFile.empty() || !BearerToken.empty(); }
};
UNICORV_DECLARE_RECORD(Info);

// A missing file gives the not-exist error (code kNotFound).
base::Result<Info> LoadFromFile(const std::string& path);

}  // namespace unicorv::client::tools::auth
