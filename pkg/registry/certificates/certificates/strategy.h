// Certificate signing requests: the requester recorded from the
// authenticated user and never from the client, and three write paths that
// each change only their own part: the resource itself its metadata, the
// status path the certificate, the approval path the conditions.
#pragma once

#include <memory>

#include "pkg/apis/certificates/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::certificates::certificates {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::apis::certificates;
namespace rest = ::unicorv::server::registry::rest;

class CSRStrategy : public corestore::Strategy<api::CertificateSigningRequest> {
 public:
  bool NamespaceScoped() const override { return false; }

 protected:
  void PrepareCreate(const rest::Context& ctx, api::CertificateSigningRequest& csr) const override;
  void PrepareUpdate(const rest::Context&, api::CertificateSigningRequest& csr,
                     api::CertificateSigningRequest& old) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, api::CertificateSigningRequest& csr) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::CertificateSigningRequest& csr,
                                      api::CertificateSigningRequest& old) const override;
};

class CSRStatusStrategy final : public CSRStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::CertificateSigningRequest& csr,
                     api::CertificateSigningRequest& old) const override;
};

class CSRApprovalStrategy final : public CSRStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::CertificateSigningRequest& csr,
                     api::CertificateSigningRequest& old) const override;
};

std::shared_ptr<const CSRStrategy> Strategy();
std::shared_ptr<const CSRStatusStrategy> StatusStrategy();
std::shared_ptr<const CSRApprovalStrategy> ApprovalStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::certificates::certificates
