/*
 * Supplies the rules and the attribute reader for replica sets. The main and status strategies are
 * built from the same rules, so an ordinary write and a status write differ in the strategy used,
 * not in the settings. The shared strategies do the generation counting that is switched on here.
 */
#include "pkg/registry/extensions/replicaset/strategy.h"

#include <utility>

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/extensions/validation/validation.h"

namespace unicorv::pkg::registry::extensions::replicaset {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::extensions::validation;

namespace {
groupkind::Rules<api::ReplicaSet> Rules() {
  groupkind::Rules<api::ReplicaSet> r;
  r.generation = true;
  r.orphan_dependents = true;
  r.validate = [](api::ReplicaSet& rs) { return validation::ValidateReplicaSet(rs); };
  r.validate_update = [](api::ReplicaSet& rs, api::ReplicaSet& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateReplicaSet(rs);
    // Both results describe the same object, yet the client must see each fault once: a count of
    // -1 gives a single cause, at spec.replicas.
    return groupkind::Both(std::move(errs), validation::ValidateReplicaSetUpdate(rs, old));
  };
  r.validate_status = [](api::ReplicaSet& rs, api::ReplicaSet& old) {
    return validation::ValidateReplicaSetStatusUpdate(rs, old);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::ReplicaSet>> Strategy() {
  // One shared const object, made on first use. It holds its own copy of the rules, apart from the
  // one in the status strategy.
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::ReplicaSet>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::ReplicaSet>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::ReplicaSet>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::ReplicaSet>{
      "given object is not a ReplicaSet.", true, [](const api::ReplicaSet& rs) {
        // Selectors compare text, so the count is turned into a string: a status of 2 becomes "2"
        // and matches "status.replicas=2".
        return machinery::fields::Set{{"status.replicas", std::to_string(rs.Status.Replicas)}};
      }});
}

}  // namespace unicorv::pkg::registry::extensions::replicaset
