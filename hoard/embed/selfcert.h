// Self-signed certificates for listeners configured with automatic TLS.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/embed/config.h"

namespace unicorv::hoard::embed {

// The self-signed pair of the transport (see transport::SelfCert) as the
// embedding's TLS settings, marked SelfCert: a client of them skips the
// server's certificate check. Files made before in the PKCS #8 key form are
// reused as they are.
base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts);

}  // namespace unicorv::hoard::embed
