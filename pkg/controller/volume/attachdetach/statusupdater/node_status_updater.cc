/*
 * Brings the attached-volume list in node statuses up to date with the actual state. For each node
 * the actual state reports as due, the updater reads the node from the lister's cache, diffs it
 * against a copy that carries the new list, and sends the resulting patch through the patcher. A
 * node that could not be read or written is flagged in the actual state again, which is how a
 * retry reaches the next call.
 */
#include "pkg/controller/volume/attachdetach/statusupdater/node_status_updater.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "machinery/types/types.h"
#include "machinery/util/strategicpatch/patch.h"

namespace unicorv::pkg::controller::volume::attachdetach::statusupdater {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;

class ClientsetPatcher final : public NodeStatusPatcher {
 public:
  explicit ClientsetPatcher(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error PatchStatus(const std::string& node, const std::string& patch) override {
    // "status" directs the patch to the node's status subresource, where changes to the spec are
    // ignored. The node that comes back is dropped; just the error matters.
    return cs_->CoreV1()->Nodes().Patch(node, machinery::types::kStrategicMergePatchType, patch, {"status"}).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

class Updater final : public NodeStatusUpdater {
 public:
  Updater(std::shared_ptr<NodeStatusPatcher> patcher, client::listers::core::v1::NodeLister nodes,
          cache::ActualStateOfWorld* asw)
      : patcher_(std::move(patcher)), nodes_(std::move(nodes)), asw_(asw) {}

  Error UpdateNodeStatuses() override {
    Error first;
    // Fetching the list also clears the flags of the nodes in it. A node not flagged again below
    // is left out of later calls until its volumes change.
    for (const auto& [name, attached] : asw_->GetVolumesToReportAttached()) {
      auto [node, err] = nodes_.Get(name);
      // A missing node is not flagged again: it has no status to write, and a flag would repeat
      // the same miss on every pass.
      if (apierrors::IsNotFound(err)) {
        UNICORV_V(2)("Could not update node status. Failed to find node {} in NodeInformer cache. Error: '{}'",
                     base::strings::Quote(name), err.Text());
        continue;
      }
      // Unlike a missing node, one whose lookup failed may still exist, so it is tried again.
      if (err || !node) {
        UNICORV_V(2)("Error retrieving nodes from node lister. Error: {}", err.Text());
        asw_->SetNodeStatusUpdateNeeded(name);
        continue;
      }
      if (Error e = UpdateNodeStatus(name, *node, attached)) {
        // Flagged again for the next pass; the other nodes are still written.
        asw_->SetNodeStatusUpdateNeeded(name);
        UNICORV_V(2)("Could not update node status for {}; re-marking for update. {}", base::strings::Quote(name),
                     e.Text());
        // Later write failures are logged and flagged too, but do not replace the first.
        if (!first) first = e;
      }
    }
    return first;
  }

 private:
  // The patch is sent even when it is "{}". An error from building it is returned with its own
  // status, while a refused write is wrapped as Internal and keeps its cause only as text.
  Error UpdateNodeStatus(const std::string& name, const v1::Node& node,
                         const std::vector<v1::AttachedVolume>& attached) {
    auto patch = VolumesAttachedPatch(node, attached);
    if (!patch.ok()) return Error(patch.status());
    if (Error e = patcher_->PatchStatus(name, *patch)) {
      return Error(base::Internal(fmt::format("failed to corvClient.Core().Nodes().Patch for node {}. {}",
                                              base::strings::Quote(name),
                                              e.Text())));
    }
    std::vector<std::string> shown;
    // The doubled braces print as literal ones: volume a at /dev/a gives {a /dev/a}.
    for (const auto& a : attached) shown.push_back(fmt::format("{{{} {}}}", a.Name, a.DevicePath));
    UNICORV_V(4)("Updating status for node {} succeeded. patchBytes: {} VolumesAttached: [{}]",
                 base::strings::Quote(name),
                 base::strings::Quote(*patch), base::strings::Join(shown, " "));
    return {};
  }

  std::shared_ptr<NodeStatusPatcher> patcher_;
  client::listers::core::v1::NodeLister nodes_;
  cache::ActualStateOfWorld* asw_;
};

}  // namespace

std::shared_ptr<NodeStatusPatcher> NewClientsetPatcher(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetPatcher>(std::move(cs));
}

// `asw` is kept as a bare pointer, so the actual state must outlive the updater.
std::unique_ptr<NodeStatusUpdater> NewNodeStatusUpdater(std::shared_ptr<NodeStatusPatcher> patcher,
                                                        client::listers::core::v1::NodeLister nodes,
                                                        cache::ActualStateOfWorld* asw) {
  return std::make_unique<Updater>(std::move(patcher), std::move(nodes), asw);
}

base::Result<std::string> VolumesAttachedPatch(const v1::Node& node, const std::vector<v1::AttachedVolume>& attached) {
  const std::string& name = node.ObjectMeta.Name;
  // Both sides are whole nodes that differ in one list, so the patch can hold nothing else. With a
  // and b shown and only a left, it carries the full new list [a], not a removal of b.
  auto old_json = machinery::reflect::ToJson(node);
  if (!old_json.ok()) {
    return base::Internal(fmt::format("failed to Marshal oldData for node {}. {}", base::strings::Quote(name),
                                      old_json.status().message()));
  }
  // The updater passes in a node from the lister's cache, which is shared with other readers, so
  // the list is set on a copy.
  v1::Node copy = node;
  copy.Status.VolumesAttached = attached;
  auto new_json = machinery::reflect::ToJson(copy);
  if (!new_json.ok()) {
    return base::Internal(fmt::format("failed to Marshal newData for node {}. {}", base::strings::Quote(name),
                                      new_json.status().message()));
  }
  // The Node type tells the diff how its fields merge. An empty list is absent from the new JSON,
  // so a node that showed a volume gets {"status":{"volumesAttached":null}}, which clears the
  // field.
  auto patch =
      machinery::util::strategicpatch::CreateTwoWayMergePatch(*old_json, *new_json, machinery::reflect::TypeOf<v1::Node>());
  if (!patch.ok()) {
    return base::Internal(
        fmt::format("failed to CreateTwoWayMergePatch for node {}. {}", base::strings::Quote(name),
                    patch.status().message()));
  }
  return *patch;
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::statusupdater
