// The internal definitions group client: requests in v1beta1, answers
// decoded into internal objects.
#pragma once

#include <memory>

#include "client/corvane/typed/resource_client.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/client/clientset/internalclientset/scheme/scheme.h"

namespace unicorv::extensions_server::client::clientset::internalclientset::typed::apiextensions::internalversion {

namespace api = ::unicorv::extensions_server::apis::apiextensions;
namespace typed = ::unicorv::client::corvane::typed;

using CustomResourceDefinitionInterface =
    typed::ResourceClient<api::CustomResourceDefinition, api::CustomResourceDefinitionList, true>;

// Adds the definitions resource to the generic group client. NewForConfig settles the version and
// the codecs before the REST client is made.
class ApiextensionsClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<ApiextensionsClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    // Returns the error to the caller when the group is not registered, for instance because
    // CORV_API_VERSIONS leaves it out.
    UNICORV_ASSIGN_OR_RETURN(auto meta, scheme::Registry().Group(api::kGroupName));
    // Points at the process-wide codec factory without owning it, hence the empty deleter.
    std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> codecs(&scheme::Codecs(),
                                                                                       [](const auto*) {});
    // A version of this very group that the configuration names is kept.
    machinery::runtime::GroupVersion gv = meta.GroupVersion;
    // A configuration naming v1alpha1 of this group keeps v1alpha1. One naming version "v1" of the
    // empty group, or no version, gets the registered default instead.
    if (config.GroupVersion && config.GroupVersion->Group == gv.Group) gv = *config.GroupVersion;
    UNICORV_ASSIGN_OR_RETURN(auto c, typed::NewGroupRESTClientWith(config, gv, std::move(codecs)));
    return std::make_shared<ApiextensionsClient>(std::move(c), &scheme::ParameterCodec());
  }
  // Definitions are cluster-scoped, so no namespace is asked for. The string is the resource's
  // segment in the request path.
  CustomResourceDefinitionInterface CustomResourceDefinitions() const {
    return Cluster<CustomResourceDefinitionInterface>("customresourcedefinitions");
  }
};

}  // namespace unicorv::extensions_server::client::clientset::internalclientset::typed::apiextensions::internalversion
