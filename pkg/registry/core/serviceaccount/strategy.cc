/*
 * Supplies the rules for writing and selecting service accounts. Create and update share one
 * cleaning step that cuts secret references down to names, and validation is left to the API
 * validators.
 */
#include "pkg/registry/core/serviceaccount/strategy.h"

#include "pkg/api/validation/secrets.h"

namespace unicorv::pkg::registry::core::serviceaccount {

namespace {
// Only the name of each reference is kept, in place and in order.
void CleanSecretReferences(api::ServiceAccount& sa) {
  // A reference with kind "Secret", namespace "ns" and name "tok" becomes one with name "tok"
  // alone. The new value is complete before ref is overwritten, so the name survives.
  for (api::ObjectReference& ref : sa.Secrets) ref = api::ObjectReference{.Name = ref.Name};
}
}  // namespace

void ServiceAccountStrategy::PrepareCreate(const rest::Context&, api::ServiceAccount& sa) const {
  CleanSecretReferences(sa);
}

// The stored account is ignored: nothing is carried over from it, and the incoming references are
// cleaned just as on create.
void ServiceAccountStrategy::PrepareUpdate(const rest::Context&, api::ServiceAccount& sa,
                                           api::ServiceAccount&) const {
  CleanSecretReferences(sa);
}

rest::FieldErrorList ServiceAccountStrategy::ValidateNew(const rest::Context&, api::ServiceAccount& sa) const {
  return api::validation::ValidateServiceAccount(sa);
}

rest::FieldErrorList ServiceAccountStrategy::ValidateChange(const rest::Context&, api::ServiceAccount& sa,
                                                            api::ServiceAccount& old) const {
  return api::validation::ValidateServiceAccountUpdate(sa, old);
}

std::shared_ptr<const ServiceAccountStrategy> Strategy() {
  static const auto s = std::make_shared<const ServiceAccountStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::ServiceAccount>{"not a serviceaccount"});
}

}  // namespace unicorv::pkg::registry::core::serviceaccount
