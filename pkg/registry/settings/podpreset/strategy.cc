/*
 * Supplies the rules by which pod presets are created, updated and validated, and the attribute
 * function used to select them. The rules are plain lambdas wrapped in one shared strategy.
 */
#include "pkg/registry/settings/podpreset/strategy.h"

#include <utility>

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/settings/validation/validation.h"

namespace unicorv::pkg::registry::settings::podpreset {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace validation = ::unicorv::pkg::apis::settings::validation;

namespace {
groupkind::PlainRules<api::PodPreset> Rules() {
  groupkind::PlainRules<api::PodPreset> r;
  // Replaces whatever generation the client sent.
  r.prepare_create = [](api::PodPreset& p) { p.ObjectMeta.Generation = 1; };
  // A changed spec is silently put back, so an update can alter metadata only: a sent selector
  // app=b becomes the stored app=a.
  r.prepare_update = [](api::PodPreset& p, api::PodPreset& old) { p.Spec = old.Spec; };
  r.validate = [](api::PodPreset& p) { return validation::ValidatePodPreset(p); };
  r.validate_update = [](api::PodPreset& p, api::PodPreset& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidatePodPreset(p);
    return groupkind::Both(std::move(errs), validation::ValidatePodPresetUpdate(p, old));
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::PlainStrategy<api::PodPreset>> Strategy() {
  // Built on the first call and shared by later ones, so the rules must hold no per-request state.
  static const auto s = std::make_shared<const groupkind::PlainStrategy<api::PodPreset>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::PodPreset>{"given object is not a PodPreset.", true});
}

}  // namespace unicorv::pkg::registry::settings::podpreset
