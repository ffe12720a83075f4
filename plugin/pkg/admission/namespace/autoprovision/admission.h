// NamespaceAutoProvision: a create into a namespace that does not exist
// makes the namespace first, so that the create can go ahead.
#pragma once

#include <memory>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/handler.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::namespace_::autoprovision {

namespace sadmission = server::admission;
namespace initializer = server::admission::initializer;

// Name the plugin is registered under.
inline constexpr char kPluginName[] = "NamespaceAutoProvision";

void Register(sadmission::Plugins& plugins);

// Needs two things before it can serve: a lister to look namespaces up in the cache, taken from
// the informer factory, and a client to create the missing ones, taken from the sources. Validate
// names the lister first when both are absent.
class Provision final : public sadmission::Interface,
                        public initializer::WantsExternalCorvInformerFactory,
                        public listers::WantsSources {
 public:
  // Only creates are handled; Handles turns updates and deletes away, so they never cause a
  // namespace to be made.
  Provision() : handler_({sadmission::Operation::kCreate}) {}

  // A namespace that another writer made in the meantime, answered with AlreadyExists, counts as
  // success here.
  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) override;
  // Keeps just the namespace client out of the sources.
  void SetSources(std::shared_ptr<listers::Sources> sources) override { SetNamespaceClient(sources->namespaces); }
  // "missing namespaceLister", else "missing namespace client".
  sadmission::Error Validate() const override;

  // The lister and its sync check arrive together, so that readiness is judged for the same cache
  // that is read.
  void SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister, std::function<bool()> synced);
  void SetNamespaceClient(std::shared_ptr<listers::NamespaceClient> client) { client_ = std::move(client); }

 private:
  sadmission::Handler handler_;
  std::shared_ptr<const initializer::NamespaceLister> lister_;
  std::shared_ptr<listers::NamespaceClient> client_;
};

}  // namespace unicorv::plugin::pkg::admission::namespace_::autoprovision
