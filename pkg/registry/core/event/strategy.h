// Events: created by updates, validated as sent, with ten selectable fields
// of their own.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::event {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class EventStrategy final : public corestore::Strategy<api::Event> {
 public:
  bool AllowCreateOnUpdate() const override { return true; }

 protected:
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Event& ev) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Event& ev, api::Event&) const override;
};

std::shared_ptr<const EventStrategy> Strategy();
machinery::fields::Set EventToSelectableFields(const api::Event& ev);
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::event
