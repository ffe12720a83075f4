// The agent's API client with a rotating client certificate: every new
// connection's handshake takes the certificate manager's current pair, so a
// rotated certificate is used without a restart.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "client/rest/config.h"
#include "pkg/corvlet/certificate/manager.h"

namespace unicorv::cmd::corvlet::app {

using CurrentCertFunc = std::function<std::optional<pkg::corvlet::certificate::TLSCertificate>()>;

// Sets the configuration's transport to one whose client certificate is
// `current`'s at each handshake (none while it has none) and clears the
// configuration's own certificate, key and CA (the CA lives on in the
// transport). Fails, changing nothing, when a transport is set already.
base::Status UpdateTransport(client::rest::Config& config, CurrentCertFunc current);

// The manager of the node's client certificate: pairs "corvlet-client-*"
// in `cert_dir`, the given pair (PEM, else files) to start from.
base::Result<std::unique_ptr<pkg::corvlet::certificate::Manager>> InitializeClientCertificateManager(
    const std::string& cert_dir, const std::string& node_name, const std::string& cert_pem, const std::string& key_pem,
    const std::string& cert_file, const std::string& key_file);

}  // namespace unicorv::cmd::corvlet::app
