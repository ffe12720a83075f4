/*
 * Decides which fields of a signing request a client can set on each write path. Create takes the
 * requester from the context's user, and each update hook copies the parts its path does not own
 * from the stored object over the incoming one. The status and approval strategies override only
 * that hook and inherit creation and validation from the base.
 */
#include "pkg/registry/certificates/certificates/strategy.h"

#include "pkg/apis/certificates/validation/validation.h"

namespace unicorv::pkg::registry::certificates::certificates {

namespace validation = ::unicorv::pkg::apis::certificates::validation;

void CSRStrategy::PrepareCreate(const rest::Context& ctx, api::CertificateSigningRequest& csr) const {
  // Cleared before the user is looked up, so a request without a user ends with an empty requester
  // and not with the client's claims.
  csr.Spec.Username.clear();
  csr.Spec.UID.clear();
  csr.Spec.Groups.clear();
  csr.Spec.Extra.clear();
  if (const auto& user = ctx.User()) {
    csr.Spec.Username = user->GetName();
    csr.Spec.UID = user->GetUID();
    csr.Spec.Groups = user->GetGroups();
    csr.Spec.Extra = user->GetExtra();
  }
  csr.Status = {};
}

void CSRStrategy::PrepareUpdate(const rest::Context&, api::CertificateSigningRequest& csr,
                                api::CertificateSigningRequest& old) const {
  csr.Spec = old.Spec;
  csr.Status = old.Status;
}

rest::FieldErrorList CSRStrategy::ValidateNew(const rest::Context&, api::CertificateSigningRequest& csr) const {
  return validation::ValidateCertificateSigningRequest(csr);
}

rest::FieldErrorList CSRStrategy::ValidateChange(const rest::Context&, api::CertificateSigningRequest& csr,
                                                 api::CertificateSigningRequest& old) const {
  return validation::ValidateCertificateSigningRequestUpdate(csr, old);
}

void CSRStatusStrategy::PrepareUpdate(const rest::Context&, api::CertificateSigningRequest& csr,
                                      api::CertificateSigningRequest& old) const {
  // What remains of the incoming status, such as the certificate, is kept.
  csr.Spec = old.Spec;
  csr.Status.Conditions = old.Status.Conditions;
}

void CSRApprovalStrategy::PrepareUpdate(const rest::Context&, api::CertificateSigningRequest& csr,
                                        api::CertificateSigningRequest& old) const {
  csr.Spec = old.Spec;
  // The incoming conditions are set aside first, because assigning the old status overwrites the
  // whole struct, conditions included.
  auto conditions = std::move(csr.Status.Conditions);
  csr.Status = old.Status;
  csr.Status.Conditions = std::move(conditions);
}

std::shared_ptr<const CSRStrategy> Strategy() {
  // A function-local static is built once, even under concurrent first calls, and the object is
  // const, so callers can share it.
  static const auto s = std::make_shared<const CSRStrategy>();
  return s;
}
std::shared_ptr<const CSRStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const CSRStatusStrategy>();
  return s;
}
std::shared_ptr<const CSRApprovalStrategy> ApprovalStrategy() {
  static const auto s = std::make_shared<const CSRApprovalStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::CertificateSigningRequest>{"not a CertificateSigningRequest", false});
}

}  // namespace unicorv::pkg::registry::certificates::certificates
