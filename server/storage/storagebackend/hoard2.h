// The version-2 backend of the factory: the version-2 helper over the
// store's v2 keys API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/client/client.h"
#include "server/storage/storagebackend/config.h"
#include "server/storage/storagebackend/factory.h"

namespace unicorv::server::storage::storagebackend {

base::Result<Backend> NewHoard2Storage(const Config& c);

// The HTTP transport of the version-2 client: TLS from the three files, the
// proxy from the environment, a 30 s dial with 30 s TCP keep-alive, a 10 s
// TLS handshake, up to 500 idle connections per host.
base::Result<std::shared_ptr<::unicorv::hoard::client::Transport>> NewTransportForHoard2(const std::string& cert_file,
                                                                                        const std::string& key_file,
                                                                                        const std::string& ca_file);

// The version-2 client of `servers` over `transport`; an empty list or an
// entry that is no URL is refused in the client's own words.
base::Result<std::unique_ptr<::unicorv::hoard::client::Client>> NewHoard2Client(
    std::shared_ptr<::unicorv::hoard::client::Transport> transport, const std::vector<std::string>& servers);

}  // namespace unicorv::server::storage::storagebackend
