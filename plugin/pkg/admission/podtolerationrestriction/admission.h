// PodTolerationRestriction: a new pod gets its namespace's default
// tolerations (the "scheduler.alpha.corvane.internal/defaultTolerations"
// annotation, a JSON list), and every pod written must tolerate only what
// the namespace's "scheduler.alpha.corvane.internal/tolerationsWhitelist"
// allows (no whitelist: anything). Tolerations are one entry per key and
// effect, compared whole (seconds included): pkg/util/tolerations.
#pragma once

#include <memory>
#include <vector>

#include "pkg/api/types.h"
#include "server/admission/handler.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::podtolerationrestriction {

namespace sadmission = server::admission;
namespace initializer = server::admission::initializer;
namespace api = ::unicorv::pkg::api;

inline constexpr char kPluginName[] = "PodTolerationRestriction";
inline constexpr char kDefaultTolerationsAnnotation[] = "scheduler.alpha.corvane.internal/defaultTolerations";
inline constexpr char kTolerationsWhitelistAnnotation[] = "scheduler.alpha.corvane.internal/tolerationsWhitelist";

void Register(sadmission::Plugins& plugins);

class PodTolerationRestriction final : public sadmission::Interface,
                                       public initializer::WantsExternalCorvClientSet,
                                       public initializer::WantsExternalCorvInformerFactory {
 public:
  PodTolerationRestriction() : handler_({sadmission::Operation::kCreate, sadmission::Operation::kUpdate}) {}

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

}  // namespace unicorv::plugin::pkg::admission::podtolerationrestriction
