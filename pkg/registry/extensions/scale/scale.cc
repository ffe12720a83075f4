/*
 * Serves the scale of a workload by translating between the stored object and a Scale through the
 * functions of a Mapping. A read fetches the workload and projects it. A write fetches it too,
 * offers its current Scale to the caller's update, validates the outcome, copies it back into the
 * fetched workload and stores that. Failures of the fetch pass through ReadError on both paths,
 * and the answer to a successful write is projected from the object the store returns.
 */
#include "pkg/registry/extensions/scale/scale.h"

#include "machinery/api/errors/errors.h"
#include "pkg/api/register.h"
#include "pkg/apis/extensions/validation/validation.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::scale {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;

// The workload must be of the mapping's kind: `meta` gives null for another kind, and its result
// is dereferenced at once.
ext::Scale ScaleOf(const Mapping& m, const rest::ObjectPtr& workload) {
  const metav1::ObjectMeta& meta = *m.meta(workload);
  ext::Scale s;
  s.ObjectMeta.Name = meta.Name;
  s.ObjectMeta.Namespace = meta.Namespace;
  s.ObjectMeta.UID = meta.UID;
  s.ObjectMeta.ResourceVersion = meta.ResourceVersion;
  s.ObjectMeta.CreationTimestamp = meta.CreationTimestamp;
  s.Spec.Replicas = m.spec_replicas(workload);
  s.Status.Replicas = m.status_replicas(workload);
  s.Status.Selector = m.selector(workload);
  return s;
}

rest::ObjectPtr ScaleREST::New() const { return runtime::MakeObject(ext::Scale{}); }

// With `resource` set to "deployments/scale", a missing workload "web" is reported as "web" not
// found under that resource. An empty `resource` leaves the store's own error in place.
rest::Error ScaleREST::ReadError(const rest::Error& err, const std::string& name) const {
  if (map_.resource.empty() || !apierrors::IsNotFound(err)) return err;
  return apierrors::ToError(apierrors::NewNotFound({ext::kGroupName, map_.resource}, name));
}

rest::ObjectResult ScaleREST::Get(const rest::Context& ctx, const std::string& name,
                                  const metav1::GetOptions& options) const {
  auto [obj, err] = store_->Get(ctx, name, options);
  if (err) return {nullptr, ReadError(err, name)};
  return {runtime::MakeObject(ScaleOf(map_, obj)), {}};
}

rest::UpdateResult ScaleREST::Update(const rest::Context& ctx, const std::string& name,
                                     const rest::UpdatedObjectInfo& info) const {
  return rest::UpdateWaiting(*this, ctx, name, info);
}

void ScaleREST::UpdateAsync(const rest::Context& ctx, const std::string& name,
                            std::shared_ptr<const rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                            rest::UpdatedFunc done) const {
  // The callbacks hold a bare `this`, so this object must outlive the call until `done` has run;
  // the rest is captured by value.
  store_->GetAsync(ctx, name, {}, then, [this, ctx, name, info, then, done](rest::ObjectResult got) {
    auto [workload, err] = std::move(got);
    if (err) return done({nullptr, false, ReadError(err, name)});
    auto [obj, uerr] = info->UpdatedObject(ctx, runtime::MakeObject(ScaleOf(map_, workload)));
    if (uerr) return done({nullptr, false, uerr});
    if (!obj) return done({nullptr, false, apierrors::ToError(apierrors::NewBadRequest("nil update passed to Scale"))});
    const ext::Scale* scale = obj->As<ext::Scale>();
    if (scale == nullptr) {
      return done({nullptr, false, apierrors::ToError(apierrors::NewBadRequest(map_.wrong_type + obj->TypeName()))});
    }
    if (auto errs = ext::validation::ValidateScale(*scale); !errs.empty()) {
      const std::string& named = map_.invalid_named_by_scale ? scale->ObjectMeta.Name : name;
      return done({nullptr, false, apierrors::ToError(apierrors::NewInvalid({ext::kGroupName, "Scale"}, named, errs))});
    }
    map_.set_replicas(workload, scale->Spec.Replicas);
    // The client's version replaces the one just fetched. If the client read version 5 and the
    // workload is now at 7, the write goes out with 5, so the store can see that it is stale.
    map_.meta(workload)->ResourceVersion = scale->ObjectMeta.ResourceVersion;
    // `scale` points into `obj`, which is local to the outer callback, so the name is copied for
    // use after the write.
    store_->UpdateAsync(ctx, name, rest::DefaultUpdatedObjectInfo(workload, &pkg::api::Scheme()), then,
                        [this, scale_name = scale->ObjectMeta.Name, done](rest::UpdateResult res) {
                          if (res.err) {
                            return done({nullptr, false, map_.write_error ? map_.write_error(res.err, scale_name) : res.err});
                          }
                          done({runtime::MakeObject(ScaleOf(map_, res.object)), false, {}});
                        });
  });
}

}  // namespace unicorv::pkg::registry::extensions::scale
