#include "pkg/registry/core/event/strategy.h"

#include "pkg/api/validation/events.h"

namespace unicorv::pkg::registry::core::event {

rest::FieldErrorList EventStrategy::ValidateNew(const rest::Context&, api::Event& ev) const {
  return api::validation::ValidateEvent(ev);
}

rest::FieldErrorList EventStrategy::ValidateChange(const rest::Context&, api::Event& ev, api::Event&) const {
  return api::validation::ValidateEvent(ev);
}

std::shared_ptr<const EventStrategy> Strategy() {
  static const auto s = std::make_shared<const EventStrategy>();
  return s;
}

machinery::fields::Set EventToSelectableFields(const api::Event& ev) {
  const api::ObjectReference& o = ev.InvolvedObject;
  machinery::fields::Set own{{"involvedObject.kind", o.Kind},
                             {"involvedObject.namespace", o.Namespace},
                             {"involvedObject.name", o.Name},
                             {"involvedObject.uid", o.UID},
                             {"involvedObject.apiVersion", o.APIVersion},
                             {"involvedObject.resourceVersion", o.ResourceVersion},
                             {"involvedObject.fieldPath", o.FieldPath},
                             {"reason", ev.Reason},
                             {"source", ev.Source.Component},
                             {"type", ev.Type}};
  machinery::fields::Set set =
      server::registry::corestore::ObjectMetaFieldsSet(ev.ObjectMeta.Name, ev.ObjectMeta.Namespace, true);
  return server::registry::generic::MergeFieldsSets(set, own);
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::Event>{
      "not an event", true, [](const api::Event& ev) { return EventToSelectableFields(ev); }});
}

}  // namespace unicorv::pkg::registry::core::event
