/*
 * Builds the replication controller manager out of the shared replica set controller template.
 * RCClient adapts the clientset to the narrow get and update-status interface the template works
 * with, and NewReplicationManager draws the informers and listers for both pods and replication
 * controllers from one shared factory.
 */
#include "pkg/controller/replication/replication_controller.h"

#include "pkg/controller/replicaset/replica_set_impl.h"

namespace unicorv::pkg::controller::replicaset {
// An explicit instantiation must sit in a namespace enclosing the template, hence the short
// reopening of replicaset. It also needs the member definitions in view, so the impl header has to
// stay included above.
template class Controller<replication::ReplicationControllerKind>;
}  // namespace unicorv::pkg::controller::replicaset

namespace unicorv::pkg::controller::replication {

namespace {

class RCClient final : public ObjectClient<v1::ReplicationController> {
 public:
  explicit RCClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::ReplicationController, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->ReplicationControllers(ns).Get(name, {});
  }
  // The namespace comes from the object itself, so rc must carry it in its metadata.
  std::pair<v1::ReplicationController, Error> UpdateStatus(const v1::ReplicationController& rc) override {
    return cs_->CoreV1()->ReplicationControllers(rc.ObjectMeta.Namespace).UpdateStatus(rc);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<ObjectClient<v1::ReplicationController>> ReplicationControllerKind::NewClient(
    std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<RCClient>(std::move(cs));
}

std::shared_ptr<ReplicationManager> NewReplicationManager(client::informers::SharedInformerFactory& factory,
                                                          std::shared_ptr<client::corvane::Clientset> client,
                                                          int burst_replicas, Options options) {
  auto pods = factory.Core().V1().Pods();
  auto rcs = factory.Core().V1().ReplicationControllers();
  return ReplicationManager::New(rcs.Informer(), rcs.Lister(), pods.Informer(), pods.Lister(), std::move(client),
                                 burst_replicas, std::move(options));
}

}  // namespace unicorv::pkg::controller::replication
