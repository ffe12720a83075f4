// The scale subresource of a workload: a Scale read from the workload, and a
// write that copies only the desired replica count (and the resource
// version the client read) into the workload and writes it through the
// workload's own store, so its whole update path applies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "pkg/apis/extensions/types.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::extensions::scale {

namespace rest = ::unicorv::server::registry::rest;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Store = ::unicorv::server::registry::generic::registry::Store;

// How one workload kind maps onto a Scale.
struct Mapping {
  std::function<metav1::ObjectMeta*(const rest::ObjectPtr&)> meta;  // null: not the kind
  std::function<int32_t(const rest::ObjectPtr&)> spec_replicas;
  std::function<int32_t(const rest::ObjectPtr&)> status_replicas;
  std::function<std::optional<metav1::LabelSelector>(const rest::ObjectPtr&)> selector;
  std::function<void(rest::ObjectPtr&, int32_t)> set_replicas;
  // The scale resource in the extensions group ("deployments/scale"), named
  // when the workload is not found.
  std::string resource;
  // Maps a failed workload write onto the answer; null: unchanged.
  std::function<rest::Error(const rest::Error& err, const std::string& name)> write_error;
  // How a write of another object than a Scale is refused: this text and the
  // object's type.
  std::string wrong_type = "expected input object type to be Scale, but ";
  // Whether an invalid Scale is answered under its own name rather than the
  // one requested.
  bool invalid_named_by_scale = false;
};

// Builds the Scale of a stored workload.
ext::Scale ScaleOf(const Mapping& m, const rest::ObjectPtr& workload);

class ScaleREST final : public rest::Getter, public rest::Updater {
 public:
  ScaleREST(std::shared_ptr<const Store> store, Mapping mapping) : store_(std::move(store)), map_(std::move(mapping)) {}

  rest::ObjectPtr New() const override;
  // A missing workload answers NotFound for the scale resource; any other
  // read error is answered as it is, so an outage never reads as missing.
  rest::ObjectResult Get(const rest::Context& ctx, const std::string& name,
                         const metav1::GetOptions& options) const override;
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override;
  // Update without waiting for the store: the workload's read and write
  // answered on `then`.
  void UpdateAsync(const rest::Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override;

 private:
  rest::Error ReadError(const rest::Error& err, const std::string& name) const;

  std::shared_ptr<const Store> store_;
  Mapping map_;
};

}  // namespace unicorv::pkg::registry::extensions::scale
