// NamespaceLifecycle: ties every namespaced write to the life of its
// namespace. The permanent namespaces cannot be deleted, nothing is written
// into a namespace that does not exist, and nothing new is created in one
// that is being terminated.
//
// Namespaces are read from the shared informer's cache; when the cache may
// be stale (it does not show the namespace, or shows as active one deleted
// less than 30 s ago) they are read live through the loopback client.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/clock/clock.h"
#include "machinery/util/cache/cache.h"
#include "server/admission/handler.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::server::plugin::pkg::admission::namespace_::lifecycle {

namespace admission = ::unicorv::server::admission;
namespace initializer = ::unicorv::server::admission::initializer;

inline constexpr char kPluginName[] = "NamespaceLifecycle";

// Registers the plugin with the permanent namespaces "default",
// "corv-system" and "corv-public"; any configuration is ignored.
void Register(admission::Plugins& plugins);

class Lifecycle final : public admission::Interface,
                        public initializer::WantsExternalCorvClientSet,
                        public initializer::WantsExternalCorvInformerFactory {
 public:
  // `clock` drives the live-lookup cache, the wait for a namespace that was
  // just created and the readiness wait; null: the real clock.
  explicit Lifecycle(std::set<std::string> immortal, base::clock::Clock* clock = nullptr);

  admission::Error Admit(const admission::request::Context& ctx, const admission::Attributes& a) override;
  bool Handles(admission::Operation op) const override { return handler_.Handles(op); }

  void SetExternalCorvClientSet(std::shared_ptr<initializer::ExternalClientSet> client) override;
  void SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) override;
  // "missing namespaceLister", else "missing client", else none.
  admission::Error Validate() const override;

  // Tests and the assembly may also set the two sources directly.
  void SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister, std::function<bool()> synced);

 private:
  base::clock::Clock* const clock_;
  admission::Handler handler_;
  const std::set<std::string> immortal_;
  std::shared_ptr<initializer::ExternalClientSet> client_;
  std::shared_ptr<const initializer::NamespaceLister> lister_;
  // Recently deleted namespaces: the cache may still show them as active.
  machinery::util::cache::LRUExpireCache<std::string, bool> force_live_lookup_;
};

}  // namespace unicorv::server::plugin::pkg::admission::namespace_::lifecycle
