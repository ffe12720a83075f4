#include "server/admission/chain.h"

namespace unicorv::server::admission {

Error ChainHandler::Admit(const request::Context& ctx, const Attributes& a) {
  for (size_t i = 0; i < plugins_.size(); ++i) {
    if (!plugins_[i]->Handles(a.GetOperation())) continue;
    if (Error err = plugins_[i]->Admit(ctx, a)) {
      for (size_t j = i; j-- > 0;) {
        if (plugins_[j]->Handles(a.GetOperation())) RevertAdmission(plugins_[j].get(), ctx, a);
      }
      return err;
    }
  }
  return {};
}

void ChainHandler::Revert(const request::Context& ctx, const Attributes& a) {
  for (size_t j = plugins_.size(); j-- > 0;) {
    if (plugins_[j]->Handles(a.GetOperation())) RevertAdmission(plugins_[j].get(), ctx, a);
  }
}

bool ChainHandler::Handles(Operation op) const {
  for (const auto& p : plugins_) {
    if (p->Handles(op)) return true;
  }
  return false;
}

}  // namespace unicorv::server::admission
