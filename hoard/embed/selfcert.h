// Self-signed certificates for listeners configured with automatic TLS.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/embed/config.h"

namespace unicorv::hoard::embed {

// The files "cert.pem" and "key.pem" in `dir` (created with its parents,
// mode 0700): reused when both exist, otherwise a new self-signed
// certificate for server authentication (random 128-bit serial,
// organisation "hoard", valid 365 days) and an ECDSA P-521 key (mode 0600).
// Each host ("host", "host:port", "[v6]:port") becomes an IP entry of the
// certificate when its host is an IP address, a DNS name otherwise.
base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts);

}  // namespace unicorv::hoard::embed
