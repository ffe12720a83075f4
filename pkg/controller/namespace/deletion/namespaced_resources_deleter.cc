/*
 * Runs one pass over a namespace marked for deletion and reports whether another is needed. A pass
 * goes from Delete through a status write, a sweep of the resources that discovery lists at that
 * moment, and the removal of one finalizer, then the delete of the namespace object. Errors and a
 * non-zero estimate both stop the pass before the finalizer is removed, so that step follows a
 * sweep that ended with neither. Passes share the cache of unsupported operations, which must be
 * filled from discovery before the first sweep and which also learns from refusals met on the way.
 */
#include "pkg/controller/namespace/deletion/namespaced_resources_deleter.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/discovery/helper.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::controller::namespace_::deletion {

namespace apierrors = machinery::api::errors;

namespace {

Error Err(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// Reports an error that the caller does not return, as in the constructor, which has no way to
// return one.
void HandleError(const Error& err) { machinery::util::runtime::HandleError(err.ToStatus()); }

std::string GVRText(const GroupVersionResource& gvr) { return gvr.String(); }

// A timestamp that is present but zero counts as not set, which is stricter than the plain
// presence check at the start of Delete.
bool DeletionTimestampSet(const v1::Namespace& ns) {
  return ns.ObjectMeta.DeletionTimestamp && !ns.ObjectMeta.DeletionTimestamp->IsZero();
}

// The body names its kind: a bare one is read as the resource's group
// version, which custom resource servers do not know options in.
metav1::DeleteOptions Background() {
  metav1::DeleteOptions o;
  o.TypeMeta = {"DeleteOptions", "v1"};
  // Background propagation lets an owner go at once and leaves its dependents to be collected
  // later. Foreground deletion would keep the owner listed until they are gone, and the check for
  // leftovers after the delete would find it.
  o.PropagationPolicy = metav1::kDeletePropagationBackground;
  return o;
}

// For a call on a whole collection, either answer is taken to mean that the server does not offer
// the operation. For a single item, not found just means that the item is already gone.
bool UnsupportedAnswer(const Error& err) { return apierrors::IsMethodNotSupported(err) || apierrors::IsNotFound(err); }

class RealDeletionClient final : public DeletionClient {
 public:
  RealDeletionClient(std::shared_ptr<client::corvane::Clientset> cs, std::shared_ptr<client::dynamic::ClientPool> pool)
      : cs_(std::move(cs)), pool_(std::move(pool)) {}

  std::pair<v1::Namespace, Error> GetNamespace(const std::string& name) override {
    // Delete makes this call before any other namespace call, so a null clientset ends the pass
    // here. The three calls below use the clientset without a check and depend on that order.
    if (!cs_) return {{}, Err("no namespace client")};
    return cs_->CoreV1()->Namespaces().Get(name, {});
  }
  std::pair<v1::Namespace, Error> UpdateNamespaceStatus(const v1::Namespace& ns) override {
    return cs_->CoreV1()->Namespaces().UpdateStatus(ns);
  }
  std::pair<v1::Namespace, Error> FinalizeNamespace(const v1::Namespace& ns) override {
    return cs_->CoreV1()->Namespaces().Finalize(ns);
  }
  Error DeleteNamespace(const std::string& name, const metav1::DeleteOptions* opts) override {
    return cs_->CoreV1()->Namespaces().Delete(name, opts);
  }
  // Looks up a client and drops it, keeping only the status. The calls that do the work look it up
  // again through Resource.
  Error ClientFor(const GroupVersionResource& gvr) override {
    if (!pool_) return Err("no untyped client pool");
    auto c = pool_->ClientForGroupVersionResource(gvr);
    return c.ok() ? Error() : Error(c.status());
  }
  Error DeleteCollection(const GroupVersionResource& gvr, const std::string& ns,
                         const metav1::DeleteOptions& opts) override {
    auto rc = Resource(gvr, ns);
    if (!rc.ok()) return Error(rc.status());
    return rc->DeleteCollection(&opts, {});
  }
  std::pair<UnstructuredList, Error> List(const GroupVersionResource& gvr, const std::string& ns) override {
    auto rc = Resource(gvr, ns);
    if (!rc.ok()) return {{}, Error(rc.status())};
    metav1::ListOptions opts;
    // Asks for objects that are still uninitialized as well, since they too are content that must
    // be gone before the namespace is.
    opts.IncludeUninitialized = true;
    auto [obj, err] = rc->List(opts);
    if (err) return {{}, err};
    const auto* list = obj ? obj->As<UnstructuredList>() : nullptr;
    // A result of another type is an error and not an empty list, because an empty list would tell
    // the caller that nothing is left of this resource.
    if (!list) {
      return {{}, Err(fmt::format("resource: {}, expected *unstructured.UnstructuredList, got {}", gvr.Resource,
                                  obj ? obj->TypeName() : "nothing"))};
    }
    return {*list, {}};
  }
  Error DeleteItem(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                   const metav1::DeleteOptions& opts) override {
    auto rc = Resource(gvr, ns);
    if (!rc.ok()) return Error(rc.status());
    return rc->Delete(name, &opts);
  }
  std::pair<v1::PodList, Error> ListPods(const std::string& ns) override {
    if (!cs_) return {{}, Err("unexpected: podsGetter is nil. Cannot estimate grace period seconds for pods")};
    metav1::ListOptions opts;
    opts.IncludeUninitialized = true;
    return cs_->CoreV1()->Pods(ns).List(opts);
  }

 private:
  // Builds the minimal resource description that the pool's client needs. Namespaced is set by
  // hand because a GroupVersionResource does not carry it, and the requests must stay inside ns.
  base::Result<client::dynamic::ResourceClient> Resource(const GroupVersionResource& gvr, const std::string& ns) {
    if (!pool_) return base::Status(base::Code::kFailedPrecondition, "no untyped client pool");
    auto c = pool_->ClientForGroupVersionResource(gvr);
    if (!c.ok()) return c.status();
    metav1::APIResource r;
    r.Name = gvr.Resource;
    r.Namespaced = true;
    return (*c)->Resource(r, ns);
  }

  std::shared_ptr<client::corvane::Clientset> cs_;
  std::shared_ptr<client::dynamic::ClientPool> pool_;
};

}  // namespace

std::string ResourcesRemainingError::Text() const {
  return fmt::format("some content remains in the namespace, estimate {} seconds before it is removed", Estimate);
}

std::shared_ptr<DeletionClient> NewDeletionClient(std::shared_ptr<client::corvane::Clientset> cs,
                                                  std::shared_ptr<client::dynamic::ClientPool> pool) {
  return std::make_shared<RealDeletionClient>(std::move(cs), std::move(pool));
}

// A resource that was never recorded counts as supported, so an operation is tried until discovery
// or a refusal says otherwise. With only configmaps recorded for kList, asking about pods gives
// true.
bool OperationNotSupportedCache::IsSupported(Operation op, const GroupVersionResource& gvr) const {
  base::ReaderLock l(mu_);
  auto it = m_.find({static_cast<int>(op), gvr.Group, gvr.Version, gvr.Resource});
  return it == m_.end() || !it->second;
}

// Recording the same pair twice is harmless. The key includes the version, so a refusal for one
// version of a resource says nothing about its other versions.
void OperationNotSupportedCache::SetNotSupported(Operation op, const GroupVersionResource& gvr) {
  base::WriterLock l(mu_);
  m_[{static_cast<int>(op), gvr.Group, gvr.Version, gvr.Resource}] = true;
}

// A null clock selects the process-wide real clock. The clock is held as a plain pointer and not
// owned, so one passed in must outlive this object.
NamespacedResourcesDeleter::NamespacedResourcesDeleter(std::shared_ptr<DeletionClient> client,
                                                       DiscoverResourcesFunc discover, std::string finalizer_token,
                                                       bool delete_namespace_when_done, base::clock::Clock* clock)
    : client_(std::move(client)),
      discover_(std::move(discover)),
      finalizer_token_(std::move(finalizer_token)),
      delete_namespace_when_done_(delete_namespace_when_done),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {
  // A failure here is reported but not fatal: initialized_ stays false, and the next Delete tries
  // again.
  if (Error err = InitOpCache()) HandleError(err);
}

std::shared_ptr<NamespacedResourcesDeleterInterface> NewNamespacedResourcesDeleter(
    std::shared_ptr<DeletionClient> client, DiscoverResourcesFunc discover, std::string finalizer_token,
    bool delete_namespace_when_done, base::clock::Clock* clock) {
  return std::make_shared<NamespacedResourcesDeleter>(std::move(client), std::move(discover),
                                                      std::move(finalizer_token), delete_namespace_when_done, clock);
}

// A discovery with no answer at all is an error to retry, not the end of
// the process: the API server may simply not be up yet.
Error NamespacedResourcesDeleter::InitOpCache() {
  // The lock is held across the discovery call, so threads that arrive together wait for one
  // attempt, and after a success they find initialized_ set instead of asking again.
  base::MutexLock l(init_mu_);
  if (initialized_) return {};
  auto [lists, err] = discover_();
  // Discovery can return lists together with an error. The error is reported and the lists it did
  // deliver are still used; only a result with no lists at all fails.
  if (err) HandleError(Err("unable to get all supported resources from server: " + err.Text()));
  if (lists.empty()) {
    return Err("Unable to get any supported resources from server: " + (err ? err.Text() : std::string("none")));
  }
  for (const auto& list : lists) {
    auto gv = machinery::runtime::schema::ParseGroupVersion(list.GroupVersion);
    if (!gv.ok()) {
      base::LogError("Failed to parse GroupVersion {}, skipping: {}", base::strings::Quote(list.GroupVersion),
                     gv.status().message());
      continue;
    }
    for (const auto& r : list.APIResources) {
      GroupVersionResource gvr{gv->Group, gv->Version, r.Name};
      std::set<std::string> verbs;
      // A resource without a verb list ends up with an empty set, so both operations are recorded
      // as unsupported for it.
      if (r.Verbs) verbs.insert(r.Verbs->Items.begin(), r.Verbs->Items.end());
      // This only logs. What keeps such a resource out of the sweep is the verb filter in
      // DeleteAllContent, and its missing verbs are still recorded below.
      if (!verbs.count("delete")) { UNICORV_V(6)("Skipping resource {} because it cannot be deleted.", GVRText(gvr)); }
      if (!verbs.count("list")) op_cache_.SetNotSupported(Operation::kList, gvr);
      if (!verbs.count("deletecollection")) op_cache_.SetNotSupported(Operation::kDeleteCollection, gvr);
    }
  }
  // Set last, so that an attempt that returned early is repeated. Lists skipped for a bad group
  // version do not prevent it.
  initialized_ = true;
  return {};
}

// Runs the pass in a fixed order: read, mark as terminating, empty, finalize, delete. Wherever the
// API answers that the namespace is not found, the work is done already and the result is null.
Error NamespacedResourcesDeleter::Delete(const std::string& name) {
  if (Error err = InitOpCache()) return err;
  auto [ns, err] = client_->GetNamespace(name);
  if (err) return apierrors::IsNotFound(err) ? Error() : err;
  // A namespace that nobody asked to delete is left alone; this check stands between a live
  // namespace and the sweep below.
  if (!ns.ObjectMeta.DeletionTimestamp) return {};
  UNICORV_V(5)("namespace controller - syncNamespace - namespace: {}, finalizerToken: {}", name, finalizer_token_);

  auto [updated, uerr] = RetryOnConflict(ns, [this](const v1::Namespace& n) { return UpdateStatus(n); });
  if (uerr) return apierrors::IsNotFound(uerr) ? Error() : uerr;
  // Checked again on the object that came back, since a conflict may have replaced it with a fresh
  // read. It also guards the dereference of the timestamp below.
  if (!DeletionTimestampSet(updated)) return {};
  // With no finalizer left there is nothing to wait for, so the content sweep is skipped and the
  // object is deleted directly.
  if (delete_namespace_when_done_ && updated.Spec.Finalizers.empty()) return DeleteNamespaceObject(updated);

  auto [estimate, cerr] = DeleteAllContent(name, *updated.ObjectMeta.DeletionTimestamp);
  // The error is tested before the estimate, so when some resources failed and others only need
  // time, the caller sees the failure and the estimate is dropped.
  if (cerr) return cerr;
  if (estimate > 0) return Error(std::make_shared<ResourcesRemainingError>(estimate));

  // Reached only when the sweep gave no error and an estimate of 0. Removing the token earlier
  // could let the namespace go while it still has content.
  auto [finalized, ferr] = RetryOnConflict(updated, [this](const v1::Namespace& n) { return Finalize(n); });
  if (ferr) return apierrors::IsNotFound(ferr) ? Error() : ferr;
  if (delete_namespace_when_done_ && finalized.Spec.Finalizers.empty()) return DeleteNamespaceObject(finalized);
  return {};
}

// Conflicts are retried against a fresh read, a bounded number of times with
// a growing pause, so a namespace written in a loop by someone else cannot
// hold a worker forever.
std::pair<v1::Namespace, Error> NamespacedResourcesDeleter::RetryOnConflict(const v1::Namespace& ns,
                                                                            const UpdateFunc& fn) {
  // Five tries leave room for four pauses of 10, 50, 250 and 1250 ms, so one call sleeps for about
  // 1.6 seconds at most. The fifth conflict is returned to the caller.
  constexpr int kMaxTries = 5;
  auto pause = std::chrono::milliseconds(10);
  v1::Namespace current = ns;
  for (int i = 0;; ++i) {
    auto [out, err] = fn(current);
    if (!err) return {std::move(out), {}};
    if (!apierrors::IsConflict(err) || i + 1 >= kMaxTries) return {{}, err};
    clock_->Sleep(pause);
    pause *= 5;
    auto [fresh, gerr] = client_->GetNamespace(current.ObjectMeta.Name);
    if (gerr) return {{}, gerr};
    // A different UID under the same name is a new namespace. Going on would apply the deletion of
    // the old one to it.
    if (fresh.ObjectMeta.UID != current.ObjectMeta.UID) return {{}, Err("namespace uid has changed across retries")};
    current = std::move(fresh);
  }
}

std::pair<v1::Namespace, Error> NamespacedResourcesDeleter::UpdateStatus(const v1::Namespace& ns) {
  // Nothing is written when there is no deletion or the phase is already set, so repeated passes
  // do not cause needless writes and conflicts.
  if (!DeletionTimestampSet(ns) || ns.Status.Phase == "Terminating") return {ns, {}};
  v1::Namespace out;
  out.ObjectMeta = ns.ObjectMeta;
  out.Status = ns.Status;
  out.Status.Phase = "Terminating";
  return client_->UpdateNamespaceStatus(out);
}

// Passing the rest through a set also sorts it and drops duplicates: zeta, corvane, alpha, zeta
// with the token corvane becomes alpha, zeta. A namespace without the token is still written.
std::pair<v1::Namespace, Error> NamespacedResourcesDeleter::Finalize(const v1::Namespace& ns) {
  v1::Namespace out;
  out.ObjectMeta = ns.ObjectMeta;
  out.Spec = ns.Spec;
  std::set<std::string> keep;
  for (const auto& f : ns.Spec.Finalizers) {
    if (f != finalizer_token_) keep.insert(f);
  }
  out.Spec.Finalizers.assign(keep.begin(), keep.end());
  return client_->FinalizeNamespace(out);
}

// The UID goes along as a precondition, so the server refuses the delete if the name now belongs
// to a re-created namespace. Without a UID the delete goes by name alone.
Error NamespacedResourcesDeleter::DeleteNamespaceObject(const v1::Namespace& ns) {
  Error err;
  if (ns.ObjectMeta.UID.empty()) {
    err = client_->DeleteNamespace(ns.ObjectMeta.Name, nullptr);
  } else {
    metav1::DeleteOptions opts;
    opts.Preconditions = metav1::Preconditions{ns.ObjectMeta.UID};
    err = client_->DeleteNamespace(ns.ObjectMeta.Name, &opts);
  }
  return err && !apierrors::IsNotFound(err) ? err : Error();
}

std::pair<int64_t, Error> NamespacedResourcesDeleter::DeleteAllContent(const std::string& ns,
                                                                       const metav1::Time& deleted_at) {
  UNICORV_V(4)("namespace controller - deleteAllContent - namespace: {}", ns);
  auto [lists, err] = discover_();
  // Unlike InitOpCache, this does not accept partial lists: a resource missing from them would be
  // skipped, and the namespace could be finalized with its objects still there.
  if (err) return {0, err};
  client::discovery::SupportsAllVerbs deletable({"delete"});
  auto gvrs = client::discovery::GroupVersionResources(client::discovery::FilteredBy(deletable, lists));
  if (!gvrs.ok()) return {0, Error(gvrs.status())};
  int64_t estimate = 0;
  std::vector<Error> errs;
  // An error in one resource does not stop the loop, so the others are still emptied in this pass.
  // Resources drain side by side, so the estimate is the largest and not the sum: 30 and 15 give
  // 30.
  for (const auto& gvr : *gvrs) {
    auto [e, rerr] = DeleteAllContentFor(gvr, ns, deleted_at);
    if (rerr) errs.push_back(rerr);
    estimate = std::max(estimate, e);
  }
  if (!errs.empty()) return {estimate, machinery::util::errors::NewAggregate(errs)};
  UNICORV_V(4)("namespace controller - deleteAllContent - namespace: {}, estimate: {}", ns, estimate);
  return {estimate, {}};
}

// Handles one resource: estimate, delete, then list again to see what is left. The estimate comes
// first because it reads the pods, which the delete may already remove.
std::pair<int64_t, Error> NamespacedResourcesDeleter::DeleteAllContentFor(const GroupVersionResource& gvr,
                                                                          const std::string& ns,
                                                                          const metav1::Time& deleted_at) {
  const std::string g = GVRText(gvr);
  UNICORV_V(5)("namespace controller - deleteAllContentForGroupVersionResource - namespace: {}, gvr: {}", ns, g);
  auto [estimate, err] = EstimateGracefulTermination(gvr, ns, deleted_at);
  if (err) {
    UNICORV_V(5)(
        "namespace controller - deleteAllContentForGroupVersionResource - unable to estimate - namespace: {}, gvr: {}, "
        "err: {}",
        ns, g, err.Text());
    return {estimate, err};
  }
  UNICORV_V(5)(
      "namespace controller - deleteAllContentForGroupVersionResource - estimate - namespace: {}, gvr: {}, estimate: {}",
      ns, g, estimate);
  // Checked before any delete is sent, so a resource the pool cannot serve fails with this error
  // and is left untouched.
  if (Error cerr = client_->ClientFor(gvr)) {
    UNICORV_V(5)(
        "namespace controller - deleteAllContentForGroupVersionResource - unable to get client - namespace: {}, gvr: {}, "
        "err: {}",
        ns, g, cerr.Text());
    return {estimate, cerr};
  }
  auto [done, derr] = DeleteCollection(gvr, ns);
  if (derr) return {estimate, derr};
  // False means that the collection delete is not available, so the objects are listed and deleted
  // one at a time.
  if (!done) {
    if (Error e = DeleteEachItem(gvr, ns)) return {estimate, e};
  }
  UNICORV_V(5)(
      "namespace controller - deleteAllContentForGroupVersionResource - checking for no more items in namespace: {}, "
      "gvr: {}",
      ns, g);
  Listed left = ListCollection(gvr, ns);
  if (left.err) {
    UNICORV_V(5)(
        "namespace controller - deleteAllContentForGroupVersionResource - error verifying no items in namespace: {}, "
        "gvr: {}, err: {}",
        ns, g, left.err.Text());
    return {estimate, left.err};
  }
  // Without list there is no way to see what remains, so the resource counts as handled and does
  // not hold up the namespace.
  if (!left.supported) return {estimate, {}};
  UNICORV_V(5)(
      "namespace controller - deleteAllContentForGroupVersionResource - items remaining - namespace: {}, gvr: {}, "
      "items: {}",
      ns, g, left.list.Items.size());
  // Leftovers are expected while the estimate is above 0, because pods are still within their
  // grace period. At 0 they need an explanation, and one object with a finalizer is enough to give
  // it.
  if (!left.list.Items.empty() && estimate == 0) {
    for (const auto& item : left.list.Items) {
      auto finalizers = item.GetFinalizers();
      if (finalizers && !finalizers->empty()) {
        UNICORV_V(5)(
            "namespace controller - deleteAllContentForGroupVersionResource - items remaining with finalizers - "
            "namespace: {}, gvr: {}, finalizers: {}",
            ns, g, fmt::join(*finalizers, " "));
        return {15, {}};
      }
    }
    return {0, Err(fmt::format("unexpected items still remain in namespace: {} for gvr: {}", ns, g))};
  }
  return {estimate, {}};
}

// The flag says whether the collection delete settles the matter, not whether it worked: false
// asks the caller to delete item by item, while true with an error is a real failure without that
// fallback.
std::pair<bool, Error> NamespacedResourcesDeleter::DeleteCollection(const GroupVersionResource& gvr,
                                                                    const std::string& ns) {
  const std::string g = GVRText(gvr);
  UNICORV_V(5)("namespace controller - deleteCollection - namespace: {}, gvr: {}", ns, g);
  if (!op_cache_.IsSupported(Operation::kDeleteCollection, gvr)) {
    UNICORV_V(5)("namespace controller - deleteCollection ignored since not supported - namespace: {}, gvr: {}", ns,
                 g);
    return {false, {}};
  }
  Error err = client_->DeleteCollection(gvr, ns, Background());
  if (!err) return {true, {}};
  if (UnsupportedAnswer(err)) {
    UNICORV_V(5)("namespace controller - deleteCollection not supported - namespace: {}, gvr: {}", ns, g);
    // Remembered for the life of this object, so later passes go straight to deleting single
    // items.
    op_cache_.SetNotSupported(Operation::kDeleteCollection, gvr);
    return {false, {}};
  }
  UNICORV_V(5)("namespace controller - deleteCollection unexpected error - namespace: {}, gvr: {}, error: {}", ns, g,
               err.Text());
  return {true, err};
}

NamespacedResourcesDeleter::Listed NamespacedResourcesDeleter::ListCollection(const GroupVersionResource& gvr,
                                                                              const std::string& ns) {
  const std::string g = GVRText(gvr);
  UNICORV_V(5)("namespace controller - listCollection - namespace: {}, gvr: {}", ns, g);
  if (!op_cache_.IsSupported(Operation::kList, gvr)) {
    UNICORV_V(5)("namespace controller - listCollection ignored since not supported - namespace: {}, gvr: {}", ns, g);
    return {};
  }
  auto [list, err] = client_->List(gvr, ns);
  if (!err) return {std::move(list), true, {}};
  if (UnsupportedAnswer(err)) {
    UNICORV_V(5)("namespace controller - listCollection not supported - namespace: {}, gvr: {}", ns, g);
    op_cache_.SetNotSupported(Operation::kList, gvr);
    return {};
  }
  // An error still comes with supported set to true, and callers look at the error before the
  // flag.
  return {{}, true, err};
}

// If the resource cannot be listed there are no names to delete, and this returns null without
// sending anything. The first real failure ends the loop and leaves the remaining items for a
// later pass.
Error NamespacedResourcesDeleter::DeleteEachItem(const GroupVersionResource& gvr, const std::string& ns) {
  UNICORV_V(5)("namespace controller - deleteEachItem - namespace: {}, gvr: {}", ns, GVRText(gvr));
  Listed listed = ListCollection(gvr, ns);
  if (listed.err) return listed.err;
  if (!listed.supported) return {};
  for (const auto& item : listed.list.Items) {
    Error err = client_->DeleteItem(gvr, ns, item.GetName(), Background());
    if (err && !UnsupportedAnswer(err)) return err;
  }
  return {};
}

std::pair<int64_t, Error> NamespacedResourcesDeleter::EstimateGracefulTermination(const GroupVersionResource& gvr,
                                                                                  const std::string& ns,
                                                                                  const metav1::Time& deleted_at) {
  UNICORV_V(5)("namespace controller - estimateGracefulTermination - group {}, resource: {}", gvr.Group, gvr.Resource);
  int64_t estimate = 0;
  // The group must be empty as well, so a resource named pods in some other group does not get the
  // estimate meant for core pods.
  if (gvr.Group.empty() && gvr.Resource == "pods") {
    auto [e, err] = EstimateForPods(ns);
    if (err) return {e, err};
    estimate = e;
  }
  int64_t since = clock_->Now().time_since_epoch() / std::chrono::seconds(1) - deleted_at.UnixSeconds();
  // The estimate is kept whole or dropped, not reduced by the time passed. With a grace of 30
  // seconds it stays 30 at 10 seconds after the deletion and becomes 0 at 30.
  if (since >= estimate) estimate = 0;
  return {estimate, {}};
}

std::pair<int64_t, Error> NamespacedResourcesDeleter::EstimateForPods(const std::string& ns) {
  UNICORV_V(5)("namespace controller - estimateGracefulTerminationForPods - namespace {}", ns);
  auto [pods, err] = client_->ListPods(ns);
  if (err) return {0, err};
  int64_t estimate = 0;
  for (const auto& pod : pods.Items) {
    // Pods that have finished have no containers left to stop, so their grace period does not
    // count.
    if (pod.Status.Phase == "Succeeded" || pod.Status.Phase == "Failed") continue;
    // A pod without a grace period adds nothing. Pods stop in parallel, so the longest period
    // decides: 30 and 10 give 30.
    if (pod.Spec.TerminationGracePeriodSeconds) estimate = std::max(estimate, *pod.Spec.TerminationGracePeriodSeconds);
  }
  return {estimate, {}};
}

}  // namespace unicorv::pkg::controller::namespace_::deletion
