/*
 * Binds a pod to a node by rewriting the stored pod, and supplies the name check and the success
 * object that eviction uses as well. Both asynchronous creates check the body and then go through
 * Bind, AssignPod and SetPodHostAndAnnotations, each handing its outcome to a callback. Errors are
 * translated on the way back, from storage errors to API errors to the result of the create. The
 * rules on the pod's state are tested inside the update's transform and not ahead of it, so they
 * hold for the very object that is written.
 */
#include "pkg/registry/core/pod/storage/binding.h"

#include <fmt/format.h>

#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/validation/objectmeta.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/pod.h"
#include "server/registry/generic/errors.h"
#include "server/registry/rest/meta.h"

namespace unicorv::pkg::registry::core::pod::storage {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace field = ::unicorv::machinery::util::validation::field;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;
namespace request = ::unicorv::server::endpoints::request;

// The name is compared before the namespace, so a body wrong in both reports the name. With
// "web-0" in the URL, a body named "web-1" is refused and one with no name passes.
rest::Error CheckBodyNames(const rest::Context& ctx, const std::string& url_name, const metav1::ObjectMeta& meta) {
  if (!meta.Name.empty() && meta.Name != url_name) {
    return apierrors::ToError(apierrors::NewBadRequest(
        fmt::format("name in URL {} does not match name in body {}", apierrors::Quote(url_name),
                    apierrors::Quote(meta.Name))));
  }
  const std::string ns(request::NamespaceValue(ctx));
  if (!meta.Namespace.empty() && meta.Namespace != ns) {
    return apierrors::ToError(apierrors::NewBadRequest(
        fmt::format("namespace in URL {} does not match namespace in body {}", apierrors::Quote(ns),
                    apierrors::Quote(meta.Namespace))));
  }
  return {};
}

rest::ObjectPtr SuccessStatus() {
  metav1::Status s;
  s.Status_ = metav1::kStatusSuccess;
  return runtime::MakeObject(std::move(s));
}

rest::ObjectPtr BindingREST::New() const { return runtime::MakeObject(api::Binding{}); }

// Blocks until CreateAsync calls done, so the lambda may capture the arguments by reference. Each
// path of CreateAsync has to end in done, or this caller would wait forever.
rest::ObjectResult BindingREST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  return base::RunWaiting<rest::ObjectResult>([&](auto here, auto done) { CreateAsync(ctx, obj, false, here, done); });
}

rest::ObjectResult BindingREST::Create(const rest::Context& ctx, const std::string& name,
                                       const rest::ObjectPtr& obj, bool) const {
  return base::RunWaiting<rest::ObjectResult>(
      [&](auto here, auto done) { CreateAsync(ctx, name, obj, false, here, done); });
}

void BindingREST::CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool,
                              std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  const api::Binding* b = obj ? obj->As<api::Binding>() : nullptr;
  if (b == nullptr) return done({nullptr, apierrors::ToError(apierrors::NewBadRequest("not a Binding object"))});
  // The name is compared with itself here, so only the namespace can be refused.
  if (rest::Error err = CheckBodyNames(ctx, b->ObjectMeta.Name, b->ObjectMeta)) return done({nullptr, err});
  Bind(ctx, b->ObjectMeta.Name, *b, std::move(then), std::move(done));
}

void BindingREST::CreateAsync(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj, bool,
                              std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  const api::Binding* b = obj ? obj->As<api::Binding>() : nullptr;
  if (b == nullptr) return done({nullptr, apierrors::ToError(apierrors::NewBadRequest("not a Binding object"))});
  if (rest::Error err = CheckBodyNames(ctx, name, b->ObjectMeta)) return done({nullptr, err});
  // The URL's name is passed on and not the body's, which may be empty.
  Bind(ctx, name, *b, std::move(then), std::move(done));
}

// Gathers the errors of both validations into one answer, so the client sees them together. The
// binding belongs to the request object and is only read during this call; what the update needs
// later is copied into the transform.
void BindingREST::Bind(const rest::Context& ctx, const std::string& name, const api::Binding& binding,
                       std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  // The annotations land on the pod, so they face the pod's own rules.
  field::ErrorList errs = api::validation::ValidatePodBinding(binding);
  field::ErrorList more = machinery::api::validation::ValidateAnnotations(
      binding.ObjectMeta.Annotations, field::NewPath("metadata").Child("annotations"));
  errs.insert(errs.end(), more.begin(), more.end());
  if (!errs.empty()) return done({nullptr, apierrors::ToError(apierrors::NewInvalid({"", "Binding"}, name, errs))});
  AssignPod(ctx, name, binding.Target.Name, binding.ObjectMeta.Annotations, std::move(then),
            [done = std::move(done)](rest::Error err) {
              if (err) return done({nullptr, err});
              done({SuccessStatus(), {}});
            });
}

void BindingREST::AssignPod(const rest::Context& ctx, const std::string& pod_name, const std::string& node,
                            const std::map<std::string, std::string>& annotations, std::shared_ptr<base::Executor> then,
                            std::function<void(rest::Error)> done) const {
  // Only a pod without a node takes a binding.
  SetPodHostAndAnnotations(
      ctx, pod_name, "", node, annotations, std::move(then),
      [pod_name, done = std::move(done)](std::shared_ptr<const api::Pod>, rest::Error err) {
        // The two interpreters run in turn, each on the other's result, and give storage errors
        // their API form for this pod. An error that still has no API status, as a plain refusal
        // from the transform may not, becomes a conflict on "pods/binding" with the original as
        // its cause.
        if (!err) return done({});
        const apierrors::QualifiedResource pods{"", "pods"};
        err = server::registry::generic::InterpretGetError(err, pods, pod_name);
        err = server::registry::generic::InterpretUpdateError(err, pods, pod_name);
        if (apierrors::AsStatusError(err) != nullptr) return done(err);
        done(apierrors::ToError(apierrors::NewConflict({"", "pods/binding"}, pod_name, err)));
      });
}

void BindingREST::SetPodHostAndAnnotations(
    const rest::Context& ctx, const std::string& pod_name, const std::string& old_node, const std::string& node,
    const std::map<std::string, std::string>& annotations, std::shared_ptr<base::Executor> then,
    std::function<void(std::shared_ptr<const api::Pod>, rest::Error)> done) const {
  auto [key, kerr] = store_->KeyFunc(ctx, pod_name);
  // Answered at once on the calling thread and not through the executor, so done can run before
  // this function returns.
  if (kerr) return done(nullptr, kerr);
  // Taken once, outside the transform, so every rerun stamps the same time on the condition.
  const metav1::Time now = rest::Now(ctx);
  // The pod as last handed back for writing: the transform runs again on a
  // fresh read whenever the stored pod moved under it.
  auto final_pod = std::make_shared<runtime::ObjectPtr>();
  // May run several times and after this function has returned, hence the captures by value. Its
  // only effect outside the object it is given is to set final_pod, which a later run overwrites.
  auto transform = [now, old_node, node, annotations, final_pod](
                       runtime::ObjectPtr current) -> std::pair<runtime::ObjectPtr, rest::Error> {
    api::Pod* pod = current ? current->As<api::Pod>() : nullptr;
    if (pod == nullptr) {
      return {nullptr, base::InvalidArgument("unexpected object: " + (current ? current->TypeName() : "nil"))};
    }
    if (pod->ObjectMeta.DeletionTimestamp) {
      return {nullptr, base::FailedPrecondition(fmt::format("pod {} is being deleted, cannot be assigned to a host",
                                                            pod->ObjectMeta.Name))};
    }
    // With old_node empty, a pod already on "n1" is refused even when the binding names "n1"
    // again. Of two bindings racing for one pod, the later write reruns on the fresh read, finds
    // the first one's node here and fails.
    if (pod->Spec.NodeName != old_node) {
      return {nullptr, base::FailedPrecondition(fmt::format("pod {} is already assigned to node {}",
                                                            pod->ObjectMeta.Name,
                                                            apierrors::Quote(pod->Spec.NodeName)))};
    }
    pod->Spec.NodeName = node;
    // Merges key by key: a key the pod already has takes the binding's value, and the pod's other
    // annotations stay.
    for (const auto& [k, v] : annotations) pod->ObjectMeta.Annotations[k] = v;
    api::PodCondition scheduled;
    scheduled.Type = "PodScheduled";
    scheduled.Status = "True";
    // Part of the same write as the node name, so no reader sees the pod assigned but not yet
    // marked as scheduled.
    api::helper::UpdatePodCondition(&pod->Status, scheduled, now);
    *final_pod = current;
    return {current, {}};
  };
  store_->Storage->GuaranteedUpdateAsync(
      ctx, key, runtime::MakeObject(api::Pod{}), false, std::nullopt, server::storage::SimpleUpdate(transform), nullptr,
      std::move(then), [final_pod, done = std::move(done)](rest::Error err) {
        std::shared_ptr<const api::Pod> pod;
        // The error is tested first because final_pod is also set when the transform succeeded but
        // the write then failed. The pointer shares ownership with the stored object while
        // pointing at the typed pod, so the pod lives as long as the caller keeps it.
        if (!err && *final_pod) pod = std::shared_ptr<const api::Pod>(*final_pod, (*final_pod)->As<api::Pod>());
        done(std::move(pod), std::move(err));
      });
}

}  // namespace unicorv::pkg::registry::core::pod::storage
