/*
 * Keeps one process-wide audit scheme, registration manager and codec factory, built together on
 * the first call to any accessor and handed out by reference.
 */
#include "server/audit/scheme.h"

#include "machinery/machinery/announced/announced.h"
#include "server/apis/audit/install/install.h"

namespace unicorv::server::audit {

namespace {

struct State {
  machinery::machinery::announced::APIGroupFactoryRegistry groups;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager =
      machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
  machinery::runtime::Scheme scheme;
  std::unique_ptr<machinery::runtime::serializer::CodecFactory> codecs;

  State() {
    // The audit types go into the scheme before the codec factory is built over it.
    apis::audit::install::Install(&groups, manager.get(), &scheme);
    codecs = std::make_unique<machinery::runtime::serializer::CodecFactory>(&scheme);
  }
};

State& Get() {
  // The language runs this initialiser once, even under concurrent first calls. The object is
  // never deleted, so the references remain valid during static destruction at exit.
  static State* s = new State();
  return *s;
}

}  // namespace

machinery::runtime::Scheme& Scheme() { return Get().scheme; }
const machinery::runtime::serializer::CodecFactory& Codecs() { return *Get().codecs; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *Get().manager; }

}  // namespace unicorv::server::audit
