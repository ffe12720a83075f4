// The certificates/v1beta1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/certificates/v1beta1/types.h"
#include "pkg/apis/certificates/v1beta1/register.h"
#include "client/corvane/typed/certificates/v1beta1/expansion.h"

namespace unicorv::client::corvane::typed::certificates::v1beta1 {

namespace api = ::unicorv::pkg::apis::certificates::v1beta1;


class CertificatesV1beta1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<CertificatesV1beta1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::certificates::v1beta1::SchemeGroupVersion()));
    return std::make_shared<CertificatesV1beta1Client>(std::move(c));
  }
  CertificateSigningRequestInterface CertificateSigningRequests() const { return Cluster<CertificateSigningRequestInterface>("certificatesigningrequests"); }
  CERTIFICATES_V1BETA1_EXPANSION_ACCESSORS
#undef CERTIFICATES_V1BETA1_EXPANSION_ACCESSORS
};

}  // namespace unicorv::client::corvane::typed::certificates::v1beta1
