// The bodies of the typed core registries: each operation goes to the
// standard storage and its answer comes back as the kind (`T`, its list `L`),
// store errors unchanged. A registry's own methods forward here.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/api/register.h"
#include "pkg/registry/core/corestore/typed.h"
#include "server/registry/rest/rest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::corestore {

template <class T, class L>
class TypedStore {
 public:
  using ListOptions = ::unicorv::machinery::apis::meta::internalversion::ListOptions;

  // `kind` and `list_kind` name the types in the error of a wrong answer.
  TypedStore(std::shared_ptr<const rest::StandardStorage> storage, const char* kind, const char* list_kind,
             std::shared_ptr<const rest::Exporter> exporter = nullptr)
      : storage_(std::move(storage)), exporter_(std::move(exporter)), kind_(kind), list_kind_(list_kind) {}

  Typed<L> List(const rest::Context& ctx, const ListOptions* options) const {
    auto [obj, err] = storage_->List(ctx, options);
    return AsTyped<L>(obj, std::move(err), list_kind_);
  }

  std::pair<rest::WatchPtr, rest::Error> Watch(const rest::Context& ctx, const ListOptions* options) const {
    return storage_->Watch(ctx, options);
  }

  Typed<T> Get(const rest::Context& ctx, const std::string& name,
               const ::unicorv::machinery::apis::meta::v1::GetOptions& options) const {
    auto [obj, err] = storage_->Get(ctx, name, options);
    return AsTyped<T>(obj, std::move(err), kind_);
  }

  Typed<T> Create(const rest::Context& ctx, const T& obj) const {
    auto [out, err] = Created(ctx, obj);
    return AsTyped<T>(out, std::move(err), kind_);
  }

  // Replaces the stored object by `obj` (found by its own name).
  Typed<T> Update(const rest::Context& ctx, const T& obj) const {
    rest::UpdateResult r = Updated(ctx, obj);
    return AsTyped<T>(r.object, std::move(r.err), kind_);
  }

  // The writes of registries that answer the store's error alone.
  rest::Error CreateOnly(const rest::Context& ctx, const T& obj) const { return Created(ctx, obj).second; }
  rest::Error UpdateOnly(const rest::Context& ctx, const T& obj) const { return Updated(ctx, obj).err; }

  rest::Error Delete(const rest::Context& ctx, const std::string& name) const {
    return storage_->Delete(ctx, name, nullptr).err;
  }

  // Only for a store built with an exporter.
  Typed<T> Export(const rest::Context& ctx, const std::string& name,
                  const ::unicorv::machinery::apis::meta::v1::ExportOptions& options) const {
    auto [obj, err] = exporter_->Export(ctx, name, options);
    return AsTyped<T>(obj, std::move(err), kind_);
  }

 private:
  rest::ObjectResult Created(const rest::Context& ctx, const T& obj) const {
    return storage_->Create(ctx, ::unicorv::machinery::runtime::MakeObject(obj), false);
  }
  rest::UpdateResult Updated(const rest::Context& ctx, const T& obj) const {
    return storage_->Update(
        ctx, obj.ObjectMeta.Name,
        *rest::DefaultUpdatedObjectInfo(::unicorv::machinery::runtime::MakeObject(obj), &pkg::api::Scheme()));
  }

  std::shared_ptr<const rest::StandardStorage> storage_;
  std::shared_ptr<const rest::Exporter> exporter_;
  const char* kind_;
  const char* list_kind_;
};

}  // namespace unicorv::pkg::registry::core::corestore
