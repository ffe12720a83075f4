/*
 * Implements the node controllers' API interface by forwarding each call to the core v1 client of
 * one shared clientset. Nothing is cached or retried here, and errors go back to the caller as
 * they came. NewAPI is the only way in, since the class itself is local to this file.
 */
#include "pkg/controller/node/api.h"

#include "client/corvane/typed/resource_client.h"

namespace unicorv::pkg::controller::node {

namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using ::unicorv::client::corvane::typed::kStrategicMergePatch;

class ClientsetAPI final : public API {
 public:
  explicit ClientsetAPI(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}

  std::pair<v1::Node, Error> Get(const std::string& name, const std::string& rv) override {
    metav1::GetOptions o;
    o.ResourceVersion = rv;
    return cs_->CoreV1()->Nodes().Get(name, o);
  }
  Error Patch(const std::string& name, const std::string& patch) override {
    // The patched node that comes back is dropped; callers of this interface see just the error.
    return cs_->CoreV1()->Nodes().Patch(name, kStrategicMergePatch, patch).second;
  }
  std::pair<std::vector<v1::Pod>, Error> ListPodsOnNode(const std::string& node) override {
    metav1::ListOptions o;
    // The selector lets the server do the filtering: for node "n1" it reads "spec.nodeName=n1".
    // The empty namespace below spans all namespaces.
    o.FieldSelector = "spec.nodeName=" + node;
    auto [list, err] = cs_->CoreV1()->Pods("").List(o);
    // The items are handed over even on failure, so the error has to be checked before the list is
    // used.
    return {std::move(list.Items), err};
  }
  Error DeletePod(const std::string& ns, const std::string& name, std::optional<int64_t> grace) override {
    // Tests whether a value is present, not what it is: a grace of 0 still goes out in the
    // options, while an absent one sends no options at all.
    if (!grace) return cs_->CoreV1()->Pods(ns).Delete(name, nullptr);
    metav1::DeleteOptions o;
    o.GracePeriodSeconds = grace;
    return cs_->CoreV1()->Pods(ns).Delete(name, &o);
  }
  std::pair<v1::Pod, Error> UpdatePodStatus(const v1::Pod& pod) override {
    // The namespace comes from the pod itself, so its metadata must be filled in.
    return cs_->CoreV1()->Pods(pod.ObjectMeta.Namespace).UpdateStatus(pod);
  }
  std::pair<v1::Node, Error> UpdateNodeStatus(const v1::Node& node) override {
    return cs_->CoreV1()->Nodes().UpdateStatus(node);
  }
  std::pair<std::vector<v1::Node>, Error> ListNodes() override {
    auto [list, err] = cs_->CoreV1()->Nodes().List({});
    return {std::move(list.Items), err};
  }
  Error DeleteNode(const std::string& name) override { return cs_->CoreV1()->Nodes().Delete(name, nullptr); }
  std::pair<v1::Node, Error> UpdateNode(const v1::Node& node) override { return cs_->CoreV1()->Nodes().Update(node); }
  // Unlike Patch, this names no patch type; the client's PatchStatus takes only the name and the
  // body.
  Error PatchNodeStatus(const std::string& name, const std::string& patch) override {
    return cs_->CoreV1()->Nodes().PatchStatus(name, patch).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<API> NewAPI(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetAPI>(std::move(cs));
}

}  // namespace unicorv::pkg::controller::node
