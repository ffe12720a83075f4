// TLS settings of the store clients, from the configured files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/clientv3/client.h"

namespace unicorv::server::storage::storagebackend {

// None when all three files are empty. Certificate and key come together
// ("KeyFile and CertFile must both be present[key: <key>, cert: <cert>]"),
// are parsed and must match; a CA file must hold at least one certificate.
base::Result<std::optional<::unicorv::hoard::clientv3::TLSConfig>> ClientTLS(const std::string& cert_file,
                                                                             const std::string& key_file,
                                                                             const std::string& ca_file);

// Refuses an endpoint the client would reach in clear unless it is on this
// machine's loopback interface or a unix socket: API objects (secrets among
// them) never cross a network unencrypted.
base::Status CheckPlainEndpoints(const std::vector<std::string>& endpoints, bool tls);

}  // namespace unicorv::server::storage::storagebackend
