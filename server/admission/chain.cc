#include "server/admission/chain.h"

namespace unicorv::server::admission {

Error ChainHandler::Admit(const request::Context& ctx, const Attributes& a) {
  for (const auto& p : plugins_) {
    if (!p->Handles(a.GetOperation())) continue;
    if (Error err = p->Admit(ctx, a)) return err;
  }
  return {};
}

bool ChainHandler::Handles(Operation op) const {
  for (const auto& p : plugins_) {
    if (p->Handles(op)) return true;
  }
  return false;
}

}  // namespace unicorv::server::admission
