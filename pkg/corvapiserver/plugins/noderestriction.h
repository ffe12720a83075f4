// NodeRestriction as the registry builds it: the plugin needs the stored
// pod for writes that carry none, which it reads live through the pods
// source the cluster initializer hands over.
#pragma once

#include <memory>

#include "plugin/pkg/admission/listers/listers.h"
#include "plugin/pkg/admission/noderestriction/admission.h"

namespace unicorv::pkg::corvapiserver::plugins {

namespace listers = ::unicorv::plugin::pkg::admission::listers;

class NodeRestriction final : public server::admission::Interface, public listers::WantsSources {
 public:
  NodeRestriction();

  server::admission::Error Admit(const server::admission::request::Context& ctx,
                                 const server::admission::Attributes& a) override {
    return inner_->Admit(ctx, a);
  }
  bool Handles(server::admission::Operation op) const override { return inner_->Handles(op); }

  void SetSources(std::shared_ptr<listers::Sources> sources) override { SetPodGetter(sources->pods); }
  // "missing pod getter" without one.
  server::admission::Error Validate() const override;
  void SetPodGetter(std::shared_ptr<listers::PodGetter> pods) { pods_ = std::move(pods); }

 private:
  std::shared_ptr<listers::PodGetter> pods_;
  std::unique_ptr<::unicorv::plugin::pkg::admission::noderestriction::Plugin> inner_;
};

void RegisterNodeRestriction(server::admission::Plugins& plugins);

}  // namespace unicorv::pkg::corvapiserver::plugins
