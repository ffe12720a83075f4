// The aggregator's shared informer factory over its clientset:
// Apiregistration().InternalVersion().APIServices().
#pragma once

#include "aggregator/client/clientset/clientset.h"
#include "aggregator/client/listers/listers.h"
#include "client/informers/factory_core.h"
#include "client/informers/typed_informer.h"

namespace unicorv::aggregator::client::informers {

namespace api = ::unicorv::aggregator::apis::apiregistration;
using CS = clientset::Clientset;
using Base = ::unicorv::client::informers::internalinterfaces::SharedInformerFactoryFor<CS>;
using APIServiceInformer = ::unicorv::client::informers::TypedInformer<api::APIService, listers::APIServiceLister, CS>;

class ApiregistrationInterface {
 public:
  explicit ApiregistrationInterface(Base* f) : f_(f) {}
  APIServiceInformer APIServices() const {
    return {f_, ::unicorv::client::informers::NewInformer<api::APIService, CS>(
                    [](const CS& cs) { return cs.Apiregistration()->APIServices(); }),
            {api::kGroupName, "apiservices"}};
  }

 private:
  Base* f_;
};

class SharedInformerFactory final : public ::unicorv::client::informers::InformerFactoryCore<CS> {
 public:
  using InformerFactoryCore::InformerFactoryCore;
  struct ApiregistrationGroup {
    Base* f;
    ApiregistrationInterface InternalVersion() const { return ApiregistrationInterface(f); }
    ApiregistrationInterface V1beta1() const { return ApiregistrationInterface(f); }
  };
  ApiregistrationGroup Apiregistration() { return {this}; }
};

}  // namespace unicorv::aggregator::client::informers
