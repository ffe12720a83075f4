// LimitRanger: applies the namespace's limit ranges to pods and claims. A
// new pod's containers get the default requests and limits they lack
// (noted in the pod's "corvane.internal/limit-ranger" annotation); then
// containers, pods and claims are checked against the ranges' minimum,
// maximum and limit-to-request ratio.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/handler.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::limitranger {

namespace sadmission = server::admission;
namespace api = ::unicorv::pkg::api;

inline constexpr char kPluginName[] = "LimitRanger";
inline constexpr char kLimitRangerAnnotation[] = "corvane.internal/limit-ranger";

void Register(sadmission::Plugins& plugins);

// Fills the containers' missing requests and limits from the Container
// items' defaults; returns the annotation text, empty when nothing was set.
std::string ApplyDefaults(const api::LimitRange& range, api::Pod& pod);
// The violations of one range by a pod / a claim (empty: none).
std::vector<std::string> ValidatePod(const api::LimitRange& range, const api::Pod& pod);
std::vector<std::string> ValidateClaim(const api::LimitRange& range, const api::PersistentVolumeClaim& claim);

class LimitRanger final : public sadmission::Interface, public listers::WantsSources {
 public:
  LimitRanger() : handler_({sadmission::Operation::kCreate, sadmission::Operation::kUpdate}) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetSources(std::shared_ptr<listers::Sources> sources) override;
  // "missing limitRange lister" without one.
  sadmission::Error Validate() const override;

  void SetLister(std::shared_ptr<const listers::LimitRangeLister> lister, std::function<bool()> synced = nullptr);

 private:
  sadmission::Handler handler_;
  std::shared_ptr<const listers::LimitRangeLister> lister_;
};

}  // namespace unicorv::plugin::pkg::admission::limitranger
