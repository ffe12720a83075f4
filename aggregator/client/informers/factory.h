// The aggregator's shared informer factory over its clientset:
// Apiregistration().InternalVersion().APIServices().
#pragma once

#include <memory>

#include "aggregator/client/clientset/clientset.h"
#include "aggregator/client/listers/listers.h"
#include "client/informers/factory_core.h"
#include "client/informers/generic.h"
#include "client/informers/typed_informer.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::aggregator::client::informers {

namespace api = ::unicorv::aggregator::apis::apiregistration;
using CS = clientset::Clientset;
using Base = ::unicorv::client::informers::internalinterfaces::SharedInformerFactoryFor<CS>;
using APIServiceInformer = ::unicorv::client::informers::TypedInformer<api::APIService, listers::APIServiceLister, CS>;

// A thin view that borrows the factory: it holds just the pointer, so it costs little to make per
// call but must not be used after the factory is gone.
class ApiregistrationInterface {
 public:
  explicit ApiregistrationInterface(Base* f) : f_(f) {}
  APIServiceInformer APIServices() const {
    // The clientset is passed to the lambda as an argument, not captured. The singular
    // "apiservice" ends up in the typed lister's not-found text, as in:
    // apiservice.apiregistration.cvz.internal "v1.missing.test" not found.
    return {f_, ::unicorv::client::informers::NewInformer<api::APIService, CS>(
                    [](const CS& cs) { return cs.Apiregistration()->APIServices(); }),
            {api::kGroupName, "apiservice"}};
  }

 private:
  Base* f_;
};

class SharedInformerFactory final : public ::unicorv::client::informers::InformerFactoryCore<CS> {
 public:
  using InformerFactoryCore::InformerFactoryCore;
  // Both versions give the same interface over the same factory, so they lead to the same kind of
  // informer and differ in name alone.
  struct ApiregistrationGroup {
    Base* f;
    ApiregistrationInterface InternalVersion() const { return ApiregistrationInterface(f); }
    ApiregistrationInterface V1beta1() const { return ApiregistrationInterface(f); }
  };
  ApiregistrationGroup Apiregistration() { return {this}; }

  // The informer and lister of one resource picked by name: only the
  // internal "apiservices"; anything else: "no informer found for {group
  // version resource}".
  base::Result<::unicorv::client::informers::GenericInformer> ForResource(
      const machinery::runtime::schema::GroupVersionResource& r) {
    // All three parts must match exactly. Version "v1beta1" is refused here even though V1beta1()
    // above offers an informer. On a match the requested plural name goes to the generic lister,
    // so its not-found text says "apiservices" where the typed one says "apiservice".
    if (r.Group == api::kGroupName && r.Version == machinery::runtime::kAPIVersionInternal && r.Resource == "apiservices") {
      return ::unicorv::client::informers::GenericInformer{Apiregistration().InternalVersion().APIServices().Informer(),
                                                           {r.Group, r.Resource}};
    }
    return base::NotFound("no informer found for {" + r.Group + " " + r.Version + " " + r.Resource + "}");
  }
};

}  // namespace unicorv::aggregator::client::informers
