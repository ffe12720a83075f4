/*
 * Presents a replication controller as a Scale and turns a write of that Scale into a write of the
 * controller; the scale itself is not stored. A read fetches the controller and converts it. An
 * update reads the controller, lets the caller's update info work on its scale, checks the
 * outcome, and writes the controller back with the new count. Each step that fails answers through
 * `done` and returns, so the later steps do not run.
 */
#include "pkg/registry/core/replicationcontroller/storage/scale.h"

#include "machinery/api/errors/errors.h"
#include "pkg/api/register.h"
#include "pkg/apis/autoscaling/validation/validation.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::replicationcontroller::storage {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;

namespace {

// Rebuilds a not found under the scale's group and resource, so that a client is told about the
// thing it asked for. Errors of the controller's write do not come through here.
rest::Error ReadError(const rest::Error& err, const std::string& name) {
  if (apierrors::IsNotFound(err)) {
    return apierrors::ToError(apierrors::NewNotFound({"autoscaling", "replicationcontrollers/scale"}, name));
  }
  return err;
}

}  // namespace

// The resource version is the controller's own, which lets a later scale write be checked against
// the controller.
autoscaling::Scale ScaleFromRC(const pkg::api::ReplicationController& rc) {
  autoscaling::Scale s;
  s.ObjectMeta.Name = rc.ObjectMeta.Name;
  s.ObjectMeta.Namespace = rc.ObjectMeta.Namespace;
  s.ObjectMeta.UID = rc.ObjectMeta.UID;
  s.ObjectMeta.ResourceVersion = rc.ObjectMeta.ResourceVersion;
  s.ObjectMeta.CreationTimestamp = rc.ObjectMeta.CreationTimestamp;
  s.Spec.Replicas = rc.Spec.Replicas;
  s.Status.Replicas = rc.Status.Replicas;
  // The selector becomes text: app and web give "app=web", a further pair follows after a comma,
  // and an empty selector leaves an empty string.
  for (const auto& [k, v] : rc.Spec.Selector) s.Status.Selector += (s.Status.Selector.empty() ? "" : ",") + k + "=" + v;
  return s;
}

rest::ObjectPtr ScaleREST::New() const { return runtime::MakeObject(autoscaling::Scale{}); }

rest::ObjectResult ScaleREST::Get(const rest::Context& ctx, const std::string& name,
                                  const rest::metav1::GetOptions& options) const {
  auto [obj, err] = controllers_->Get(ctx, name, options);
  if (err) return {nullptr, ReadError(err, name)};
  return {runtime::MakeObject(ScaleFromRC(*obj->As<pkg::api::ReplicationController>())), {}};
}

rest::UpdateResult ScaleREST::Update(const rest::Context& ctx, const std::string& name,
                                     const rest::UpdatedObjectInfo& info) const {
  return rest::UpdateWaiting(*this, ctx, name, info);
}

void ScaleREST::UpdateAsync(const rest::Context& ctx, const std::string& name,
                            std::shared_ptr<const rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                            rest::UpdatedFunc done) const {
  // The callback uses `this` without owning it, so the ScaleREST must outlive the read; `info` and
  // `then` are kept alive by their shared pointers.
  controllers_->GetAsync(ctx, name, {}, then, [this, ctx, name, info, then, done](rest::ObjectResult got) {
    auto [obj, err] = std::move(got);
    if (err) return done({nullptr, false, ReadError(err, name)});
    // A copy to edit: what the scale does not carry, such as labels and the pod template, goes
    // back as it was just read.
    pkg::api::ReplicationController rc = *obj->As<pkg::api::ReplicationController>();
    auto [updated, uerr] = info->UpdatedObject(ctx, runtime::MakeObject(ScaleFromRC(rc)));
    if (uerr) return done({nullptr, false, uerr});
    if (updated == nullptr) {
      return done({nullptr, false, apierrors::ToError(apierrors::NewBadRequest("nil update passed to Scale"))});
    }
    const autoscaling::Scale* scale = updated->As<autoscaling::Scale>();
    if (scale == nullptr) {
      return done({nullptr, false,
                   apierrors::ToError(apierrors::NewBadRequest("wrong object passed to Scale update: " + updated->TypeName()))});
    }
    // Runs before the write, so a count of -1 is answered as invalid and the stored controller
    // stays as it was.
    if (auto errs = autoscaling::validation::ValidateScale(*scale); !errs.empty()) {
      return done(
          {nullptr, false, apierrors::ToError(apierrors::NewInvalid({"autoscaling", "Scale"}, scale->ObjectMeta.Name, errs))});
    }
    // Just the count and the version are taken from the scale; edits to its status or selector
    // have no effect. The version must be the scale's, not the one read above, or a stale scale
    // would overwrite a newer controller unnoticed.
    rc.Spec.Replicas = scale->Spec.Replicas;
    rc.ObjectMeta.ResourceVersion = scale->ObjectMeta.ResourceVersion;
    // Copied out first because the call below moves `rc`, and arguments of one call are evaluated
    // in no set order.
    const std::string rc_name = rc.ObjectMeta.Name;
    controllers_->UpdateAsync(ctx, rc_name, rest::DefaultUpdatedObjectInfo(runtime::MakeObject(std::move(rc)), &pkg::api::Scheme()),
                              then, [done](rest::UpdateResult res) {
                                if (res.err) return done({nullptr, false, res.err});
                                done({runtime::MakeObject(ScaleFromRC(*res.object->As<pkg::api::ReplicationController>())),
                                      false, {}});
                              });
  });
}

}  // namespace unicorv::pkg::registry::core::replicationcontroller::storage
