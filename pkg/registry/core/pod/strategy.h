// Pods: what a create resets, what an update and a status update may change,
// how long a deletion waits, the selectable fields and the node-name index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/attrs.h"
#include "pkg/registry/core/corestore/strategy.h"

namespace unicorv::pkg::registry::core::pod {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

class PodStrategy : public corestore::Strategy<api::Pod>, public rest::RESTGracefulDeleteStrategy {
 public:
  // Without options the deletion is immediate; otherwise the request's period,
  // else the pod's own, forced to 0 for unbound or finished pods.
  bool CheckGracefulDelete(const rest::Context& ctx, machinery::runtime::Object& obj,
                           metav1::DeleteOptions* options) const override;

 protected:
  // The status is reset to "Pending" with the computed QoS class.
  void PrepareCreate(const rest::Context&, api::Pod& pod) const override;
  // The status cannot change through the main resource.
  void PrepareUpdate(const rest::Context&, api::Pod& pod, api::Pod& old) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Pod& pod) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Pod& pod, api::Pod& old) const override;
};

// pods/status: the spec, the deletion mark and the owners stay as stored.
class PodStatusStrategy final : public PodStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::Pod& pod, api::Pod& old) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Pod& pod, api::Pod& old) const override;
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
std::pair<std::shared_ptr<const api::Pod>, rest::Error> GetPod(const rest::Getter& getter, const rest::Context& ctx,
                                                               const std::string& name);

}  // namespace unicorv::pkg::registry::core::pod
