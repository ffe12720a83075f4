// The internal authentication group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/authentication/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::authentication::internalversion {

namespace api = ::unicorv::pkg::apis::authentication;
namespace typed = ::unicorv::client::corvane::typed;

using TokenReviewInterface = typed::CreateOnlyClient<api::TokenReview>;

class AuthenticationClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AuthenticationClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::authentication::kGroupName));
    return std::make_shared<AuthenticationClient>(std::move(c), &scheme::ParameterCodec());
  }
  TokenReviewInterface TokenReviews() const { return Cluster<TokenReviewInterface>("tokenreviews"); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::authentication::internalversion
