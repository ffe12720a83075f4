// The storage/v1beta1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/storage/v1beta1/listers.h"

namespace unicorv::client::informers::storage::v1beta1 {

namespace api = ::unicorv::pkg::apis::storage;
namespace listers = ::unicorv::client::listers::storage::v1beta1;

using StorageClassInformer = TypedInformer<api::StorageClass, listers::StorageClassLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  StorageClassInformer StorageClasses() const {
    return {f_, NewInformer<api::StorageClass>([](const corvane::Clientset& cs) { return cs.StorageV1beta1()->StorageClasses(); }),
            {::unicorv::pkg::apis::storage::v1beta1::SchemeGroupVersion().Group, "storageclass"}};
  }
};

}  // namespace unicorv::client::informers::storage::v1beta1
