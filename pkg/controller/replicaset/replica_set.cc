/*
 * Supplies the parts of the generic controller that are specific to replica sets and compiles it
 * for that kind. ReplicaSetKind gives it the selector and an API client, and
 * NewReplicaSetController wires it to the factory's replica set and pod informers and their
 * listers.
 */
#include "pkg/controller/replicaset/replica_set.h"

#include "machinery/apis/meta/v1/helpers.h"
#include "pkg/controller/replicaset/replica_set_impl.h"

namespace unicorv::pkg::controller::replicaset {

namespace {

class ReplicaSetClient final : public ObjectClient<extensions::ReplicaSet> {
 public:
  explicit ReplicaSetClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<extensions::ReplicaSet, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->ExtensionsV1beta1()->ReplicaSets(ns).Get(name, {});
  }
  std::pair<extensions::ReplicaSet, Error> UpdateStatus(const extensions::ReplicaSet& rs) override {
    // The namespace comes from the object itself, so it must be filled in before the write.
    return cs_->ExtensionsV1beta1()->ReplicaSets(rs.ObjectMeta.Namespace).UpdateStatus(rs);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

base::Result<machinery::labels::Selector> ReplicaSetKind::SelectorOf(const Object& o) {
  // An absent selector is passed as null to keep it apart from an empty one: by API convention
  // null matches nothing and empty matches everything.
  return metav1::LabelSelectorAsSelector(o.Spec.Selector ? &*o.Spec.Selector : nullptr);
}

std::shared_ptr<ObjectClient<extensions::ReplicaSet>> ReplicaSetKind::NewClient(
    std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ReplicaSetClient>(std::move(cs));
}

// Emits the template's members here, from the definitions in replica_set_impl.h, so code that
// includes only replica_set.h can link against them.
template class Controller<ReplicaSetKind>;

std::shared_ptr<ReplicaSetController> NewReplicaSetController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              int burst_replicas, Options options) {
  auto rs = factory.Extensions().V1beta1().ReplicaSets();
  auto pods = factory.Core().V1().Pods();
  return ReplicaSetController::New(rs.Informer(), rs.Lister(), pods.Informer(), pods.Lister(), std::move(client),
                                   burst_replicas, std::move(options));
}

}  // namespace unicorv::pkg::controller::replicaset
