// One template for every typed informer: the kind's shared informer from the
// factory (one per record type) and its lister over the informer's indexer.
#pragma once

#include <memory>

#include "client/corvane/clientset.h"
#include "client/informers/internalinterfaces/factory_interfaces.h"
#include "client/tools/cache/listwatch.h"
#include "client/tools/cache/shared_informer.h"

namespace unicorv::client::informers {

// A constructor for the factory: lists and watches through the typed client
// that `client` picks from the clientset anew on every call (every
// namespace), with the "namespace" index.
template <typename T, typename CS = corvane::Clientset, typename PickClient>
internalinterfaces::NewInformerFuncFor<CS> NewInformer(PickClient client) {
  return [client](const std::shared_ptr<CS>& cs, base::clock::Duration resync) {
    auto lw = std::make_shared<tools::cache::ListWatch>(
        [cs, client](const machinery::apis::meta::v1::ListOptions& o) {
          auto [list, err] = client(*cs).List(o);
          return std::pair{machinery::runtime::MakeObject(std::move(list)), err};
        },
        [cs, client](const machinery::apis::meta::v1::ListOptions& o) { return client(*cs).Watch(o); });
    return std::make_shared<tools::cache::SharedIndexInformer>(
        std::move(lw), machinery::reflect::TypeOf<T>(), resync,
        tools::cache::Indexers{{tools::cache::kNamespaceIndex, tools::cache::MetaNamespaceIndexFunc}},
        // Named here: a default argument taken inside make_shared names the library.
        base::SourceLocation::Current());
  };
}

// What every version accessor (Core().V1() and the rest) holds: the factory,
// whose registration and start it also answers, passed straight through.
template <typename CS = corvane::Clientset>
class VersionAccessor {
 public:
  explicit VersionAccessor(internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  std::shared_ptr<tools::cache::SharedIndexInformer> InformerFor(const machinery::reflect::TypeInfo* type,
                                                                  const internalinterfaces::NewInformerFuncFor<CS>& make) const {
    return f_->InformerFor(type, make);
  }
  void Start(std::stop_token stop) const { f_->Start(stop); }

 protected:
  internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

template <typename T, typename ListerT, typename CS = corvane::Clientset>
class TypedInformer {
 public:
  TypedInformer(internalinterfaces::SharedInformerFactoryFor<CS>* factory, internalinterfaces::NewInformerFuncFor<CS> make,
                machinery::runtime::schema::GroupResource resource)
      : factory_(factory), make_(std::move(make)), resource_(std::move(resource)) {}

  // The factory's one informer of T, made on first use (idle until Start).
  std::shared_ptr<tools::cache::SharedIndexInformer> Informer() const {
    return factory_->InformerFor(machinery::reflect::TypeOf<T>(), make_);
  }
  // Registers the informer too, so the next Start runs it.
  ListerT Lister() const { return ListerT(Informer()->GetIndexer(), resource_); }

 private:
  internalinterfaces::SharedInformerFactoryFor<CS>* factory_;
  internalinterfaces::NewInformerFuncFor<CS> make_;
  machinery::runtime::schema::GroupResource resource_;
};

}  // namespace unicorv::client::informers
