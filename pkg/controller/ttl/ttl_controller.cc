/*
 * Keeps an annotation on nodes whose value, a TTL in seconds, depends on how many nodes there are.
 * Informer events adjust the node count and the step in kTTLBoundaries, and adds and updates queue
 * the node's name. Workers take names from the queue, compare the annotation in the lister's node
 * with the desired value and patch when they differ. The count, the step and the desired TTL
 * change together under mu_. A new step does not queue the other nodes; each is brought up to date
 * when an event for it arrives.
 */
#include "pkg/controller/ttl/ttl_controller.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "client/corvane/typed/resource_client.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/strategicpatch/patch.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::ttl {

namespace {

class ClientsetPatcher final : public NodePatcher {
 public:
  explicit ClientsetPatcher(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error Patch(const std::string& name, const std::string& patch) override {
    return cs_->CoreV1()->Nodes().Patch(name, client::corvane::typed::kStrategicMergePatch, patch).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

void Report(const std::string& text) {
  machinery::util::runtime::HandleError(base::Status(base::Code::kUnknown, text));
}

// Gives null when the item carries no object ref; the handlers test for that before using the
// node.
std::shared_ptr<const v1::Node> NodeOf(const cache::Item& item) {
  if (const auto* ref = item.object_ref()) return client::listers::As<v1::Node>(*ref);
  return nullptr;
}

}  // namespace

// A missing annotation and one that is not a number both give nullopt, so UpdateNodeIfNeeded
// treats either as different from the desired value and writes it anew.
std::optional<int64_t> GetIntFromAnnotation(const v1::Node& node, const std::string& key) {
  const auto& a = node.ObjectMeta.Annotations;
  auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  auto v = base::strings::ParseDecimalInt(it->second);
  if (!v) {
    // The value is anyone's text: quoted with escapes, it cannot pass for
    // log lines of its own.
    base::LogWarning("Cannot convert the value {} with annotation key {} for the node {}",
                     base::strings::Quote(it->second), base::strings::Quote(key),
                     base::strings::Quote(node.ObjectMeta.Name));
    return std::nullopt;
  }
  return *v;
}

void SetIntAnnotation(v1::Node* node, const std::string& key, int64_t value) {
  node->ObjectMeta.Annotations[key] = std::to_string(value);
}

TTLController::TTLController(std::shared_ptr<NodePatcher> patcher, client::listers::core::v1::NodeLister lister,
                             std::function<bool()> synced)
    : patcher_(std::move(patcher)),
      lister_(std::move(lister)),
      synced_(std::move(synced)),
      queue_(client::util::workqueue::NewNamedRateLimitingQueue(
          client::util::workqueue::DefaultControllerRateLimiter(), "ttlcontroller")) {}

// Shutting the queue down releases workers that wait on it for a next item.
TTLController::~TTLController() { queue_->ShutDown(); }

std::shared_ptr<TTLController> NewTTLController(client::informers::SharedInformerFactory& factory,
                                                std::shared_ptr<client::corvane::Clientset> client) {
  auto nodes = factory.Core().V1().Nodes();
  auto informer = nodes.Informer();
  // The lambda holds its own reference to the informer, so the sync check stays valid after this
  // function returns.
  auto c = std::make_shared<TTLController>(std::make_shared<ClientsetPatcher>(std::move(client)), nodes.Lister(),
                                           [informer] { return informer->HasSynced(); });
  // The handlers hold only a weak pointer, so the informer does not keep the controller alive.
  // Once it is gone, lock() gives null and events are ignored; while a handler runs, the locked
  // pointer keeps it in place.
  std::weak_ptr<TTLController> weak = c;
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [weak](const cache::Item& o) {
    if (auto s = weak.lock()) s->AddNode(o);
  };
  h->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    if (auto s = weak.lock()) s->UpdateNode(o, n);
  };
  h->DeleteFunc = [weak](const cache::Item& o) {
    if (auto s = weak.lock()) s->DeleteNode(o);
  };
  informer->AddEventHandler(h);
  return c;
}

void TTLController::AddNode(const cache::Item& obj) {
  auto node = NodeOf(obj);
  if (!node) {
    Report(fmt::format("unexpected object type: {}", obj.Describe()));
    return;
  }
  {
    base::WriterLock l(mu_);
    ++node_count_;
    constexpr int kLast = static_cast<int>(std::size(kTTLBoundaries)) - 1;
    // One step per add is enough, as the count grows by one at a time. If the current step had
    // sizeMax 100, the 100th node would stay in it and the 101st would move on. The kLast test
    // keeps the index inside the table.
    if (boundary_step_ < kLast && node_count_ > kTTLBoundaries[boundary_step_].sizeMax) {
      ++boundary_step_;
      desired_ttl_seconds_ = kTTLBoundaries[boundary_step_].ttlSeconds;
    }
  }
  // Queued after the step is settled, so a worker that takes this node sees a TTL that already
  // counts it.
  Enqueue(*node);
}

void TTLController::UpdateNode(const cache::Item&, const cache::Item& new_obj) {
  auto node = NodeOf(new_obj);
  if (!node) {
    Report(fmt::format("unexpected object type: {}", new_obj.Describe()));
    return;
  }
  // Queued whatever changed, so an annotation edited or removed by someone else is put right; if
  // the value already fits, the sync ends without a patch.
  Enqueue(*node);
}

void TTLController::DeleteNode(const cache::Item& obj) {
  auto node = NodeOf(obj);
  if (!node) {
    // When the watch missed the deletion, the informer delivers a tombstone with the last known
    // object, which must still lower the count.
    const auto* tomb = obj.tombstone();
    if (!tomb) {
      Report(fmt::format("unexpected object type: {}", obj.Describe()));
      return;
    }
    node = NodeOf(tomb->Obj);
    if (!node) {
      Report(fmt::format("unexpected object types: {}", obj.Describe()));
      return;
    }
  }
  base::WriterLock l(mu_);
  // A delete without its add never takes the count or the step below 0.
  if (node_count_ > 0) --node_count_;
  // Moving down compares with the current step's own sizeMin, not with the sizeMax of the step
  // below. With a sizeMin of 90, a count of 90 stays and 89 steps down. Where the two ranges
  // overlap, a count hovering near a limit does not flip the TTL back and forth.
  if (boundary_step_ > 0 && node_count_ < kTTLBoundaries[boundary_step_].sizeMin) {
    --boundary_step_;
    desired_ttl_seconds_ = kTTLBoundaries[boundary_step_].ttlSeconds;
  }
}

void TTLController::Enqueue(const v1::Node& node) {
  // Nodes have no namespace, so the bare name is the queue key, and an empty one could not be
  // looked up.
  if (node.ObjectMeta.Name.empty()) {
    base::LogError("Couldn't get key for object &{}", machinery::reflect::FieldsText(node));
    return;
  }
  // The queue holds a waiting name once, so a burst of updates to one node leads to few syncs.
  queue_->Add(node.ObjectMeta.Name);
}

int TTLController::DesiredTTLSeconds() const {
  base::ReaderLock l(mu_);
  return desired_ttl_seconds_;
}

std::shared_ptr<StartedWorkers> TTLController::Start(int workers, std::stop_token stop) {
  // The loop captures a plain `this`, so the controller must outlive the workers started here.
  return StartWorkers({.starting = "Starting TTL controller",
                       .shutting = "Shutting down TTL controller",
                       .cache = "TTL",
                       .workers = workers,
                       .synced = {synced_},
                       .loops = {{queue_, [this] { return ProcessItem(); }}}},
                      stop);
}

void TTLController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

bool TTLController::ProcessItem() {
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return UpdateNodeIfNeeded(key); },
      [](const std::string&, const Error& err) { return SyncFailure(err.Text()); });
}

Error TTLController::UpdateNodeIfNeeded(const std::string& key) {
  auto [node, err] = lister_.Get(key);
  // A node deleted while its name was queued needs no annotation; returning success keeps the key
  // from being retried.
  if (machinery::api::errors::IsNotFound(err) || (!err && !node)) return {};
  if (err) return err;
  // Read once, so the comparison and the patch use the same value even if an event moves the step
  // in between.
  int desired = DesiredTTLSeconds();
  if (auto cur = GetIntFromAnnotation(*node, kTTLAnnotation); cur && *cur == desired) return {};
  return PatchNodeWithAnnotation(*node, kTTLAnnotation, desired);
}

// Diffs the node against a copy with the one annotation set, so the patch carries just that entry:
// going from "0" to 15 sends only the key with "15". The copy is needed because the lister's node
// is shared and must not be modified.
Error TTLController::PatchNodeWithAnnotation(const v1::Node& node, const std::string& key, int64_t value) {
  auto old_json = machinery::reflect::ToJson(node);
  if (!old_json.ok()) return Error(old_json.status());
  v1::Node copy = node;
  SetIntAnnotation(&copy, key, value);
  auto new_json = machinery::reflect::ToJson(copy);
  if (!new_json.ok()) return Error(new_json.status());
  auto patch = machinery::util::strategicpatch::CreateTwoWayMergePatch(*old_json, *new_json,
                                                                      machinery::reflect::TypeOf<v1::Node>());
  if (!patch.ok()) return Error(patch.status());
  // The error goes back to the caller as well as the log, so ProcessItem handles the failed key.
  if (auto perr = patcher_->Patch(node.ObjectMeta.Name, *patch)) {
    UNICORV_V(2)("Failed to change ttl annotation for node {}: {}", node.ObjectMeta.Name, perr.Text());
    return perr;
  }
  UNICORV_V(2)("Changed ttl annotation for node {} to {} seconds", node.ObjectMeta.Name, value);
  return {};
}

}  // namespace unicorv::pkg::controller::ttl
