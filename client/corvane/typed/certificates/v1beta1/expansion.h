// The certificate signing request client with its approval subresource.
#pragma once

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/certificates/v1beta1/types.h"

namespace unicorv::client::corvane::typed::certificates::v1beta1 {

class CertificateSigningRequestInterface
    : public ResourceClient<::unicorv::pkg::apis::certificates::v1beta1::CertificateSigningRequest,
                            ::unicorv::pkg::apis::certificates::v1beta1::CertificateSigningRequestList, true> {
 public:
  using ResourceClient::ResourceClient;
  // PUT of the whole request to .../<name>/approval; the caller has set the
  // approval or denial condition.
  std::pair<ObjectType, Error> UpdateApproval(const ObjectType& csr) const {
    rest::Request r = client_->Put();
    r.Resource("certificatesigningrequests").Name(csr.ObjectMeta.Name).SubResource({"approval"});
    r.Body(machinery::runtime::MakeObject(csr));
    auto [out, err] = Decode(std::move(r), Type());
    return {Take<ObjectType>(out), err};
  }
};

#define CERTIFICATES_V1BETA1_EXPANSION_ACCESSORS

}  // namespace unicorv::client::corvane::typed::certificates::v1beta1
