// DefaultStorageClass: a new claim that names no storage class gets the
// cluster's default class (the one annotated as default). A claim that
// names one, even the empty one, or uses the beta annotation keeps its
// choice; more than one default refuses the claim.
#pragma once

#include <memory>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/handler.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::storageclass::setdefault {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "DefaultStorageClass";

void Register(sadmission::Plugins& plugins);

class DefaultStorageClass final : public sadmission::Interface, public listers::WantsSources {
 public:
  DefaultStorageClass() : handler_({sadmission::Operation::kCreate}) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetSources(std::shared_ptr<listers::Sources> sources) override;
  // "missing storageClass lister" without one.
  sadmission::Error Validate() const override;

  void SetLister(std::shared_ptr<const listers::StorageClassLister> lister, std::function<bool()> synced = nullptr);

 private:
  sadmission::Handler handler_;
  std::shared_ptr<const listers::StorageClassLister> lister_;
};

}  // namespace unicorv::plugin::pkg::admission::storageclass::setdefault
