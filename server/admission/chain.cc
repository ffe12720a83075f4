/*
 * Walks an ordered list of plugins for one write, skipping those that do not handle its operation,
 * and undoes the earlier admissions when one refuses. Admit does this in a plain loop on the
 * calling thread. AdmitLater runs the same walk through AdmitFrom, which stops at a plugin that
 * decides later and resumes from that plugin's callback at the next index. Both ways share Refused
 * for the undoing.
 */
#include "server/admission/chain.h"

namespace unicorv::server::admission {

ChainHandler::ChainHandler(std::vector<InterfacePtr> plugins) : plugins_(std::move(plugins)) {
  later_.reserve(plugins_.size());
  // Entry i of later_ belongs to entry i of plugins_. The raw pointers stay good because plugins_
  // is const and keeps its elements as long as the chain lives.
  for (const auto& p : plugins_) later_.push_back(dynamic_cast<LaterAdmitter*>(p.get()));
}

Error ChainHandler::Admit(const request::Context& ctx, const Attributes& a) {
  for (size_t i = 0; i < plugins_.size(); ++i) {
    if (!plugins_[i]->Handles(a.GetOperation())) continue;
    if (Error err = plugins_[i]->Admit(ctx, a)) {
      Refused(i, ctx, a);
      return err;
    }
  }
  return {};
}

void ChainHandler::Refused(size_t i, const request::Context& ctx, const Attributes& a) {
  // Starts just below the refusing plugin, which is not reverted itself: with i = 2 it visits 1,
  // then 0, and with i = 0 nothing. Testing before the decrement keeps the unsigned index from
  // wrapping.
  for (size_t j = i; j-- > 0;) {
    if (plugins_[j]->Handles(a.GetOperation())) RevertAdmission(plugins_[j].get(), ctx, a);
  }
}

void ChainHandler::AdmitLater(const request::Context& ctx, std::shared_ptr<const Attributes> a,
                              std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  AdmitFrom(0, ctx, std::move(a), std::move(then), std::move(done));
}

void ChainHandler::AdmitFrom(size_t i, const request::Context& ctx, std::shared_ptr<const Attributes> a,
                             std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  for (; i < plugins_.size(); ++i) {
    if (!plugins_[i]->Handles(a->GetOperation())) continue;
    if (LaterAdmitter* later = later_[i]; later && later->DecidesLater(a->GetOperation())) {
      // The callback may run after this call has returned, so it owns all it needs, including the
      // chain through shared_from_this; the chain must therefore be held by a shared_ptr, as
      // NewChainHandler does.
      later->AdmitLater(ctx, a, then, [self = shared_from_this(), i, ctx, a, then, done = std::move(done)](Error err) mutable {
        if (err) {
          self->Refused(i, ctx, *a);
          return done(std::move(err));
        }
        self->AdmitFrom(i + 1, ctx, std::move(a), std::move(then), std::move(done));
      });
      // The callback now owns the rest of the walk and `done`; going on here would ask the later
      // plugins twice.
      return;
    }
    if (Error err = plugins_[i]->Admit(ctx, *a)) {
      Refused(i, ctx, *a);
      return done(std::move(err));
    }
  }
  // When no plugin decided later, this runs on the caller's thread before AdmitLater returns.
  done({});
}

void ChainHandler::Revert(const request::Context& ctx, const Attributes& a) {
  for (size_t j = plugins_.size(); j-- > 0;) {
    if (plugins_[j]->Handles(a.GetOperation())) RevertAdmission(plugins_[j].get(), ctx, a);
  }
}

bool ChainHandler::DecidesLater(Operation op) const {
  for (const auto& p : plugins_) {
    if (!p->Handles(op)) continue;
    if (const auto* chain = dynamic_cast<const ChainHandler*>(p.get())) {
      if (chain->DecidesLater(op)) return true;
    } else if (const auto* later = dynamic_cast<const LaterAdmitter*>(p.get()); later && later->DecidesLater(op)) {
      return true;
    }
  }
  return false;
}

bool ChainHandler::Handles(Operation op) const {
  for (const auto& p : plugins_) {
    if (p->Handles(op)) return true;
  }
  return false;
}

}  // namespace unicorv::server::admission
