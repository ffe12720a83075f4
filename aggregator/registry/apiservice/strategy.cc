/*
 * Sets up the registry storage for APIService objects: one REST store for the object and a second
 * for its status. Rules collects the validation and preparation callbacks, and two strategies
 * built from the same rules apply them, the status one swapping in the status callbacks on update.
 * NewREST builds the main store with the main strategy, then derives the status store from it by
 * replacing the update strategy.
 */
#include "aggregator/registry/apiservice/strategy.h"

#include "aggregator/apis/apiregistration/validation/validation.h"
#include "aggregator/scheme/scheme.h"

namespace unicorv::aggregator::registry::apiservice {

namespace corestore = ::unicorv::server::registry::corestore;
namespace validation = ::unicorv::aggregator::apis::apiregistration::validation;

// Ties the typed base strategy to the aggregator's own scheme, so that strategies built on it need
// not be given one.
template <>
TypedStrategy<apireg::APIService>::TypedStrategy() : corestore::Strategy<apireg::APIService>(&scheme::Scheme()) {}

namespace {

groupkind::Rules<apireg::APIService> Rules() {
  groupkind::Rules<apireg::APIService> r;
  r.namespaced = false;
  r.unconditional_update = false;
  r.validate = [](apireg::APIService& s) { return validation::ValidateAPIService(s); };
  r.validate_update = [](apireg::APIService& s, apireg::APIService& old) {
    return validation::ValidateAPIServiceUpdate(s, old);
  };
  r.validate_status = [](apireg::APIService& s, apireg::APIService& old) {
    return validation::ValidateAPIServiceStatusUpdate(s, old);
  };
  // Only the status moves through the status path.
  r.prepare_status = [](apireg::APIService& s, apireg::APIService& old) {
    // Runs on the incoming object before it is stored: labels, annotations, finalizers and owner
    // references sent with a status write are replaced by the stored ones. The spec is not
    // restored here; APIServiceStatusStrategy does that itself.
    s.ObjectMeta.Labels = old.ObjectMeta.Labels;
    s.ObjectMeta.Annotations = old.ObjectMeta.Annotations;
    s.ObjectMeta.Finalizers = old.ObjectMeta.Finalizers;
    s.ObjectMeta.OwnerReferences = old.ObjectMeta.OwnerReferences;
  };
  return r;
}

namespace runtime = ::unicorv::machinery::runtime;

class APIServiceStrategy : public MainStrategy {
 public:
  using MainStrategy::MainStrategy;
  // Kind lookups are answered from the aggregator's scheme, the same one the typed base strategy
  // was built with.
  base::Result<runtime::ObjectKindsResult> ObjectKinds(const runtime::Object& obj) const override {
    return scheme::Scheme().ObjectKinds(obj);
  }
  bool Recognizes(const runtime::GroupVersionKind& gvk) const override { return scheme::Scheme().Recognizes(gvk); }
};

class APIServiceStatusStrategy final : public APIServiceStrategy {
 public:
  using APIServiceStrategy::APIServiceStrategy;

 protected:
  // Overwrites the spec and the listed metadata from `old`, so a status write that also carries a
  // new spec changes the status and leaves the spec as stored.
  void PrepareUpdate(const groupkind::Context&, apireg::APIService& obj, apireg::APIService& old) const override {
    obj.Spec = old.Spec;
    rules().prepare_status(obj, old);
  }
  groupkind::FieldErrorList ValidateChange(const groupkind::Context&, apireg::APIService& obj,
                                           apireg::APIService& old) const override {
    // Uses the status rule in place of validate_update, matching what PrepareUpdate lets through.
    return rules().validate_status(obj, old);
  }
};

}  // namespace

std::shared_ptr<const MainStrategy> Strategy() {
  // Built on the first call and shared from then on; initialisation of a function-local static is
  // thread safe, and the const object cannot be changed by its users.
  static const auto s = std::make_shared<const APIServiceStrategy>(Rules());
  return s;
}

std::shared_ptr<const MainStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const APIServiceStatusStrategy>(Rules());
  return s;
}

::unicorv::server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<apireg::APIService>{"given object is not a APIService.", false});
}

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter,
                                            std::function<std::optional<int>(const std::string&)> watch_cache_size) {
  auto kind = groupkind::KindOf<apireg::APIService, apireg::APIServiceList>(apireg::kGroupName, "apiservices", Strategy(),
                                                                             GetAttrs());
  // On failure this returns the error at once, before a status store is made. The parentheses
  // around the call are needed because the commas in its template arguments would otherwise split
  // the macro's arguments.
  UNICORV_ASSIGN_OR_RETURN(auto main, (groupkind::NewREST<apireg::APIService, apireg::APIServiceList>(
                               std::move(getter), kind, {&scheme::Scheme(), std::move(watch_cache_size)})));
  // Made from a copy of the finished main store, so the main store must come first and keeps its
  // own update strategy.
  auto status = std::make_shared<groupkind::StatusREST>(corestore::CopyWithUpdateStrategy(*main, StatusStrategy()));
  return groupkind::WithStatus{main, status};
}

}  // namespace unicorv::aggregator::registry::apiservice
