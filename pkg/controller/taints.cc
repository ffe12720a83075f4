/*
 * Changes one taint on a node by reading the node, computing a changed copy and sending the
 * difference as a patch. Adding and removing share ChangeTaints, which receives the helper to
 * apply as a function pointer and repeats read, change and patch as one unit. PatchNodeTaints
 * builds the patch and works on its own for callers that already hold both nodes. Requests go
 * through NodeClient, so the same logic runs against a clientset or a fake.
 */
#include "pkg/controller/taints.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/reflect/json.h"
#include "machinery/util/strategicpatch/patch.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/client/retry/retry.h"

namespace unicorv::pkg::controller {

namespace {

using ::unicorv::client::corvane::typed::kStrategicMergePatch;

class ClientsetNodeClient final : public NodeClient {
 public:
  explicit ClientsetNodeClient(std::shared_ptr<::unicorv::client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::Node, Error> Get(const std::string& name, const std::string& rv) override {
    metav1::GetOptions o;
    o.ResourceVersion = rv;
    return cs_->CoreV1()->Nodes().Get(name, o);
  }
  Error Patch(const std::string& name, const std::string& patch) override {
    // The patch call also yields a node; only its error matters here, since each attempt starts
    // from a fresh Get.
    return cs_->CoreV1()->Nodes().Patch(name, kStrategicMergePatch, patch).second;
  }

 private:
  std::shared_ptr<::unicorv::client::corvane::Clientset> cs_;
};

using Change = std::pair<v1::Node, bool> (*)(const v1::Node&, const v1::Taint&);

Error ChangeTaints(NodeClient& c, const std::string& node, const v1::Taint& taint, Change change,
                   base::clock::Clock& clock) {
  // Lives outside the lambda and is captured by reference, so it keeps its value from one attempt
  // to the next.
  bool first = true;
  return pkg::client::retry::RetryOnConflict(
      kUpdateTaintBackoff,
      [&]() -> Error {
        // The first read may come from the server's cache; a retry after a
        // conflict reads the stored node.
        auto [cur, err] = c.Get(node, first ? "0" : "");
        // Cleared before the error check, so the cached read is used for one attempt at most.
        first = false;
        if (err) return err;
        auto [changed, updated] = change(cur, taint);
        // Nothing to change counts as success and ends the retries without a patch.
        if (!updated) return {};
        return PatchNodeTaints(c, node, cur, changed);
      },
      clock);
}

}  // namespace

std::shared_ptr<NodeClient> NewNodeClient(std::shared_ptr<::unicorv::client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetNodeClient>(std::move(cs));
}

Error AddOrUpdateTaintOnNode(NodeClient& c, const std::string& node, const v1::Taint& taint,
                             base::clock::Clock& clock) {
  return ChangeTaints(c, node, taint, &api::helper::AddOrUpdateTaint, clock);
}

Error RemoveTaintOffNode(NodeClient& c, const std::string& node, const v1::Taint& taint, const v1::Node* known,
                         base::clock::Clock& clock) {
  // A null `known` means the caller has no view of the node, so the decision is left to the read
  // in ChangeTaints.
  if (known != nullptr) {
    bool has = false;
    for (const auto& t : known->Spec.Taints) has = has || t.MatchTaint(taint);
    if (!has) return {};
  }
  return ChangeTaints(c, node, taint, &api::helper::RemoveTaint, clock);
}

Error PatchNodeTaints(NodeClient& c, const std::string& node, const v1::Node& old_node, const v1::Node& new_node) {
  auto old_json = machinery::reflect::ToJson(old_node);
  if (!old_json.ok()) {
    return Error(base::Internal(fmt::format("failed to marshal old node for node {}: {}", base::strings::Quote(node),
                                            old_json.status().message())));
  }
  // Starting from the old node and taking over only the taints keeps any other difference in
  // `new_node` out of the patch.
  v1::Node copy = old_node;
  copy.Spec.Taints = new_node.Spec.Taints;
  auto new_json = machinery::reflect::ToJson(copy);
  if (!new_json.ok()) {
    return Error(base::Internal(fmt::format("failed to marshal new node for node {}: {}", base::strings::Quote(node),
                                            new_json.status().message())));
  }
  // The node type tells the merge how each field is patched, which the JSON texts alone cannot
  // say.
  auto patch = machinery::util::strategicpatch::CreateTwoWayMergePatch(*old_json, *new_json,
                                                                      machinery::reflect::TypeOf<v1::Node>());
  if (!patch.ok()) {
    return Error(base::Internal(
        fmt::format("failed to create patch for node {}: {}", base::strings::Quote(node), patch.status().message())));
  }
  return c.Patch(node, *patch);
}

}  // namespace unicorv::pkg::controller
