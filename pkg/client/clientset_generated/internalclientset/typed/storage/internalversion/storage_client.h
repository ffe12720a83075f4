// The internal storage group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/storage/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::storage::internalversion {

namespace api = ::unicorv::pkg::apis::storage;
namespace typed = ::unicorv::client::corvane::typed;

using StorageClassInterface = typed::ResourceClient<api::StorageClass, api::StorageClassList>;

class StorageClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<StorageClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::storage::kGroupName));
    return std::make_shared<StorageClient>(std::move(c), &scheme::ParameterCodec());
  }
  StorageClassInterface StorageClasses() const { return Cluster<StorageClassInterface>("storageclasses"); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::storage::internalversion
