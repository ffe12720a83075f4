/*
 * Builds the metadata field set of an object and the predicate that carries a caller's selectors
 * together with the function that reads attributes.
 */
#include "server/registry/corestore/attrs.h"

namespace unicorv::server::registry::corestore {

fields::Set ObjectMetaFieldsSet(const std::string& name, const std::string& ns, bool namespaced) {
  fields::Set set{{"metadata.name", name}};
  // A kind without namespaces gets no namespace key, rather than an empty value.
  if (namespaced) set["metadata.namespace"] = ns;
  return set;
}

storage::SelectionPredicate Match(const labels::Selector& label, const fields::Selector& field, storage::AttrFunc attrs,
                                  std::vector<std::string> index_fields) {
  storage::SelectionPredicate p;
  p.Label = label;
  p.Field = field;
  p.GetAttrs = std::move(attrs);
  p.IndexFields = std::move(index_fields);
  return p;
}

}  // namespace unicorv::server::registry::corestore
