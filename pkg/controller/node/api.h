// The API calls of the node lifecycle controller and the taint manager,
// behind an interface so that tests can fake the server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/corvane/clientset.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"
#include "pkg/controller/taints.h"

namespace unicorv::pkg::controller::node {

namespace v1 = ::unicorv::pkg::api::v1;
using Error = ::unicorv::machinery::util::errors::Error;

class API : public controller::NodeClient {
 public:
  // Pods of every namespace whose spec.nodeName is `node`.
  virtual std::pair<std::vector<v1::Pod>, Error> ListPodsOnNode(const std::string& node) = 0;
  // With no grace period the pod's own applies.
  virtual Error DeletePod(const std::string& ns, const std::string& name, std::optional<int64_t> grace) = 0;
  virtual std::pair<v1::Pod, Error> UpdatePodStatus(const v1::Pod& pod) = 0;
  virtual std::pair<v1::Node, Error> UpdateNodeStatus(const v1::Node& node) = 0;
  virtual std::pair<std::vector<v1::Node>, Error> ListNodes() = 0;
  virtual Error DeleteNode(const std::string& name) = 0;
  virtual std::pair<v1::Node, Error> UpdateNode(const v1::Node& node) = 0;
  // A strategic merge patch of the node's status.
  virtual Error PatchNodeStatus(const std::string& name, const std::string& patch) = 0;
};

std::shared_ptr<API> NewAPI(std::shared_ptr<client::corvane::Clientset> cs);

}  // namespace unicorv::pkg::controller::node
