// The unicorv executable: parse the command line, then run the launcher.
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/freed_memory.h"
#include "base/log.h"
#include "client/plugin/pkg/client/auth/plugins.h"
#include "pkg/cloudprovider/providers/providers.h"
#include "pkg/unicorv/command.h"
#include "pkg/util/workqueue/prometheus/prometheus.h"

int main(int argc, char** argv) {
  // Over a thousand mostly idle threads would otherwise spread the heap over
  // up to eight arenas per core; eight in all keep about 5 MB less resident
  // with the same request rates.
  mallopt(M_ARENA_MAX, 8);
  // What a burst freed goes back to the system instead of staying resident.
  unicorv::base::StartReleasingFreedMemory();
  unicorv::base::InitLogging();
  // The credential plug-ins ("azure", "gcp", "oidc") every client of the
  // process may name in its configuration file's auth-provider record.
  unicorv::client::plugin::pkg::client::auth::RegisterPlugins();
  // The cloud providers a component's configuration may name.
  unicorv::pkg::cloudprovider::providers::RegisterAll();
  // Every named work queue of the controllers exports its metrics; queues
  // made before this would report nothing.
  unicorv::pkg::util::workqueue::prometheus::Install();
  // The one server record of the process. Once started it is never
  // destroyed: at shutdown the components' threads are signalled, not waited
  // for. A run that ends at its flags has started nothing, so the record goes.
  auto server = std::make_unique<unicorv::pkg::unicorv::UnicorvServer>();
  int code = unicorv::pkg::unicorv::ParseFlags(argc, argv, *server);
  if (code >= 0) return code;
  code = unicorv::pkg::unicorv::StartUnicorv(*server.release(), std::cout);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}
