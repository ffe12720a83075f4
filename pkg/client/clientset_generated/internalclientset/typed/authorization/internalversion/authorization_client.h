// The internal authorization group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/authorization/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::authorization::internalversion {

namespace api = ::unicorv::pkg::apis::authorization;
namespace typed = ::unicorv::client::corvane::typed;

using LocalSubjectAccessReviewInterface = typed::CreateOnlyClient<api::LocalSubjectAccessReview>;
using SelfSubjectAccessReviewInterface = typed::CreateOnlyClient<api::SelfSubjectAccessReview>;
using SubjectAccessReviewInterface = typed::CreateOnlyClient<api::SubjectAccessReview>;

class AuthorizationClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AuthorizationClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::authorization::kGroupName));
    return std::make_shared<AuthorizationClient>(std::move(c), &scheme::ParameterCodec());
  }
  LocalSubjectAccessReviewInterface LocalSubjectAccessReviews(std::string ns) const { return Namespaced<LocalSubjectAccessReviewInterface>("localsubjectaccessreviews", std::move(ns)); }
  SelfSubjectAccessReviewInterface SelfSubjectAccessReviews() const { return Cluster<SelfSubjectAccessReviewInterface>("selfsubjectaccessreviews"); }
  SubjectAccessReviewInterface SubjectAccessReviews() const { return Cluster<SubjectAccessReviewInterface>("subjectaccessreviews"); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::authorization::internalversion
