// Admission of an update that storage may run more than once (its retries
// after conflicts, a patch re-applied): each new run first gives back what
// the previous one took, and a storage call that fails in the end gives
// back the last one's share, so a write is charged once or not at all.
//
// Thread safety: one storage call uses it at a time.
#pragma once

#include <memory>
#include <optional>

#include "server/admission/attributes.h"

namespace unicorv::server::admission {

class RetriedAdmission {
 public:
  explicit RetriedAdmission(std::shared_ptr<Interface> admit) : admit_(std::move(admit)) {}

  Error Admit(const request::Context& ctx, AttributesRecord a) {
    RevertLast(ctx);
    Error err = admit_->Admit(ctx, a);
    if (!err) last_.emplace(std::move(a));
    return err;
  }
  // Admit's two halves for a caller that asks the admission itself
  // (without a thread waiting): the chain, and what it admitted.
  const std::shared_ptr<Interface>& chain() const { return admit_; }
  void Took(AttributesRecord a) { last_.emplace(std::move(a)); }
  // After the storage call failed.
  void RevertLast(const request::Context& ctx) {
    if (!last_) return;
    RevertAdmission(admit_.get(), ctx, *last_);
    last_.reset();
  }

 private:
  const std::shared_ptr<Interface> admit_;
  std::optional<AttributesRecord> last_;
};

}  // namespace unicorv::server::admission
