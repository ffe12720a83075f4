#include "aggregator/registry/apiservice/strategy.h"

#include "aggregator/apis/apiregistration/validation/validation.h"

namespace unicorv::aggregator::registry::apiservice {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace validation = ::unicorv::aggregator::apis::apiregistration::validation;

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
    s.ObjectMeta.Labels = old.ObjectMeta.Labels;
    s.ObjectMeta.Annotations = old.ObjectMeta.Annotations;
    s.ObjectMeta.Finalizers = old.ObjectMeta.Finalizers;
    s.ObjectMeta.OwnerReferences = old.ObjectMeta.OwnerReferences;
  };
  return r;
}

}  // namespace

std::shared_ptr<const groupkind::MainStrategy<apireg::APIService>> Strategy() {
  static const auto s = std::make_shared<const groupkind::MainStrategy<apireg::APIService>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<apireg::APIService>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<apireg::APIService>>(Rules());
  return s;
}

::unicorv::server::storage::AttrFunc GetAttrs() {
  return corestore::MakeAttrFunc(corestore::AttrSpec<apireg::APIService>{"given object is not a APIService.", false});
}

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  auto kind = groupkind::KindOf<apireg::APIService, apireg::APIServiceList>(apireg::kGroupName, "apiservices", Strategy(),
                                                                             GetAttrs());
  return groupkind::NewWithStatus<apireg::APIService, apireg::APIServiceList>(std::move(getter), kind, StatusStrategy());
}

}  // namespace unicorv::aggregator::registry::apiservice
