// The unicorv executable: parse the command line, then run the launcher.
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/freed_memory.h"
#include "base/log.h"
#include "client/plugin/pkg/client/auth/plugins.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "pkg/cloudprovider/providers/providers.h"
#include "pkg/unicorv/command.h"
#include "pkg/util/workqueue/prometheus/prometheus.h"

int main(int argc, char** argv) {
  // Bounded below glibc's eight per core, which spreads the heap of many
  // mostly idle threads over too many arenas. Not at eight: a write's memory
  // is made on one thread and freed on another, and with some hundred busy
  // threads on eight arenas their locks were a twentieth of a loaded
  // server's CPU; 32 leave about a quarter of that for 1.5-2 MB more idle.
  mallopt(M_ARENA_MAX, 32);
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
  // Unstructured objects and lists go through every versioning codec as they
  // are, unconverted: no scheme knows their kinds. Before any codec is used.
  unicorv::machinery::apis::meta::v1::unstructured::RegisterUnstructuredTypes();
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
