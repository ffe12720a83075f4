// NamespaceExists: refuses writes into a namespace that does not exist
// (404 for the namespace). Read from the shared cache, and live when the
// cache does not have it, since a namespace made a moment ago may not have
// reached the cache.
#pragma once

#include <memory>

#include "server/admission/handler.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::namespace_::exists {

namespace sadmission = server::admission;
namespace initializer = server::admission::initializer;

inline constexpr char kPluginName[] = "NamespaceExists";

void Register(sadmission::Plugins& plugins);

class Exists final : public sadmission::Interface,
                     public initializer::WantsExternalCorvClientSet,
                     public initializer::WantsExternalCorvInformerFactory {
 public:
  Exists()
      : handler_({sadmission::Operation::kCreate, sadmission::Operation::kUpdate, sadmission::Operation::kDelete}) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetExternalCorvClientSet(std::shared_ptr<initializer::ExternalClientSet> client) override { client_ = std::move(client); }
  void SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) override;
  // "missing namespaceLister", else "missing client".
  sadmission::Error Validate() const override;
  void SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister, std::function<bool()> synced);

 private:
  sadmission::Handler handler_;
  std::shared_ptr<initializer::ExternalClientSet> client_;
  std::shared_ptr<const initializer::NamespaceLister> lister_;
};

}  // namespace unicorv::plugin::pkg::admission::namespace_::exists
