// The deployment storages: the main store, its status copy, scale and
// rollback. Every build names the resource "deployments" of the extensions
// group, so the apps group's storage reaches the same objects.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/extensions/scale/scale.h"

namespace unicorv::pkg::registry::extensions::deployment::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;
using ScaleREST = scale::ScaleREST;

// Records a rollback request on the deployment named in the URL: the
// requested revision in spec.rollbackTo and the given annotations. The
// write goes straight to the storage and is retried on conflicts, so no
// strategy runs and the generation stays.
class RollbackREST final : public rest::NamedCreater {
 public:
  explicit RollbackREST(std::shared_ptr<const corestore::Store> store) : store_(std::move(store)) {}
  rest::ObjectPtr New() const override;
  // A body naming another deployment is 400; success is a "Success" status.
  rest::ObjectResult Create(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj,
                            bool include_uninitialized) const override;
  // Create without waiting for the store: the deployment's guaranteed
  // update answered on `then`.
  void CreateAsync(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj, bool,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override;

 private:
  std::shared_ptr<const corestore::Store> store_;
};

struct DeploymentStorage {
  std::shared_ptr<REST> Deployment;
  std::shared_ptr<StatusREST> Status;
  std::shared_ptr<ScaleREST> Scale;
  std::shared_ptr<RollbackREST> Rollback;
};

base::Result<DeploymentStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::extensions::deployment::storage
