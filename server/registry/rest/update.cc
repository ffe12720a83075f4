/*
 * Produces the new object of an update and checks it against the stored one. DefaultInfo starts
 * from a copy of the request's body, WrappedInfo adds steps behind another info, and both run
 * their steps through Transform. BeforeUpdate applies the strategy, gathers faults from
 * ValidateCommonFields and the strategy's own validation, and brings only a faultless object into
 * normal form. UpdateWaiting offers the asynchronous update as a blocking call.
 */
#include "server/registry/rest/update.h"

#include <algorithm>

#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/api/validation/objectmeta.h"
#include "server/registry/rest/create.h"
#include "server/registry/rest/meta.h"

namespace unicorv::server::registry::rest {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace validation = ::unicorv::machinery::api::validation;
namespace field = ::unicorv::machinery::util::validation::field;

namespace {

// Runs the transformers in order over `obj`.
ObjectResult Transform(const std::vector<TransformFunc>& transformers, const Context& ctx, ObjectPtr obj,
                       const ObjectPtr& old) {
  // Each step receives the previous step's result but the same `old`. With no steps, `obj` comes
  // back as it is, null included.
  for (const TransformFunc& t : transformers) {
    auto [next, err] = t(ctx, obj, old);
    // The first error ends the chain, and the partly transformed object is dropped.
    if (err) return {nullptr, err};
    obj = std::move(next);
  }
  return {std::move(obj), {}};
}

// Keeps the body unchanged and copies it for each UpdatedObject call, so calls do not build on
// each other: "red" with two steps that append "+" gives "red++" every time.
class DefaultInfo final : public UpdatedObjectInfo {
 public:
  DefaultInfo(ObjectPtr obj, const runtime::ObjectCopier* copier, std::vector<TransformFunc> transformers)
      : obj_(std::move(obj)), copier_(copier), transformers_(std::move(transformers)) {}

  std::optional<metav1::Preconditions> Preconditions() const override {
    if (!obj_) return std::nullopt;
    auto meta = machinery::api::meta::Accessor(*obj_);
    // Without a UID in the body there is nothing to hold the stored object to, so an update by
    // name alone carries no precondition.
    if (!meta.ok() || (*meta)->UID.empty()) return std::nullopt;
    return metav1::Preconditions{.UID = (*meta)->UID};
  }

  ObjectResult UpdatedObject(const Context& ctx, const ObjectPtr& old) const override {
    ObjectPtr obj;
    // Without a body the steps start from null, and the first one has to make the object, from
    // `old` for example.
    if (obj_) {
      if (copier_ != nullptr) {
        auto copy = copier_->Copy(*obj_);
        if (!copy.ok()) return {nullptr, copy.status()};
        obj = std::move(*copy);
      } else {
        obj = std::make_shared<runtime::Object>(*obj_);
      }
    }
    return Transform(transformers_, ctx, std::move(obj), old);
  }

 private:
  const ObjectPtr obj_;
  const runtime::ObjectCopier* const copier_;
  const std::vector<TransformFunc> transformers_;
};

// Puts further steps behind an existing info, whose preconditions stay in force. `info` must not
// be null, since both methods dereference it.
class WrappedInfo final : public UpdatedObjectInfo {
 public:
  WrappedInfo(std::shared_ptr<const UpdatedObjectInfo> info, std::vector<TransformFunc> transformers)
      : info_(std::move(info)), transformers_(std::move(transformers)) {}

  std::optional<metav1::Preconditions> Preconditions() const override { return info_->Preconditions(); }

  ObjectResult UpdatedObject(const Context& ctx, const ObjectPtr& old) const override {
    // The inner info's steps finish first; if they fail, none of the steps here run.
    auto [obj, err] = info_->UpdatedObject(ctx, old);
    if (err) return {nullptr, err};
    return Transform(transformers_, ctx, std::move(obj), old);
  }

 private:
  const std::shared_ptr<const UpdatedObjectInfo> info_;
  const std::vector<TransformFunc> transformers_;
};

}  // namespace

std::shared_ptr<UpdatedObjectInfo> DefaultUpdatedObjectInfo(ObjectPtr obj, const runtime::ObjectCopier* copier,
                                                            std::vector<TransformFunc> transformers) {
  return std::make_shared<DefaultInfo>(std::move(obj), copier, std::move(transformers));
}

std::shared_ptr<UpdatedObjectInfo> WrapUpdatedObjectInfo(std::shared_ptr<const UpdatedObjectInfo> info,
                                                         std::vector<TransformFunc> transformers) {
  return std::make_shared<WrappedInfo>(std::move(info), std::move(transformers));
}


Error BeforeUpdate(const RESTUpdateStrategy& strategy, const Context& ctx, runtime::Object& obj,
                   runtime::Object& old) {
  MetaAndKind mk = ObjectMetaAndKind(strategy, obj);
  if (mk.err) return mk.err;
  metav1::ObjectMeta& meta = *mk.meta;
  if (strategy.NamespaceScoped()) {
    // Checked before the strategy touches the object, so a mismatch is a 400 and not one of the
    // validation faults.
    if (!ValidNamespace(ctx, meta)) return apierrors::ToError(apierrors::NewBadRequest(kNamespaceMismatch));
  } else {
    // A cluster-scoped object loses a namespace sent by the client instead of being refused for
    // it.
    meta.Namespace.clear();
  }
  auto old_meta = machinery::api::meta::Accessor(old);
  if (!old_meta.ok()) return old_meta.status();
  // Overwrites the client's value before PrepareForUpdate, so the strategy starts from the stored
  // generation: 9 sent over a stored 3 becomes 3.
  meta.Generation = (*old_meta)->Generation;
  strategy.PrepareForUpdate(ctx, obj, old);
  meta.ClusterName.clear();

  auto [errs, err] = ValidateCommonFields(strategy, obj, old);
  // Metadata that cannot be read ends the update here; faults in the metadata are in `errs` and
  // are reported together with the strategy's.
  if (err) return err;
  // Most kinds' own update rules check the metadata again: each fault is
  // named once.
  field::AppendNew(errs, strategy.ValidateUpdate(ctx, obj, old));
  if (!errs.empty()) {
    // PrepareForUpdate may have replaced the records: the name is read anew.
    const std::string& name = (*machinery::api::meta::Accessor(obj))->Name;
    return apierrors::ToError(apierrors::NewInvalid(QualifiedKind(mk.kind), name, errs));
  }
  // Reached only without faults, so the strategy can count on a validated object.
  strategy.Canonicalize(obj);
  return {};
}

std::pair<field::ErrorList, Error> ValidateCommonFields(const RESTUpdateStrategy& strategy, runtime::Object& obj,
                                                        runtime::Object& old) {
  // PrepareForUpdate may have replaced the records; the metadata is read again.
  auto new_meta = machinery::api::meta::Accessor(obj);
  // Unreadable metadata is answered with a 500 and an empty list, because it is not a fault in a
  // field the client could correct.
  if (!new_meta.ok()) {
    return {{}, apierrors::ToError(apierrors::NewInternalError(
                    base::Internal("failed to get new object metadata: " + new_meta.status().message())))};
  }
  auto old_meta = machinery::api::meta::Accessor(old);
  if (!old_meta.ok()) {
    return {{}, apierrors::ToError(apierrors::NewInternalError(
                    base::Internal("failed to get old object metadata: " + old_meta.status().message())))};
  }
  // The path is the prefix of the reported fields: a changed name is listed as "metadata.name".
  field::ErrorList errs = validation::ValidateObjectMeta(**new_meta, strategy.NamespaceScoped(),
                                                         validation::ValidatePathSegmentName,
                                                         field::NewPath("metadata"));
  // Some metadata rules run in both checks: each fault is named once.
  field::AppendNew(errs, validation::ValidateObjectMetaUpdate(**new_meta, **old_meta, field::NewPath("metadata")));
  return {std::move(errs), {}};
}

UpdateResult UpdateWaiting(const Updater& u, const Context& ctx, const std::string& name,
                           const UpdatedObjectInfo& info) {
  // The pointer owns nothing, as its deleter does nothing. Copies of it do not keep `info` alive,
  // so the caller's object must last until the update has finished with it.
  std::shared_ptr<const UpdatedObjectInfo> borrowed(&info, [](const UpdatedObjectInfo*) {});
  // The lambda captures by reference, which holds only while this call is on the stack; it must
  // not be run after RunWaiting returns.
  return base::RunWaiting<UpdateResult>(
      [&](auto here, auto done) { u.UpdateAsync(ctx, name, borrowed, here, done); });
}

}  // namespace unicorv::server::registry::rest
