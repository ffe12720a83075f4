// The internal certificates group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/certificates/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::certificates::internalversion {

namespace api = ::unicorv::pkg::apis::certificates;
namespace typed = ::unicorv::client::corvane::typed;

class CertificateSigningRequestInterface
    : public typed::ResourceClient<api::CertificateSigningRequest, api::CertificateSigningRequestList, true> {
 public:
  using ResourceClient::ResourceClient;
  // PUT of the whole request to .../<name>/approval; the caller has set the
  // approval or denial condition.
  std::pair<ObjectType, typed::Error> UpdateApproval(const ObjectType& csr) const {
    ::unicorv::client::rest::Request r = client_->Put();
    r.Resource("certificatesigningrequests").Name(csr.ObjectMeta.Name).SubResource({"approval"});
    r.Body(machinery::runtime::MakeObject(csr));
    auto [out, err] = Decode(std::move(r), Type());
    return {typed::Take<ObjectType>(out), err};
  }
};

class CertificatesClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<CertificatesClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::certificates::kGroupName));
    return std::make_shared<CertificatesClient>(std::move(c), &scheme::ParameterCodec());
  }
  CertificateSigningRequestInterface CertificateSigningRequests() const { return Cluster<CertificateSigningRequestInterface>("certificatesigningrequests"); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::certificates::internalversion
