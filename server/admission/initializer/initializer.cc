/*
 * Finds out by dynamic_cast which Wants contracts a plugin implements and passes it the matching
 * dependencies; a plugin with none of them is left as it was.
 */
#include "server/admission/initializer/initializer.h"

namespace unicorv::server::admission::initializer {

void PluginInitializer::Initialize(Interface& plugin) const {
  if (auto* w = dynamic_cast<WantsExternalCorvClientSet*>(&plugin)) w->SetExternalCorvClientSet(client_);
  if (auto* w = dynamic_cast<WantsExternalCorvInformerFactory*>(&plugin)) w->SetExternalCorvInformerFactory(informers_);
  if (auto* w = dynamic_cast<WantsAuthorizer*>(&plugin)) w->SetAuthorizer(authorizer_);
}

}  // namespace unicorv::server::admission::initializer
