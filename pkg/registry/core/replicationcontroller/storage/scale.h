// replicationcontrollers/scale: the controller's replica count as an
// autoscaling Scale; an update writes the count back under the scale's
// resourceVersion, so a scale read before another change conflicts.
#pragma once

#include <memory>

#include "pkg/apis/autoscaling/types.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::replicationcontroller::storage {

namespace rest = ::unicorv::server::registry::rest;
namespace autoscaling = ::unicorv::pkg::apis::autoscaling;

autoscaling::Scale ScaleFromRC(const pkg::api::ReplicationController& rc);

class ScaleREST final : public rest::Getter, public rest::Updater {
 public:
  explicit ScaleREST(std::shared_ptr<const rest::StandardStorage> controllers) : controllers_(std::move(controllers)) {}
  rest::ObjectPtr New() const override;
  // A missing controller is a 404 of "replicationcontrollers/scale"; other
  // read errors pass unchanged.
  rest::ObjectResult Get(const rest::Context& ctx, const std::string& name,
                         const rest::metav1::GetOptions& options) const override;
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override;
  // Update without waiting for the store: the controller's read and write
  // answered on `then`.
  void UpdateAsync(const rest::Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override;

 private:
  std::shared_ptr<const rest::StandardStorage> controllers_;
};

}  // namespace unicorv::pkg::registry::core::replicationcontroller::storage
