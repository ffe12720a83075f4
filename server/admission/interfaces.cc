/*
 * Maps operations to their names and passes one plugin through a list of initializers, so a later
 * initializer sees what the earlier ones set.
 */
#include "server/admission/interfaces.h"

namespace unicorv::server::admission {

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kCreate: return kCreate;
    case Operation::kUpdate: return kUpdate;
    case Operation::kDelete: return kDelete;
    case Operation::kConnect: return kConnect;
  }
  // Reached only by a value outside the four enumerators.
  return "";
}

void PluginInitializers::Initialize(Interface& plugin) const {
  for (const auto& i : list_) i->Initialize(plugin);
}

}  // namespace unicorv::server::admission
