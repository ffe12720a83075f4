// The common body of the end-to-end tests' API servers: TLS on 127.0.0.1
// with a port the system picks, printed as "PORT <n>" once serving, the
// loopback token as the only credential, and a run until standard input
// closes.
#pragma once

#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "machinery/runtime/interfaces.h"
#include "server/endpoints/installer.h"
#include "server/server/config.h"
#include "server/server/genericapiserver.h"

namespace unicorv::test::e2e {

// Writes a self-signed pair for 127.0.0.1 and "localhost" to <dir>/tls.crt
// and <dir>/tls.key and sets `c` to serve with it on 127.0.0.1:0, `token` the
// loopback credential, nobody else recognised and everything allowed. The
// certificate's PEM comes back, for clients the server makes of itself.
base::Result<std::string> ServeOnLoopback(server::server::Config& c, const std::string& dir,
                                          const std::string& token);

// Starts `s`, prints its port and returns once standard input closes; an
// error when it could not start. `stop` is the run's stop.
base::Status RunUntilInputCloses(server::server::GenericAPIServer& s, std::stop_source& stop);

// The end of a test server's main: installs each group's storage on `s`,
// runs it until standard input closes and stops it. The process's exit
// code; a failure is printed first.
int InstallAndRun(server::server::GenericAPIServer& s,
                  std::initializer_list<const server::endpoints::APIGroupVersion*> groups = {});

// An API group version served from the core scheme, codecs and mapper.
server::endpoints::APIGroupVersion CoreSchemeGroup(
    std::string root, machinery::runtime::GroupVersion gv,
    std::shared_ptr<server::endpoints::request::RequestContextMapper> mapper);

}  // namespace unicorv::test::e2e
