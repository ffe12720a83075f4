// pods/binding and bindings: the scheduler puts a pod that has no node yet on
// one. The write is a guaranteed update of the pod, so concurrent changes of
// other fields never fail a binding and two bindings of one pod are ordered.
#pragma once

#include <memory>
#include <string>

#include "pkg/api/types.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::pod::storage {

namespace rest = ::unicorv::server::registry::rest;
namespace api = ::unicorv::pkg::api;
using Store = ::unicorv::server::registry::generic::registry::Store;

class BindingREST final : public rest::Creater, public rest::NamedCreater {
 public:
  explicit BindingREST(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  rest::ObjectPtr New() const override;
  // "bindings": the pod the body names.
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const override;
  // "pods/{name}/binding": the pod of the URL; a body naming another is a 400.
  rest::ObjectResult Create(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj,
                            bool) const override;
  // The two creates without waiting for the store: the pod's guaranteed
  // update answered on `then`.
  void CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool, std::shared_ptr<base::Executor> then,
                   rest::CreatedFunc done) const override;
  void CreateAsync(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj, bool,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override;

 private:
  void Bind(const rest::Context& ctx, const std::string& name, const api::Binding& binding,
            std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const;
  void AssignPod(const rest::Context& ctx, const std::string& pod, const std::string& node,
                 const std::map<std::string, std::string>& annotations, std::shared_ptr<base::Executor> then,
                 std::function<void(rest::Error)> done) const;
  // Puts the pod on `node` with the binding's annotations and a true
  // "PodScheduled" condition, in one guaranteed update, only while its node
  // is still `old_node` and it is not being deleted; `done` gets the pod as
  // written and the update's error.
  void SetPodHostAndAnnotations(const rest::Context& ctx, const std::string& pod, const std::string& old_node,
                                const std::string& node, const std::map<std::string, std::string>& annotations,
                                std::shared_ptr<base::Executor> then,
                                std::function<void(std::shared_ptr<const api::Pod>, rest::Error)> done) const;

  std::shared_ptr<const Store> store_;
};

// "bindings": a plain create over the pod binding, so the route takes the
// pod's name from the body (a named create would want it in the URL).
class BindingsREST final : public rest::Creater {
 public:
  explicit BindingsREST(std::shared_ptr<const BindingREST> binding) : binding_(std::move(binding)) {}
  rest::ObjectPtr New() const override { return binding_->New(); }
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool uninitialized) const override {
    return binding_->Create(ctx, obj, uninitialized);
  }
  void CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool uninitialized,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override {
    binding_->CreateAsync(ctx, obj, uninitialized, std::move(then), std::move(done));
  }

 private:
  std::shared_ptr<const BindingREST> binding_;
};

// The body of a subresource write may leave the name and namespace empty or
// repeat the URL's; anything else is a 400 naming both.
rest::Error CheckBodyNames(const rest::Context& ctx, const std::string& url_name,
                           const machinery::apis::meta::v1::ObjectMeta& meta);

// A "Success" status object.
rest::ObjectPtr SuccessStatus();

}  // namespace unicorv::pkg::registry::core::pod::storage
