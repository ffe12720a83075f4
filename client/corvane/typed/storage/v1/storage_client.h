// The storage/v1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/storage/types.h"
#include "pkg/apis/storage/v1/register.h"

namespace unicorv::client::corvane::typed::storage::v1 {

namespace api = ::unicorv::pkg::apis::storage;

using StorageClassInterface = ResourceClient<api::StorageClass, api::StorageClassList>;

class StorageV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<StorageV1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::storage::v1::SchemeGroupVersion()));
    return std::make_shared<StorageV1Client>(std::move(c));
  }
  StorageClassInterface StorageClasses() const { return Cluster<StorageClassInterface>("storageclasses"); }
};

}  // namespace unicorv::client::corvane::typed::storage::v1
