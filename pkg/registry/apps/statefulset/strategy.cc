/*
 * Defines how stateful sets are prepared and checked on the main and the status path. Rules()
 * gathers the flags and validators, and each of the two strategy functions wraps its own copy once
 * and hands out that shared instance. The main path judges the full object and the change, while
 * the status path has a validator of its own.
 */
#include "pkg/registry/apps/statefulset/strategy.h"

#include <utility>

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/apps/validation/validation.h"

namespace unicorv::pkg::registry::apps::statefulset {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::apps::validation;

namespace {
groupkind::Rules<api::StatefulSet> Rules() {
  groupkind::Rules<api::StatefulSet> r;
  // Has the shared strategy keep the generation: 1 on create, one more when the spec changes by
  // value.
  r.generation = true;
  r.orphan_dependents = true;
  r.validate = [](api::StatefulSet& s) { return validation::ValidateStatefulSet(s); };
  r.validate_update = [](api::StatefulSet& s, api::StatefulSet& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateStatefulSet(s);
    // Joins both error lists. A replica count of -1 must still come out as a single cause.
    return groupkind::Both(std::move(errs), validation::ValidateStatefulSetUpdate(s, old));
  };
  // Runs only the status check, without the full validation of the main path.
  r.validate_status = [](api::StatefulSet& s, api::StatefulSet& old) {
    return validation::ValidateStatefulSetStatusUpdate(s, old);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::StatefulSet>> Strategy() {
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::StatefulSet>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::StatefulSet>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::StatefulSet>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  // The true goes with a namespaced kind: the fields read from an object then include its
  // namespace beside its name.
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::StatefulSet>{"given object is not an StatefulSet.", true});
}

}  // namespace unicorv::pkg::registry::apps::statefulset
