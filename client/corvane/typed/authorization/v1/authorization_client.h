// The authorization/v1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/authorization/v1/register.h"
#include "pkg/apis/authorization/v1/types.h"

namespace unicorv::client::corvane::typed::authorization::v1 {

// The v1 records: their group list is "groups" on the wire.
namespace api = ::unicorv::pkg::apis::authorization::v1;

using LocalSubjectAccessReviewInterface = CreateOnlyClient<api::LocalSubjectAccessReview>;
using SelfSubjectAccessReviewInterface = CreateOnlyClient<api::SelfSubjectAccessReview>;
using SubjectAccessReviewInterface = CreateOnlyClient<api::SubjectAccessReview>;

class AuthorizationV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AuthorizationV1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, api::SchemeGroupVersion()));
    return std::make_shared<AuthorizationV1Client>(std::move(c));
  }
  LocalSubjectAccessReviewInterface LocalSubjectAccessReviews(std::string ns) const { return Namespaced<LocalSubjectAccessReviewInterface>("localsubjectaccessreviews", std::move(ns)); }
  SelfSubjectAccessReviewInterface SelfSubjectAccessReviews() const { return Cluster<SelfSubjectAccessReviewInterface>("selfsubjectaccessreviews"); }
  SubjectAccessReviewInterface SubjectAccessReviews() const { return Cluster<SubjectAccessReviewInterface>("subjectaccessreviews"); }
};

}  // namespace unicorv::client::corvane::typed::authorization::v1
