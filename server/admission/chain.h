// The admission chain: asks its plugins in order; the first rejection ends
// the chain and reaches the handler unchanged, after the plugins that had
// admitted the write reverted their share. An empty chain accepts all.
#pragma once

#include <memory>
#include <vector>

#include "server/admission/interfaces.h"

namespace unicorv::server::admission {

class ChainHandler final : public Interface,
                           public Reverter,
                           public LaterAdmitter,
                           public std::enable_shared_from_this<ChainHandler> {
 public:
  explicit ChainHandler(std::vector<InterfacePtr> plugins);

  // Plugins that do not handle the operation are skipped.
  Error Admit(const request::Context& ctx, const Attributes& a) override;
  // True when some plugin handles `op`; false for an empty chain.
  bool Handles(Operation op) const override;
  // Admit with no thread waiting on a plugin that can decide later: the
  // chain goes on on `then` once such a plugin decided.
  void AdmitLater(const request::Context& ctx, std::shared_ptr<const Attributes> a,
                  std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override;
  // Every handling plugin's, last first.
  void Revert(const request::Context& ctx, const Attributes& a) override;
  // Whether a plugin that handles `op` decides later (waits on another
  // server or on other writes).
  bool DecidesLater(Operation op) const override;

  const std::vector<InterfacePtr>& Plugins() const { return plugins_; }

 private:
  void AdmitFrom(size_t i, const request::Context& ctx, std::shared_ptr<const Attributes> a,
                 std::shared_ptr<base::Executor> then, std::function<void(Error)> done);
  void Refused(size_t i, const request::Context& ctx, const Attributes& a);

  const std::vector<InterfacePtr> plugins_;
  // Each plugin as a LaterAdmitter, null where it decides at once: found
  // once here, not by a cast of every plugin on every write.
  std::vector<LaterAdmitter*> later_;
};

inline InterfacePtr NewChainHandler(std::vector<InterfacePtr> plugins) {
  return std::make_shared<ChainHandler>(std::move(plugins));
}

}  // namespace unicorv::server::admission
