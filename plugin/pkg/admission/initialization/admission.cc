/*
 * Puts the configured initializers on new objects and guards later changes to that list. Admit
 * sends creates to AdmitCreate, which consults source_, and other operations to AdmitUpdate, which
 * compares the old and new lists. Both turn to MayInitialize when the request itself sets or
 * changes the list. The authorizer and source_ must be set before that, which Validate checks.
 */
#include "plugin/pkg/admission/initialization/admission.h"

#include "fmt/format.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "plugin/pkg/admission/webhook/rules.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::initialization {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
namespace metav1 = machinery::apis::meta::v1;
using sadmission::Error;
using sadmission::Operation;

namespace {

class ManagerSource final : public ConfigSource {
 public:
  explicit ManagerSource(std::shared_ptr<configuration::InitializerConfigurationLister> lister)
      : manager_(std::move(lister)) {}
  configuration::Configured<registration::InitializerConfiguration> Initializers() override {
    return manager_.Initializers();
  }
  void Run(std::stop_token stop) { manager_.Run(std::move(stop)); }

 private:
  configuration::InitializerConfigurationManager manager_;
};

Error Forbid(const sadmission::Attributes& a, const std::string& why) {
  return sadmission::NewForbidden(a, Error(base::PermissionDenied(why)));
}

// One matching rule is enough, and an initializer without rules covers nothing. Each rule is
// wrapped as a CREATE rule because RuleMatches takes rules with operations.
bool Covers(const registration::Initializer& init, const sadmission::Attributes& a) {
  for (const auto& rule : init.Rules) {
    registration::RuleWithOperations r;
    r.Operations = {std::string(sadmission::kCreate)};
    r.Rule = rule;
    if (webhook::RuleMatches(r, a)) return true;
  }
  return false;
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<Plugin>());
  });
}

// Signals the token that SetSources gave to the source's Run.
Plugin::~Plugin() { stop_.request_stop(); }

void Plugin::SetSources(std::shared_ptr<listers::Sources> sources) {
  // Without a lister no source is set, and Validate reports it as missing.
  if (!sources->initializer_configurations) return;
  auto source = std::make_shared<ManagerSource>(sources->initializer_configurations);
  // Started before it is stored, so source_ does not point to a source that has yet to run.
  source->Run(stop_.get_token());
  source_ = std::move(source);
}

Error Plugin::Validate() const {
  if (!authorizer_) return Error(base::FailedPrecondition("missing authorizer"));
  if (!source_) return Error(base::FailedPrecondition("missing initializer configuration source"));
  return {};
}

// Asks for the verb "initialize" on the resource being written. The decision's own reason is
// dropped; callers supply their text.
bool Plugin::MayInitialize(const sadmission::request::Context& ctx, const sadmission::Attributes& a) const {
  authorizer::AttributesRecord r;
  r.User = a.GetUserInfo();
  r.Verb = "initialize";
  r.Namespace = a.GetNamespace();
  r.APIGroup = a.GetResource().Group;
  r.APIVersion = a.GetResource().Version;
  r.Resource = a.GetResource().Resource;
  r.Name = a.GetName();
  r.ResourceRequest = true;
  return authorizer_->Authorize(ctx, r).allowed;
}

Error Plugin::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  // Subresources have no metadata of their own to initialize.
  if (!a.GetSubresource().empty() || !a.GetObject()) return {};
  return a.GetOperation() == Operation::kCreate ? AdmitCreate(ctx, a) : AdmitUpdate(ctx, a);
}

Error Plugin::AdmitCreate(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  auto m = meta::Accessor(*a.GetObject());
  if (!m.ok()) return {};  // not an object with metadata
  // Refers into the object being admitted, so changes made through om are changes to that object.
  metav1::ObjectMeta& om = **m;
  if (om.Initializers) {
    // An empty section initializes nothing.
    if ((!om.Initializers->Pending || om.Initializers->Pending->empty()) && !om.Initializers->Result) {
      // Made absent, the state AdmitUpdate takes as completed. Returning here also skips the
      // configured initializers.
      om.Initializers.reset();
      return {};
    }
    // With permission the caller's list stands as given, and the configured initializers are not
    // added to it.
    if (!MayInitialize(ctx, a)) return Forbid(a, "must have the initialize permission to set initializers");
    return {};
  }
  auto config = source_->Initializers();
  if (config.err) {
    // Without the registration API there are no initializers.
    if (config.err.status() && base::Is(*config.err.status(), configuration::kErrDisabled)) return {};
    // Other errors fail the create, since the object might otherwise go in without initializers
    // meant for it.
    return apierrors::ToError(apierrors::NewInternalError(config.err));
  }
  if (!config.config) return {};
  std::vector<metav1::Initializer> pending;
  for (const auto& init : config.config->Initializers) {
    if (Covers(init, a)) pending.push_back({init.Name});
  }
  // Left absent when nothing covers the object, as a present list means initialization is still
  // under way.
  if (!pending.empty()) om.Initializers = metav1::Initializers{.Pending = std::move(pending)};
  return {};
}

Error Plugin::AdmitUpdate(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  if (!a.GetOldObject()) return {};
  auto now = meta::Accessor(*a.GetObject());
  auto before = meta::Accessor(*a.GetOldObject());
  if (!now.ok() || !before.ok()) return {};
  const auto& updated = (*now)->Initializers;
  const auto& existing = (*before)->Initializers;
  // Comes first so that ordinary updates, with equal or absent lists, pass without asking the
  // authorizer.
  if (updated == existing) return {};
  // Once the list is gone nobody can bring it back, whatever their permissions. Changing or
  // removing a list that is still there needs the initialize permission checked next.
  if (!existing) return Forbid(a, "metadata.initializers: field is immutable once initialization has completed");
  if (!MayInitialize(ctx, a)) return Forbid(a, "must have the initialize permission to modify initializers");
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::initialization
