/*
 * Builds the strategies and the attribute reader that the Ingress store works with. One set of
 * rules feeds both strategies: the main one serves ordinary writes, the status one serves writes
 * to the status path. The rules carry just the Ingress checks, while the shared groupkind
 * strategies decide when to call them.
 */
#include "pkg/registry/extensions/ingress/strategy.h"

#include <utility>

#include "pkg/apis/extensions/validation/validation.h"

namespace unicorv::pkg::registry::extensions::ingress {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::extensions::validation;

namespace {
groupkind::Rules<api::Ingress> Rules() {
  groupkind::Rules<api::Ingress> r;
  // Leaves the counting of spec changes to the shared strategy, so no hook here touches the
  // generation.
  r.generation = true;
  r.validate = [](api::Ingress& i) { return validation::ValidateIngress(i); };
  r.validate_update = [](api::Ingress& i, api::Ingress& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateIngress(i);
    return groupkind::Both(std::move(errs), validation::ValidateIngressUpdate(i, old));
  };
  r.validate_status = [](api::Ingress& i, api::Ingress& old) { return validation::ValidateIngressStatusUpdate(i, old); };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::Ingress>> Strategy() {
  // Built on the first call, which the language makes safe across threads; later callers share the
  // same const object.
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::Ingress>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::Ingress>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::Ingress>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::Ingress>{"given object is not an Ingress.", true});
}

}  // namespace unicorv::pkg::registry::extensions::ingress
