// The authentication/v1beta1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/authentication/types.h"
#include "pkg/apis/authentication/v1beta1/register.h"

namespace unicorv::client::corvane::typed::authentication::v1beta1 {

namespace api = ::unicorv::pkg::apis::authentication;

using TokenReviewInterface = CreateOnlyClient<api::TokenReview>;

class AuthenticationV1beta1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AuthenticationV1beta1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::authentication::v1beta1::SchemeGroupVersion()));
    return std::make_shared<AuthenticationV1beta1Client>(std::move(c));
  }
  TokenReviewInterface TokenReviews() const { return Cluster<TokenReviewInterface>("tokenreviews"); }
};

}  // namespace unicorv::client::corvane::typed::authentication::v1beta1
