// Pods: what a create resets, what an update and a status update may change,
// how long a deletion waits, the selectable fields and the node-name index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::pod {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace registryrest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

class PodStrategy : public corestore::Strategy<api::Pod>, public registryrest::RESTGracefulDeleteStrategy {
 public:
  // Without options the deletion is immediate; otherwise the request's period,
  // else the pod's own, forced to 0 for unbound or finished pods.
  bool CheckGracefulDelete(const registryrest::Context& ctx, machinery::runtime::Object& obj,
                           metav1::DeleteOptions* options) const override;

 protected:
  // The status is reset to "Pending" with the computed QoS class.
  void PrepareCreate(const registryrest::Context&, api::Pod& pod) const override;
  // The status cannot change through the main resource.
  void PrepareUpdate(const registryrest::Context&, api::Pod& pod, api::Pod& old) const override;
  registryrest::FieldErrorList ValidateNew(const registryrest::Context&, api::Pod& pod) const override;
  registryrest::FieldErrorList ValidateChange(const registryrest::Context&, api::Pod& pod, api::Pod& old) const override;
};

// pods/status: the spec, the deletion mark and the owners stay as stored.
class PodStatusStrategy final : public PodStrategy {
 protected:
  void PrepareUpdate(const registryrest::Context&, api::Pod& pod, api::Pod& old) const override;
  registryrest::FieldErrorList ValidateChange(const registryrest::Context&, api::Pod& pod, api::Pod& old) const override;
};

std::shared_ptr<const PodStrategy> Strategy();
std::shared_ptr<const PodStatusStrategy> StatusStrategy();

inline constexpr char kNodeNameIndex[] = "spec.nodeName";

machinery::fields::Set PodToSelectableFields(const api::Pod& pod);
server::storage::AttrFunc GetAttrs();
server::storage::SelectionPredicate MatchPod(const machinery::labels::Selector& label,
                                             const machinery::fields::Selector& field);
std::vector<server::storage::MatchValue> NodeNameTriggerFunc(machinery::runtime::Object& obj);

// The current stored pod (read with empty options), or the getter's error
// unchanged.
std::pair<std::shared_ptr<const api::Pod>, registryrest::Error> GetPod(const registryrest::Getter& getter, const registryrest::Context& ctx,
                                                               const std::string& name);

}  // namespace unicorv::pkg::registry::core::pod
